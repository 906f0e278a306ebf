// JTAG trace interpreter and raw-vector extractor.
//
// PGMD_JTAG_EXTRACTOR reads a recorded JTAG waveform (a text table of TMS,
// TCK, TDI and TDO samples), walks the IEEE 1149.1 TAP state machine at every
// rising TCK edge and prints the traffic as STATE / SDR / SIR / RUNTEST
// statements on standard output, optionally annotated as ARM JTAG debug-port
// accesses and optionally with one tagged debug line per edge. It also reads
// those tagged lines back and rebuilds the raw per-cycle TMS and TDI vectors.
#pragma once

#include "pgmd_common.h"
#include "pgmd_jtag_waveform_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

// The sixteen TAP states in table order; PGMD_MAX_STATE counts them and also
// means "no valid state". Scoped so that the short names do not collide with
// other state enumerations of the library.
enum class PGMD_JTAG_STATE : DWORD {
    RST = 0,
    RTI,
    DR,
    CDR,
    SDR,
    E1DR,
    PDR,
    E2DR,
    UDR,
    IR,
    CIR,
    SIR,
    E1IR,
    PIR,
    E2IR,
    UIR,
    PGMD_MAX_STATE
};

constexpr DWORD PGMD_JTAG_STATE_COUNT = static_cast<DWORD>(PGMD_JTAG_STATE::PGMD_MAX_STATE);

// Name strings of the states, indexed by PGMD_JTAG_STATE.
extern const std::string_view PGMD_JTAG_STATE_NAME_LIST[PGMD_JTAG_STATE_COUNT];
// Keyword that opens every tagged debug line, and its length.
extern const std::string_view PGMD_JTAG_DEBUG_KEYWORD; // " *** PGMD JTAG DEBUG *** "
extern const DWORD PGMD_JTAG_DEBUG_KEYWORD_LENGTH;
// Prefix of the TDO-stability warning.
extern const std::string_view PGMD_JTAG_WARNING_PREFIX; // " !!! Warning !!! "

struct PGMD_JTAG_LINE_TOKENS; // the first tokens of a trace line and their count

class PGMD_JTAG_EXTRACTOR {
public:
    PGMD_JTAG_EXTRACTOR();
    ~PGMD_JTAG_EXTRACTOR();
    PGMD_JTAG_EXTRACTOR(const PGMD_JTAG_EXTRACTOR&) = delete;
    PGMD_JTAG_EXTRACTOR& operator=(const PGMD_JTAG_EXTRACTOR&) = delete;

    // True when `name` is a state name (any case); otherwise prints the list of
    // valid names and returns false.
    bool check_jtag_state_name(std::string name);
    // Sets the options and the start state ("" means RST) and interprets the
    // trace file `input`.
    bool extract_jtag_info(std::string input, std::string start_state, std::string options);
    // The same, for a VCD file or sigrok CSV export whose signals carry other names:
    // `signals` is "tck=NAME,tms=NAME,tdi=NAME,tdo=NAME" (any of them; "" = the pin
    // names), checked first with check_jtag_signal_names. A trace table takes no names.
    bool extract_jtag_info(std::string input, std::string start_state, std::string options,
                           std::string signals);
    // True when `signals` is a valid signal naming; otherwise prints why and returns false.
    bool check_jtag_signal_names(std::string signals);
    // Rebuilds the raw TMS and TDI vectors from the tagged debug lines of
    // `input`. Returns the number of TCK cycles and hands over two new arrays
    // (released with delete[]); 0 and no arrays when nothing was rebuilt.
    unsigned long extract_raw_jtag(std::string input, BYTE** tms, BYTE** tdi);
    // The same for tagged lines of a trace that began in `start_state` ("" =
    // RST): the first tagged state must follow it in one TCK cycle.
    unsigned long extract_raw_jtag(std::string input, std::string start_state, BYTE** tms, BYTE** tdi);
    // Where the last extract_jtag_info or extract_raw_jtag that failed on its input
    // stopped, for a front end to show beside what was printed: "FILE:LINE: problem"
    // (LINE counted from 1, as editors do) or "FILE: problem" for the file as a whole,
    // control characters escaped. "" after a call that succeeded.
    std::string get_last_error() const { return m_last_error; }

private:
    PGMD_JTAG_STATE get_state_from_string(std::string name);
    PGMD_JTAG_STATE get_next_state(bool tms);
    bool get_next_state_move_value(PGMD_JTAG_STATE next_state);
    bool interprete_input(std::string input);
    void interprete_specific_jtag_signal(bool is_ir, DWORD count, uint64_t tdi, uint64_t tdo);

    struct TRACE_CONTEXT; // interpretation state of one trace
    // Interprets a VCD file or sigrok CSV export, read from `reader` after its first line.
    bool interprete_waveform(TRACE_CONTEXT& context, PGMD_JTAG_LINE_READER& reader, const std::string& input,
                             PGMD_JTAG_TRACE_FORMAT format, std::string_view first_line);
    // Reads the header line: the column of each pin.
    bool interprete_header(TRACE_CONTEXT& context, const PGMD_JTAG_LINE_TOKENS& tokens);
    // Reports a sample line that is not four 0/1 values.
    bool interprete_bad_sample(TRACE_CONTEXT& context, const PGMD_JTAG_LINE_TOKENS& tokens);
    // Interprets the usual sample lines ("b b b b") that follow in the reader's
    // current block, in place; stops at the first other line or the block's end.
    bool interprete_sample_run(TRACE_CONTEXT& context, PGMD_JTAG_LINE_READER& reader);
    // Takes one valid sample (pin-order bits: TMS, TCK, TDI, TDO from bit 0).
    bool interprete_sample(TRACE_CONTEXT& context, unsigned pins);
    // Advances the TAP at a rising TCK edge and prints what the edge completes.
    bool interprete_edge(TRACE_CONTEXT& context, unsigned pins, unsigned previous);
    void print_scan(TRACE_CONTEXT& context, bool is_ir);
    void print_runtest(TRACE_CONTEXT& context);
    unsigned long extract_raw_jtag_vectors(const std::string& input, PGMD_JTAG_STATE start, BYTE** tms,
                                           BYTE** tdi);

    // Appends text to the standard-output buffer, writing it out when it grows large.
    void print(std::string_view text);
    // Writes the buffered text to standard output.
    void flush_output();
    // Sets m_last_error to "INPUT:LINE: problem" ("INPUT: problem" for line 0); returns false.
    bool fail_at(const std::string& input, uint64_t line, const std::string& problem);

    bool m_debug;                     // print one tagged debug line per TCK edge
    bool m_armcs_dp;                  // annotate scans as debug-port traffic
    bool m_ctdo;                      // use the TDO of the edge sample when TDO changes there
    bool m_no_warning;                // suppress the TDO-stability warning
    PGMD_JTAG_STATE m_current_state;  // TAP state after the last processed edge
    PGMD_JTAG_SIGNAL_NAMES m_signals; // signals of the pins in a VCD file or CSV export
    std::string m_output;             // standard-output text not yet written
    std::string m_last_error;         // where the last failed extraction stopped ("" = none)

    class OUTPUT_GUARD; // writes m_output out when a public call ends, however it ends
};
