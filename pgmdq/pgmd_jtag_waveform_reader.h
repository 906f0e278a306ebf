// Waveform files as trace input: Value Change Dumps (VCD, as GTKWave, PulseView,
// simulators, khjtagserver's recordings and most logic analysers write them) and
// sigrok's CSV export (sigrok-cli -O csv, PulseView's "Export as CSV").
//
// A trace file's format is told from its first non-blank line (after the "META"
// lines sigrok-cli writes ahead of its exports): a VCD starts with a "$" keyword, a
// sigrok CSV export with a ";" comment or a line of comma-separated fields; anything
// else is the trace table of four blank-separated columns, which the extractor
// reads itself.
//
// The reader turns either file into the samples the trace interpreter takes: the
// values of TMS, TCK, TDI and TDO (bits 0 to 3) and the file line (from 1) they come
// from. The four signals are picked by name, without regard to case: "tms", "tck",
// "tdi" and "tdo" unless PGMD_JTAG_SIGNAL_NAMES names others. A VCD name matches a
// signal's own name, or its full scope path ("top.jtag.tck") when it holds a dot.
// In a VCD every timestamp whose changes alter one of the four signals ends a
// sample; a value x or z counts as 0. In a CSV export every row is a sample; the
// channel names come from the label row, or from the "; Channels" comment when the
// labels are units ("logic") or left out, and a time or trigger column is skipped.
//
// Memory stays flat: the reader holds the signal declarations and one line of the
// file (PGMD_JTAG_LINE_READER).
#pragma once

#include "pgmd_jtag_line_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class PGMD_JTAG_TRACE_FORMAT { TABLE, VCD, SIGROK_CSV };

// The format of a trace whose first non-blank line, trimmed, is `first_line`.
PGMD_JTAG_TRACE_FORMAT pgmd_jtag_trace_format(std::string_view first_line);

// The signal that carries each pin, in the order TMS, TCK, TDI, TDO.
struct PGMD_JTAG_SIGNAL_NAMES {
    std::string names[4] = {"tms", "tck", "tdi", "tdo"}; // signal names, matched without regard to case
    bool named = false;                                  // set by parse: the user named signals

    // Reads "tck=NAME,tms=NAME,tdi=NAME,tdo=NAME" (any of the four, in any order; the
    // others keep their default names). False with `reason` set on a malformed text.
    bool parse(std::string_view text, std::string& reason);
};

class PGMD_JTAG_WAVEFORM_READER {
public:
    // Reads from `reader`, which has just handed out `first_line` (a VCD or CSV
    // export's first non-blank line); `path` names the file in messages.
    PGMD_JTAG_WAVEFORM_READER(PGMD_JTAG_LINE_READER& reader, const std::string& path,
                              PGMD_JTAG_TRACE_FORMAT format, const PGMD_JTAG_SIGNAL_NAMES& signals);
    ~PGMD_JTAG_WAVEFORM_READER();
    PGMD_JTAG_WAVEFORM_READER(const PGMD_JTAG_WAVEFORM_READER&) = delete;
    PGMD_JTAG_WAVEFORM_READER& operator=(const PGMD_JTAG_WAVEFORM_READER&) = delete;

    // Reads the declarations (VCD) or the comments and labels (CSV) and finds the four
    // signals; false with message() set when they cannot be found.
    bool read_header(std::string_view first_line);
    // One line per pin telling where it was found, for the top of the output.
    const std::string& header_text() const { return m_header_text; }
    // The next sample; false at the end of the file or on a malformed line (message()
    // then says which).
    bool next_sample(unsigned& pins, uint64_t& line);
    // Why the reading stopped early ("" when it did not); ends with a newline.
    const std::string& message() const { return m_message; }

private:
    struct VCD_SIGNAL {
        std::string id;   // identifier code
        std::string name; // reference, with a bit index when it has one
        std::string path; // scope path and name, joined by dots
        uint64_t width;   // bits
    };

    // Next blank-separated token of the file, and its line; false at the end.
    bool next_token(std::string_view& token);
    // Skips tokens up to and including "$end"; false when the file ends first.
    bool skip_to_end();
    bool read_vcd_header();
    // Reads a $var declaration after its keyword; its path starts with `scopes`.
    bool read_vcd_var(const std::vector<std::string>& scopes, VCD_SIGNAL& signal);
    // Takes the signal found for each pin; false when one is missing, ambiguous or wide.
    bool pick_vcd_signals(const VCD_SIGNAL (&found)[4], const std::string (&conflict)[4],
                          const std::vector<std::string>& listed);
    bool next_vcd_sample(unsigned& pins, uint64_t& line);
    bool read_csv_header(std::string_view first_line);
    bool next_csv_sample(unsigned& pins, uint64_t& line);
    bool fail(const std::string& text, bool with_line = true);

    PGMD_JTAG_LINE_READER& m_reader;        // the file
    std::string m_path;                     // the file's name, for messages
    PGMD_JTAG_TRACE_FORMAT m_format;        // VCD or SIGROK_CSV
    PGMD_JTAG_SIGNAL_NAMES m_signals;       // the names to look for
    std::string m_header_text;              // where each pin was found
    std::string m_message;                  // why the reading stopped early
    std::string_view m_line;                // rest of the current line (VCD tokens)
    uint64_t m_line_number = 0;             // file line of the current token or row
    bool m_pending_first = false;           // m_first_line still has to be read (VCD tokens, CSV first row)
    std::string m_first_line;               // the first line (VCD), or the first row of values (CSV)
    uint64_t m_first_row_line = 0;          // CSV: line of that row
    std::string m_pin_ids[4];               // VCD identifier code of each pin
    unsigned m_values = 0;                  // VCD: current pin values
    unsigned m_emitted = 0;                 // VCD: values of the last sample handed out
    bool m_any_emitted = false;             // VCD: a sample was handed out
    bool m_any_change = false;              // VCD: a value changed since the last timestamp
    uint64_t m_group_line = 0;              // VCD: line of the timestamp that opened the current group
    bool m_expect_id = false;               // VCD: a vector value was read, its identifier comes next
    bool m_at_end = false;                  // VCD: the end of the file was reached
    size_t m_columns = 0;                   // CSV: fields per row
    std::vector<std::string_view> m_fields; // CSV: fields of the current line
    size_t m_pin_columns[4] = {};           // CSV: column of each pin
};
