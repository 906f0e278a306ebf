// SVF_READER: reads an SVF file one statement at a time, as a stream.
//
// The file is read in fixed blocks; a statement's words are taken one by one and its
// hex values ("TDI (0F3A...)") are decoded straight from the block into the
// statement's bit vectors, so memory holds one statement whatever the file's size.
// Comments ('!' or "//" to the end of the line) and line ends may sit anywhere
// between words; a value may run over many lines. Words are read without regard to
// case. Hex values are written most significant digit first and may leave leading
// zeros out; a value that does not fit the scan's length is an error.
//
// Every error is "FILE:LINE: what" (LINE counted from 1, where the fault is) and ends
// the reading. With `keep_values` false (the check pass) values are checked but not
// stored, so a file is checked in constant memory and at the speed of the disk.
#pragma once

#include "tpc/tpc_tap.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class SVF_COMMAND : uint8_t {
    ENDDR,
    ENDIR,
    FREQUENCY,
    HDR,
    HIR,
    PIO,
    PIOMAP,
    RUNTEST,
    SDR,
    SIR,
    STATE,
    TDR,
    TIR,
    TRST,
};

// The statement's name as the file spells it in upper case ("SDR").
const char* svf_command_name(SVF_COMMAND command);
// The SVF name of a TAP state ("DRPAUSE").
const char* svf_state_name(TPC_TAP_STATE state);
// The stable states, which a STATE statement, ENDIR, ENDDR and RUNTEST may name as the end.
bool svf_is_stable_state(TPC_TAP_STATE state);

// One of TDI, TDO, MASK and SMASK of a scan statement.
struct SVF_VALUE {
    bool given = false;        // the statement names this value
    std::vector<uint8_t> bits; // ceil(length/8) bytes, bit 0 shifted first (only when values are kept)
};

enum class SVF_TRST : uint8_t { ON, OFF, Z, ABSENT };

// One statement. The reader fills the fields of its command; the others keep what
// they held (the reader reuses one statement, so its vectors keep their capacity).
struct SVF_STATEMENT {
    SVF_COMMAND command = SVF_COMMAND::STATE; // what it is
    uint64_t line = 0;                        // line of its first word
    // SIR, SDR, HIR, HDR, TIR, TDR
    uint64_t length = 0;             // bits
    SVF_VALUE tdi, tdo, mask, smask; // the values it names
    // STATE (path and end), ENDIR and ENDDR (one state)
    std::vector<TPC_TAP_STATE> states;
    // RUNTEST
    bool has_run_state = false;            // a run state is named
    TPC_TAP_STATE run_state = TPC_TAP_RTI; // where the clocks run
    bool has_count = false;                // a clock count is given
    uint64_t run_count = 0;                // clocks
    bool system_clock = false;             // the count is in SCK, not TCK
    bool has_min_time = false;             // a minimum time is given
    double min_time = 0;                   // seconds
    bool has_max_time = false;             // MAXIMUM is given (accepted, not enforced)
    double max_time = 0;                   // seconds
    bool has_end_state = false;            // ENDSTATE is given
    TPC_TAP_STATE end_state = TPC_TAP_RTI; // where the bus goes afterwards
    // FREQUENCY
    bool has_frequency = false; // a frequency is given (else: full speed)
    double frequency = 0;       // Hz
    // TRST
    SVF_TRST trst = SVF_TRST::ABSENT; // what the TRST pin should do
};

class SVF_READER {
public:
    // Opens `path`; `keep_values` false checks hex values without storing them.
    SVF_READER(const std::string& path, bool keep_values);
    ~SVF_READER();
    SVF_READER(const SVF_READER&) = delete;
    SVF_READER& operator=(const SVF_READER&) = delete;

    // False when the file could not be opened (error() says why).
    bool is_open() const { return m_file != nullptr; }
    // The next statement; false at the end of the file or at an error (error() is
    // then set). Empty statements (a lone ';') are skipped.
    bool next(SVF_STATEMENT& statement);
    // "FILE:LINE: what", or "" when the reading has not failed.
    const std::string& error() const { return m_error; }
    // Bytes of the file consumed so far, and its size (0 when unknown).
    uint64_t bytes_read() const { return m_consumed + m_position; }
    uint64_t file_size() const { return m_size; }
    // "FILE:LINE: " for messages about a statement that the reader handed out.
    std::string where(uint64_t line) const;

private:
    // Next character without taking it; -1 at the end of the file.
    int peek();
    // Takes the character peek() returned.
    void take();
    // Skips blanks, line ends and comments.
    void skip_space();
    // The next word (letters, digits and . + - _) into m_word; false at ';', '(' or ')' or the end.
    bool read_word();
    // The next word, which must be there; false after an error naming `what` was expected.
    bool expect_word(const char* what);
    // Takes ';'; false after an error when something else comes.
    bool expect_end(const char* after);
    bool read_scan(SVF_STATEMENT& statement);
    bool read_value(SVF_VALUE& value, uint64_t length, const std::string& name, const char* command);
    bool read_states(SVF_STATEMENT& statement);
    bool read_runtest(SVF_STATEMENT& statement);
    bool read_frequency(SVF_STATEMENT& statement);
    bool read_trst(SVF_STATEMENT& statement);
    // Sets error() at the current line; returns false.
    bool fail(const std::string& what);
    bool fail_at(uint64_t line, const std::string& what);

    struct FILE_CLOSER {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    std::string m_path;                        // the file's name, for messages
    std::unique_ptr<FILE, FILE_CLOSER> m_file; // open file
    bool m_keep_values;                        // store hex values (else only check them)
    std::unique_ptr<char[]> m_block;           // current block of the file (not zero-filled)
    size_t m_position = 0;                     // first unread byte of the block
    size_t m_filled = 0;                       // bytes held in the block
    uint64_t m_consumed = 0;                   // bytes of the file before the block
    uint64_t m_size = 0;                       // size of the file (0 when unknown)
    bool m_at_end = false;                     // the file is exhausted
    uint64_t m_line = 1;                       // line of the next character
    std::string m_word;                        // last word read, upper case
    uint64_t m_word_line = 0;                  // its line
    std::string m_error;                       // first error
};
