// SVF_TRACE_SOURCE: the rising TCK edges of a recorded trace, for the SVF writer.
//
// Reads the three kinds of trace that 'khbench trace' reads, told apart by the first
// non-blank line as the trace tools tell them (pgmd_jtag_trace_format): a trace table
// (a header naming the columns TMS, TCK, TDI and TDO in any order and case, then one
// sample of four 0/1 values per line), a VCD file or a sigrok CSV export (both
// through the trace tools' PGMD_JTAG_WAVEFORM_READER). At each rising edge of TCK it
// hands out TMS and TDI of the edge's sample and TDO of the sample before it (the
// value the TAP drove while TCK was low, as 'khbench trace' takes it). TMS or TDI
// changing at a rising edge is an error, as in the trace tools.
//
// Memory stays flat: one block of the file and one line (PGMD_JTAG_LINE_READER).
#pragma once

#include "pgmd_jtag_waveform_reader.h"

#include <cstdint>
#include <memory>
#include <string>

class SVF_TRACE_SOURCE {
public:
    SVF_TRACE_SOURCE(const std::string& path, const PGMD_JTAG_SIGNAL_NAMES& signals);
    ~SVF_TRACE_SOURCE();
    SVF_TRACE_SOURCE(const SVF_TRACE_SOURCE&) = delete;
    SVF_TRACE_SOURCE& operator=(const SVF_TRACE_SOURCE&) = delete;

    // Opens the file and reads its header; false with error() set.
    bool open();
    // The next rising edge; false at the end of the trace or at an error (error() set).
    bool next_edge(bool& tms, bool& tdi, bool& tdo);
    // "FILE:LINE: what" ("" while there is none).
    const std::string& error() const { return m_error; }

private:
    // The next sample (pins: TMS, TCK, TDI, TDO in bits 0 to 3); false at the end or an error.
    bool next_sample(unsigned& pins);
    bool read_table_header(std::string_view line);
    bool fail(uint64_t line, const std::string& what);

    std::string m_path;                                    // the trace
    PGMD_JTAG_SIGNAL_NAMES m_signals;                      // names of the pins in a waveform file
    std::unique_ptr<PGMD_JTAG_LINE_READER> m_reader;       // the file
    std::unique_ptr<PGMD_JTAG_WAVEFORM_READER> m_waveform; // a VCD file or CSV export (null: a table)
    unsigned m_pin_of_column[16] = {};                     // table: pins of each column pattern
    unsigned m_previous = 0;                               // the sample before
    uint64_t m_line = 0;                                   // file line of the last sample
    bool m_first = true;                                   // no sample read yet
    std::string m_error;                                   // first error
};
