// PGMD_TOOL_MANAGER: exported front door of the JTAG trace tools. It owns one
// PGMD_JTAG_EXTRACTOR and forwards every call to it.
#pragma once

#include "pgmd_common.h"

#include <string>

class PGMD_JTAG_EXTRACTOR;

class PGMD_TOOL_MANAGER {
public:
    PGMD_TOOL_MANAGER();
    ~PGMD_TOOL_MANAGER();
    PGMD_TOOL_MANAGER(const PGMD_TOOL_MANAGER&) = delete;
    PGMD_TOOL_MANAGER& operator=(const PGMD_TOOL_MANAGER&) = delete;

    // True when `name` is a TAP state name (any case); otherwise prints the valid names.
    bool check_jtag_state_name(std::string name);
    // Interprets the trace file `input` from `start_state` ("" = RST) with the
    // option words of `options` ("debug", "armcs-dp", "ctdo", "no_warning").
    bool extract_jtag_info(std::string input, std::string start_state, std::string options);
    // The same for a VCD file or sigrok CSV export whose pins have other signal names:
    // `signals` is "tck=NAME,tms=NAME,tdi=NAME,tdo=NAME" (any of them, "" = the pin names).
    bool extract_jtag_info(std::string input, std::string start_state, std::string options,
                           std::string signals);
    // True when `signals` is a valid signal naming; otherwise prints why.
    bool check_jtag_signal_names(std::string signals);
    // Rebuilds raw TMS/TDI vectors from tagged debug lines; the caller releases
    // both arrays with delete[]. 0 and no arrays when nothing was rebuilt.
    unsigned long extract_raw_jtag(std::string input, BYTE** tms, BYTE** tdi);
    // The same for the tagged lines of a trace interpreted from `start_state`
    // ("" = RST, any case; callers check the name with check_jtag_state_name).
    unsigned long extract_raw_jtag(std::string input, std::string start_state, BYTE** tms, BYTE** tdi);
    // After an extraction that failed on its input: "FILE:LINE: problem" (LINE from 1) or
    // "FILE: problem", for the front end to show on standard error beside what the
    // extraction printed; "" after one that succeeded.
    std::string get_last_error();
    PGMD_JTAG_EXTRACTOR* m_jtag_extractor; // owned extractor
};
