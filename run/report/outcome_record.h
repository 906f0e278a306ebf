// The run folder's record of outcomes (outcomes.jsonl): one line per test as it ends, appended
// and never rewritten, so that whatever ends the run (its end, a signal, SIGKILL, a crash) the
// record holds every test that printed its RESULT line, each line whole.
//
// Rules:
// - A line is one JSON object: "n" (the test's place among the tests of the run that ended,
//   from 1, over the rounds),
//   "round" (from 1 with --repeat, else 0), "line" (its line in the list), "name" (its label),
//   "command", "fields" (DUT, scheme, VCCPGM, memory, clock), "verdict" ("passed", "failed",
//   "bench error", "internal error", "skipped"), "reason", "result" (the RESULT line),
//   "seconds", "messages", "bench_warnings" and "attempts" (the earlier attempts of a retried
//   test: "reason", "result", "messages", "seconds").
// - Each line is appended with one write. A write the disk cut short is taken back
//   (the file is truncated to where the line began), so a reader never meets half a line
//   followed by another; a line without its line end (a write under way at SIGKILL) is
//   not a record.
// - Every text is a JSON string of valid UTF-8: bytes that are not UTF-8 become U+FFFD.
#pragma once

#include "junit_report.h"

#include <string>

// A JSON string: quoted, with quotes, backslashes and control characters escaped, and every
// byte that is not part of valid UTF-8 as U+FFFD.
std::string json_string(const std::string& text);
// The record's line of an outcome (with its line end); `n` its place in the run, from 1.
std::string outcome_record_line(const TEST_OUTCOME& outcome, size_t n);

// The record file of a run, opened to append.
class OUTCOME_RECORD {
public:
    OUTCOME_RECORD() = default;
    ~OUTCOME_RECORD();
    OUTCOME_RECORD(const OUTCOME_RECORD&) = delete;
    OUTCOME_RECORD& operator=(const OUTCOME_RECORD&) = delete;

    // Creates (empties) the file; false with `error` set ("PATH: the record of outcomes cannot
    // be written (REASON)") when it cannot.
    bool open(const std::string& path, std::string& error);
    // Appends one outcome as record number `n`; false with `error` set when the disk did not
    // take it (the file then ends with the record before it).
    bool append(const TEST_OUTCOME& outcome, size_t n, std::string& error);
    const std::string& path() const { return m_path; }

private:
    std::string m_path; // outcomes.jsonl of the run folder
    int m_fd = -1;      // open to append (-1: not open)
};
