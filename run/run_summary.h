// What a run's output ends with: the counts of its verdicts, the summary line, the list of
// the tests that did not pass, and with --repeat the failures per test over the rounds.
//
// Rules: the summary line is "N passed, M failed, E bench errors, K skipped[, F flaky]
// [, W bench warnings][, I internal errors][, R not run] in T s[ (simulated bench)]", the
// first four counts always there, the others when not zero (docs/outcomes.md). An
// interrupt prints it from a signal handler, so format_summary and append_signal_safe
// are async-signal-safe: no allocation, no locks.
#pragma once

#include "junit_report.h"

#include <string>
#include <vector>

struct RUN_COUNTS {
    size_t passed = 0;          // tests whose DUT passed
    size_t failed = 0;          // tests whose DUT failed
    size_t bench_errors = 0;    // tests the bench gave no verdict for
    size_t skipped = 0;         // tests the bench refused or whose DUT is not on it
    size_t flaky = 0;           // passed tests that passed after a bench error on an earlier attempt
    size_t bench_warnings = 0;  // bench warnings of all tests
    size_t internal_errors = 0; // tests an internal error ended
    size_t not_run = 0;         // tests the run never reached
};

RUN_COUNTS count_verdicts(const std::vector<TEST_OUTCOME>& outcomes);

// Appends a text, or a number in decimal, at `out`; async-signal-safe.
void append_signal_safe(char*& out, const char* text);
void append_signal_safe(char*& out, unsigned long value);

// The summary line without its line end, written into `out` (room for 256 characters);
// `tenths` of a second. Async-signal-safe.
void format_summary(char* out, const RUN_COUNTS& counts, long tenths, bool simulated);
// The summary line with its line end.
std::string summary_line(const RUN_COUNTS& counts, double seconds, bool simulated);

// The end of a run's output: "Did not pass:" and the tests that did not pass, each with its
// reason (at most 20; the tests not run counted in one line), the run folder, then the
// summary line, which is last.
std::string closing_text(const std::vector<TEST_OUTCOME>& outcomes, const std::string& folder,
                         const std::string& summary);

// With --repeat: per test (`commands` in bench order), how often it failed over the rounds
// it ran in, the tests that failed most first: "failed K of N  CMD ...".
std::string repeat_table(const std::vector<TEST_OUTCOME>& outcomes, const std::vector<std::string>& commands,
                         unsigned rounds_begun);
