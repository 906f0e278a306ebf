// What a run shows and what only its log keeps.
//
// A run's log (run_record.h) is kept by a tee process that reads the run's standard
// output and error. The full -v output belongs in the log whatever the terminal shows,
// so text the terminal should not show (a passing test's messages, the library's
// information messages, the tools' lines and the recap of the results, without -v) goes
// through the same streams between two markers: it keeps its place among the lines
// around it, the tee logs it and does not pass it on. Without a tee (no run record, as
// with --dry-run) such text is simply not written.
//
// The markers are APC control strings ("ESC _ ... ESC \"), which no test list, message or
// tool line carries once control characters from input are shown escaped.
#pragma once

#include <cstddef>
#include <string>

// The tee runs (set by the run record from its start to its end; inherited by workers).
void run_log_enable(bool enabled);
bool run_log_enabled();
// Writes `text` to `fd` (1 or 2) for the log only; nothing when no tee runs.
void run_log_only(int fd, const std::string& text);

// The tee's side: splits what a stream carries into what goes on to the terminal or file
// and what goes into the log. A marker cut between two reads is held until it is whole.
class RUN_LOG_FILTER {
public:
    // Adds `size` bytes: `shown` gets what passes on, `logged` what the log keeps.
    void feed(const char* data, size_t size, std::string& shown, std::string& logged);

private:
    std::string m_pending;   // bytes that may begin a marker
    bool m_log_only = false; // between the start and end markers
};
