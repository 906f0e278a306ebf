// khbench run: the main job. Plans a test list, generates the programming files
// the plan needs, runs every test on the bench, prints the RESULT lines with
// their messages and a one-line summary, and optionally writes a JUnit report.
//
// Tests run one at a time through the manager's execute_next_test, which keeps
// the flash reuse and the numbering of execute_test across the run, so that
// progress and a time per test can be shown. A test the bench refuses (a
// combination the DUT does not support) keeps its " - Pass" RESULT line but is
// counted and reported as skipped; an internal error ends only its own test,
// which is reported as an error, and the run goes on.
//
// The file generation and each test run in a worker process forked for them, which
// sends back what it did through a pipe. A test worker that runs past test_timeout_s
// is stopped (its running tool and power scripts go with it, see the platform's
// interrupt handler) and the bench is switched off; a worker also ends with its
// parent, so that even a killed khbench leaves no power script behind.
//
// Bench errors are not DUT failures: a test that fails after a bench fault (a
// message pgmd_is_bench_fault names: power control, kestrel image, slot survey,
// JTAG server), a tool stopped at tool_timeout_s, a test stopped at test_timeout_s
// or a test whose programming files could not be generated (it is not run on the
// bench) ends as an error whose first message is "Bench error: <cause>". After
// bench_error_limit bench errors in a row the run stops as "bench down" and the
// rest is not run (exit status 6).
//
// Results survive: the JUnit report is rewritten after every test, with the tests
// still to come as skipped "not run", so a killed run leaves a valid report. On
// SIGINT, SIGTERM or SIGHUP an interrupt hook stops the worker, prints the summary
// with the tests not run and the program exits with status 2.
#include "bench_command.h"
#include "html_report.h"
#include "junit_report.h"
#include "report_file.h"
#include "run_log.h"
#include "run_record.h"
#include "run_view.h"
#include "test_list.h"
#include "test_output.h"

#include "khbench_version.h"
#include "pgmd_common.h"

#include "cfg/site_settings.h"
#include "gen/gen.h"
#include "msg/msg.h"
#include "thr/thr.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace {

struct RUN_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string path;          // test list
    std::string junit;         // --junit FILE ("" = none)
    std::string html;          // --html FILE ("" = none)
    std::string run_dir;       // --run-dir: the run folder ("" = <work>/runs/<date-time>)
    std::string work_dir;      // --work-dir: where the programming files are generated
    bool dry_run = false;      // --dry-run
    bool regenerate = false;   // --regenerate: rebuild every file, reuse none
    TEST_SELECTION selection;  // -k, --last-failed, --shard, --durations
    bool exitfirst = false;    // -x: stop after the first failed test
    unsigned maxfail = 0;      // --maxfail N: stop after N failed tests (0 = never)
    unsigned retries = 0;      // --retries N: runs again after a bench error
    std::string repeat;        // --repeat N|until-fail ("" = once)
    bool check_bench = false;  // --check-bench: refuse when a DUT the list needs is not on the bench
    bool present_only = false; // --present-only: skip the tests whose DUT is not on the bench
    bool verbose = false;      // -v: information messages and every tool line on standard error
};

std::string command_part(const std::string& line) {
    const size_t comment = line.find(" !");
    return comment == std::string::npos ? line : line.substr(0, comment);
}

void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Each text followed by a line end.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A whole-number setting from 0 to 10^7; `fallback` when it is not one.
unsigned count_setting(const char* key, unsigned fallback) {
    const std::string text = site_setting(key);
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    return static_cast<unsigned>(std::stoul(text));
}

std::string timeout_cause(const THR_TIMEOUT& timeout) {
    return "the tool " + thr_tool_name(timeout.command) + " did not finish within " +
           std::to_string(timeout.seconds) + " s (tool_timeout_s) and was stopped";
}

// A generation step's result: one "Process N" message with the tools stopped before it.
struct PROCESS_NOTE {
    size_t process;                    // process line, from 1
    bool failed;                       // "Fail to geenerate file"
    std::string text;                  // the message text
    std::vector<THR_TIMEOUT> timeouts; // tools stopped at their limit since the previous note
    std::string tool_error;            // the failed tool's error line that explains it ("" none)
};

// What the run shows and keeps while a step (the file generation, a test) runs. It takes
// the posted messages from the standard-error printer and what the tools print from their
// own streams, hands both to the terminal view (run_view.h), and keeps, since the last
// set_test, the texts posted (all that is left of a test's messages when an internal error
// ends it), the bench reports, the bench faults, the file generation's process notes and the
// test's output in order (test_output.h: the tools' lines and the reason of a failure).
class PROGRESS {
public:
    explicit PROGRESS(bool verbose) : m_view(verbose) {
        msg_set_stderr_output(false);
        m_sink = msg_add_sink([this](const MSG_BASE& message) { on_message(message); });
        thr_set_output_sink([this](const THR_TOOL_OUTPUT& output) { on_tool(output); });
    }
    ~PROGRESS() {
        clear();
        thr_set_output_sink(nullptr);
        msg_remove_sink(m_sink);
        msg_set_stderr_output(true);
    }
    PROGRESS(const PROGRESS&) = delete;
    PROGRESS& operator=(const PROGRESS&) = delete;

    // A step starts. The messages and tool lines of a test (`collect`) are printed with its
    // outcome, not as they come; the other steps' are printed as they come.
    void set_test(const std::string& text, bool collect = false) {
        m_posted.clear();
        m_alerts.clear();
        m_reports.clear();
        m_faults.clear();
        m_notes.clear();
        m_output.clear();
        m_view.begin(text, collect);
    }
    void clear() { m_view.end(); }
    const std::vector<std::string>& posted() const { return m_posted; }
    const std::vector<std::string>& alerts() const { return m_alerts; }
    const std::vector<std::string>& bench_reports() const { return m_reports; }
    const std::vector<std::string>& bench_faults() const { return m_faults; }
    const std::vector<PROCESS_NOTE>& process_notes() const { return m_notes; }
    const TEST_OUTPUT& output() const { return m_output; }

private:
    void on_message(const MSG_BASE& message) {
        const std::string text = message.get_msg_text();
        const uint32_t id = message.get_id();
        m_view.message(message.get_severity(), id, text);
        const std::string tool_error = m_output.failed_tool_line();
        m_output.message(message.get_severity(), text);
        m_posted.push_back(text);
        if (message.get_severity() != MSG_SEVERITY::INFO) {
            m_alerts.push_back(text);
        }
        if (id == PGMD_COMMON_BENCH_REPORT_ID) {
            m_reports.push_back(text);
        }
        if (pgmd_is_bench_fault(id)) {
            m_faults.push_back(text);
        }
        if ((id == PGMD_COMMON_RAW_FILE_GEN_PASS_ID || id == PGMD_COMMON_RAW_FILE_GEN_FAIL_ID) &&
            !message.get_args().empty() && std::holds_alternative<int32_t>(message.get_args()[0])) {
            const int32_t process = std::get<int32_t>(message.get_args()[0]);
            const bool failed = id == PGMD_COMMON_RAW_FILE_GEN_FAIL_ID;
            m_notes.push_back(PROCESS_NOTE{static_cast<size_t>(std::max(process, 0)), failed, text,
                                           thr_take_timeouts(), failed ? tool_error : ""});
        }
    }
    void on_tool(const THR_TOOL_OUTPUT& output) {
        m_view.tool(output);
        m_output.tool(output);
    }

    RUN_VIEW m_view;                    // what standard error shows
    int m_sink = 0;                     // message sink handle
    std::vector<std::string> m_posted;  // texts posted since the last set_test
    std::vector<std::string> m_alerts;  // warnings and errors among them
    std::vector<std::string> m_reports; // bench reports among them
    std::vector<std::string> m_faults;  // bench faults among them
    std::vector<PROCESS_NOTE> m_notes;  // file generation's process results among them
    TEST_OUTPUT m_output;               // messages and tool lines in order
};

// ---------------------------------------------------------------------------
// Counting, the summary and the report
// ---------------------------------------------------------------------------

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

RUN_COUNTS count_verdicts(const std::vector<TEST_OUTCOME>& outcomes) {
    RUN_COUNTS counts;
    for (const TEST_OUTCOME& outcome : outcomes) {
        counts.passed += outcome.verdict == TEST_VERDICT::PASSED;
        counts.failed += outcome.verdict == TEST_VERDICT::FAILED;
        counts.bench_errors += outcome.verdict == TEST_VERDICT::BENCH_ERROR;
        counts.skipped += outcome.verdict == TEST_VERDICT::SKIPPED;
        counts.flaky += outcome.verdict == TEST_VERDICT::PASSED && !outcome.attempts.empty();
        counts.bench_warnings += outcome.bench_warnings.size();
        counts.internal_errors += outcome.verdict == TEST_VERDICT::INTERNAL_ERROR;
        counts.not_run += outcome.verdict == TEST_VERDICT::NOT_RUN;
    }
    return counts;
}

// Async-signal-safe decimal text.
void append_number(char*& out, unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
}

void append_text(char*& out, const char* text) {
    while (*text) {
        *out++ = *text++;
    }
}

// The summary line, written async-signal-safely into `out` (room for 256 characters), without
// its line end: "N passed, M failed, E bench errors, K skipped[, F flaky][, W bench warnings]
// [, I internal errors][, R not run] in T s[ (simulated bench)]". The first four counts are
// always there, the others when not zero.
void format_summary(char* out, const RUN_COUNTS& counts, long tenths, bool simulated) {
    const auto count = [&out](size_t value, const char* what) {
        append_number(out, static_cast<unsigned long>(value));
        append_text(out, what);
    };
    count(counts.passed, " passed, ");
    count(counts.failed, " failed, ");
    count(counts.bench_errors, " bench errors, ");
    count(counts.skipped, " skipped");
    const std::pair<size_t, const char*> optional[] = {{counts.flaky, " flaky"},
                                                       {counts.bench_warnings, " bench warnings"},
                                                       {counts.internal_errors, " internal errors"},
                                                       {counts.not_run, " not run"}};
    for (const auto& [value, what] : optional) {
        if (value > 0) {
            append_text(out, ", ");
            count(value, what);
        }
    }
    append_text(out, " in ");
    append_number(out, static_cast<unsigned long>(std::max(tenths, 0L) / 10));
    append_text(out, ".");
    append_number(out, static_cast<unsigned long>(std::max(tenths, 0L) % 10));
    append_text(out, " s");
    if (simulated) {
        append_text(out, " (simulated bench)");
    }
    *out = '\0';
}

// The summary line with its line end.
std::string summary_line(const RUN_COUNTS& counts, double seconds, bool simulated) {
    char line[256];
    format_summary(line, counts, std::lround(seconds * 10), simulated);
    return std::string(line) + "\n";
}

// What the interrupt hook needs, kept where a signal handler may read it.
struct INTERRUPT_VIEW {
    volatile sig_atomic_t armed = 0;     // a run is under way
    RUN_COUNTS counts;                   // counts of the summary (written between tests only)
    volatile sig_atomic_t simulated = 0; // the bench is simulated
    volatile sig_atomic_t worker = 0;    // the running test's worker process (0: none)
    timespec start{};                    // CLOCK_MONOTONIC at the start of the run
    char folder[4096] = {};              // the run folder ("" none)
};
INTERRUPT_VIEW g_view;

// Interrupt hook: stops the running test's worker (which removes its power scripts
// and stops its tools as it goes), prints the run folder and the summary, the tests
// not reached counted as not run, and ends run.txt with them. The JUnit report on disk
// already lists those tests so.
void on_interrupt() {
    run_view_interrupted();
    const pid_t worker = static_cast<pid_t>(g_view.worker);
    if (worker > 0) {
        ::kill(worker, SIGTERM);
        int waited = 0;
        while (::waitpid(worker, nullptr, WNOHANG) == 0 && waited < 3000) {
            timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            waited += 10;
        }
        ::kill(worker, SIGKILL);
    }
    if (!g_view.armed) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long tenths =
        (now.tv_sec - g_view.start.tv_sec) * 10 + (now.tv_nsec - g_view.start.tv_nsec) / 100000000;
    char summary[256];
    format_summary(summary, g_view.counts, tenths, g_view.simulated != 0);
    char line[4400];
    char* out = line;
    if (g_view.folder[0] != '\0') {
        append_text(out, "Run folder: ");
        append_text(out, g_view.folder);
        append_text(out, "\n");
    }
    append_text(out, summary);
    append_text(out, "\n");
    [[maybe_unused]] const ssize_t printed = ::write(1, line, static_cast<size_t>(out - line));
    static const char k_interrupted[] = "khbench: interrupted\n";
    [[maybe_unused]] const ssize_t told = ::write(2, k_interrupted, sizeof(k_interrupted) - 1);
    run_record_interrupted(summary, KHBENCH_EXIT_INTERRUPTED);
}

// With --repeat, every round's outcome of a test is its own testcase, named with
// " [round K]" (from 1). A run of one round keeps the plain names.
void name_round(TEST_OUTCOME& outcome, unsigned round, unsigned rounds) {
    outcome.round = rounds == 1 ? 0 : round + 1;
}

// The outcome of a test the run has not reached.
TEST_OUTCOME not_run_outcome(const std::string& line) {
    TEST_OUTCOME outcome;
    outcome.command = command_part(line);
    check_test_command(outcome.command, outcome.fields);
    outcome.verdict = TEST_VERDICT::NOT_RUN;
    outcome.messages = {"not run"};
    return outcome;
}

// The run's results so far and the tests still to come: the summary counts the
// interrupt hook prints and the JUnit and HTML reports, rewritten after every test.
class RUN_REPORT {
public:
    RUN_REPORT(const std::vector<std::string>& junits, const std::vector<std::string>& htmls,
               const std::string& list, const TEST_PLAN& plan)
        : m_junits(junits), m_htmls(htmls), m_plan(plan), m_start(std::chrono::steady_clock::now()) {
        ::clock_gettime(CLOCK_MONOTONIC, &g_view.start);
        m_header.name = list;
        m_header.timestamp = junit_timestamp_now();
        m_header.hostname = junit_hostname();
        m_header.properties = {{"khbench_version", khbench_version_line("khbench")},
                               {"bench", "not opened"},
                               {"test_list", list}};
    }
    ~RUN_REPORT() { g_view.armed = 0; }
    RUN_REPORT(const RUN_REPORT&) = delete;
    RUN_REPORT& operator=(const RUN_REPORT&) = delete;

    // The run takes `rounds` rounds of the plan (--repeat; 0: until the first failure, so
    // only the round under way is known).
    void set_rounds(unsigned rounds) { m_rounds = rounds; }
    // The tests the run knows of when the test at `next` (counted over the rounds) is the
    // first not reached.
    size_t planned(size_t next) const {
        const size_t size = m_plan.ordered.size();
        if (m_rounds > 0 || size == 0) {
            return std::max<size_t>(m_rounds, 1) * size;
        }
        return std::max(size, (next + size - 1) / size * size);
    }
    // Every outcome: the tests done, then the tests from `next` (counted over the rounds)
    // on as not run, each with its line in the list.
    std::vector<TEST_OUTCOME> all(const std::vector<TEST_OUTCOME>& done, size_t next) const {
        std::vector<TEST_OUTCOME> outcomes = done;
        const size_t size = m_plan.ordered.size();
        for (size_t i = next; i < planned(next); ++i) {
            outcomes.push_back(not_run_outcome(m_plan.ordered[i % size]));
            name_round(outcomes.back(), static_cast<unsigned>(i / size), m_rounds);
        }
        for (TEST_OUTCOME& outcome : outcomes) {
            if (const auto line = m_plan.lines.find(outcome.fields); line != m_plan.lines.end()) {
                outcome.line_number = line->second;
            }
        }
        return outcomes;
    }
    // Rewrites the report and the interrupt hook's counts; false (printed) when the report
    // cannot be written.
    bool save(const std::vector<TEST_OUTCOME>& done, size_t next) { return write(all(done, next)); }
    // Writes these outcomes as the report.
    bool write(std::vector<TEST_OUTCOME> outcomes) {
        {
            THR_HOLD_INTERRUPTS held; // the hook reads the counts whole
            g_view.counts = count_verdicts(outcomes);
            g_view.armed = 1;
        }
        JUNIT_SUITE suite = m_header;
        suite.seconds = seconds();
        suite.outcomes = std::move(outcomes);
        // Each report is made once and written to every file that keeps it.
        const std::string xml = junit_report_text(suite, m_attachments);
        // The page shows the run's files with every test, as the JUnit report attaches them.
        for (TEST_OUTCOME& outcome : suite.outcomes) {
            outcome.attachments.insert(outcome.attachments.end(), m_attachments.begin(), m_attachments.end());
        }
        const std::string page = html_report_page({suite});
        const auto write_all = [](const std::vector<std::string>& paths, const std::string& text,
                                  const char* what) {
            std::string error;
            for (const std::string& path : paths) {
                if (!write_report_file(path, text, what, error)) {
                    cli_error(error);
                    return false;
                }
            }
            return true;
        };
        return write_all(m_junits, xml, "JUnit report") && write_all(m_htmls, page, "HTML report");
    }
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }
    // Files attached to every test from the next save on (the run's JTAG recordings).
    void attach(std::vector<std::string> files) { m_attachments = std::move(files); }
    // Sets a property of the run (the bench, whether it is simulated, the exit status once
    // known, ...), kept in the order properties are first set.
    void set_property(const std::string& name, const std::string& value) {
        for (auto& property : m_header.properties) {
            if (property.first == name) {
                property.second = value;
                return;
            }
        }
        m_header.properties.emplace_back(name, value);
    }

private:
    std::vector<std::string> m_attachments;        // attached to every testcase
    std::vector<std::string> m_junits;             // JUnit reports to write
    std::vector<std::string> m_htmls;              // HTML reports to write
    JUNIT_SUITE m_header;                          // the report's name, timestamp, host and properties
    const TEST_PLAN& m_plan;                       // the tests in bench order and their lines
    std::chrono::steady_clock::time_point m_start; // start of the run
    unsigned m_rounds = 1;                         // rounds of the plan (0: until a test fails)
};

// ---------------------------------------------------------------------------
// The worker process of one test
// ---------------------------------------------------------------------------

// What a worker sends back.
struct WORKER_RESULT {
    std::string kind;                  // "ran", "blank" (a line without fields) or "internal"
    std::string internal_error;        // the internal error's text
    std::vector<std::string> results;  // RESULT line and messages
    PGMD_KH_TEST_RUN run;              // the run state after the test
    std::vector<std::string> posted;   // texts posted during the test
    std::vector<std::string> alerts;   // warnings and errors among them
    std::vector<std::string> reports;  // bench reports among them
    std::vector<std::string> faults;   // bench faults among them
    std::vector<THR_TIMEOUT> timeouts; // tools stopped at their limit
    std::vector<std::string> tools;    // what the tools printed, "tool: text"
    std::string reason;                // the most telling line of a failure (test_output.h)
};

// Length-prefixed fields: "<bytes>:<text>".
void put(std::string& out, const std::string& text) {
    out += std::to_string(text.size()) + ":" + text;
}
void put(std::string& out, const std::vector<std::string>& list) {
    put(out, std::to_string(list.size()));
    for (const std::string& text : list) {
        put(out, text);
    }
}

class FIELD_READER {
public:
    explicit FIELD_READER(const std::string& data) : m_data(data) {}
    bool text(std::string& out) {
        const size_t colon = m_data.find(':', m_at);
        if (colon == std::string::npos || colon == m_at || colon - m_at > 9) {
            return false;
        }
        const size_t size = std::stoul(m_data.substr(m_at, colon - m_at));
        if (m_data.size() - colon - 1 < size) {
            return false;
        }
        out = m_data.substr(colon + 1, size);
        m_at = colon + 1 + size;
        return true;
    }
    bool number(unsigned long& value) {
        std::string text;
        if (!this->text(text) || text.empty() || text.size() > 12 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        value = std::stoul(text);
        return true;
    }
    bool list(std::vector<std::string>& out) {
        unsigned long count = 0;
        if (!number(count)) {
            return false;
        }
        out.clear();
        for (unsigned long i = 0; i < count; ++i) {
            std::string text;
            if (!this->text(text)) {
                return false;
            }
            out.push_back(text);
        }
        return true;
    }

private:
    const std::string& m_data; // the whole message
    size_t m_at = 0;           // read position
};

std::string encode(const WORKER_RESULT& result) {
    std::string out;
    put(out, result.kind);
    put(out, result.internal_error);
    put(out, result.results);
    put(out, std::to_string(result.run.previous_dut));
    put(out, std::to_string(result.run.previous_memory));
    put(out, std::to_string(result.run.flash_valid ? 1 : 0));
    put(out, std::to_string(result.run.sequence));
    put(out, result.run.refusal);
    put(out, result.posted);
    put(out, result.reports);
    put(out, result.faults);
    std::vector<std::string> timeouts;
    for (const THR_TIMEOUT& timeout : result.timeouts) {
        timeouts.push_back(std::to_string(timeout.seconds) + " " + timeout.command);
    }
    put(out, timeouts);
    put(out, result.tools);
    put(out, result.reason);
    put(out, result.alerts);
    return out;
}

bool decode(const std::string& data, WORKER_RESULT& result) {
    FIELD_READER in(data);
    unsigned long dut = 0, memory = 0, valid = 0, sequence = 0;
    std::vector<std::string> timeouts;
    if (!in.text(result.kind) || !in.text(result.internal_error) || !in.list(result.results) ||
        !in.number(dut) || !in.number(memory) || !in.number(valid) || !in.number(sequence) ||
        !in.text(result.run.refusal) || !in.list(result.posted) || !in.list(result.reports) ||
        !in.list(result.faults) || !in.list(timeouts) || !in.list(result.tools) || !in.text(result.reason) ||
        !in.list(result.alerts)) {
        return false;
    }
    result.run.previous_dut = static_cast<DWORD>(dut);
    result.run.previous_memory = static_cast<DWORD>(memory);
    result.run.flash_valid = valid != 0;
    result.run.sequence = static_cast<DWORD>(sequence);
    for (const std::string& entry : timeouts) {
        const size_t blank = entry.find(' ');
        result.timeouts.push_back(
            THR_TIMEOUT{entry.substr(blank + 1), static_cast<unsigned>(std::stoul(entry))});
    }
    return (result.kind == "ran" && !result.results.empty()) || result.kind == "blank" ||
           result.kind == "internal";
}

// In the worker: runs the test and encodes what it did.
std::string work(PGMD_KH_MANAGER& manager, PGMD_KH_TEST_RUN run, const std::string& line,
                 const PROGRESS& progress) {
    WORKER_RESULT result;
    try {
        result.kind = manager.execute_next_test(run, line, false, result.results) ? "ran" : "blank";
    } catch (const PLATFORM_INTERNAL_ERROR& error) {
        result.kind = "internal";
        result.internal_error = internal_error_text(error);
    } catch (const std::exception& error) {
        result.kind = "internal";
        result.internal_error = k_internal_error_prefix + std::string(error.what());
    }
    result.run = run;
    result.posted = progress.posted();
    result.alerts = progress.alerts();
    result.reports = progress.bench_reports();
    result.faults = progress.bench_faults();
    result.timeouts = thr_take_timeouts();
    result.tools = progress.output().tool_lines();
    result.reason = progress.output().reason();
    if (result.kind == "internal") {
        // All that is left of the test's messages: what was posted, then what the tools printed.
        result.posted.insert(result.posted.end(), result.tools.begin(), result.tools.end());
    }
    return encode(result);
}

enum class WORKER_END { FINISHED, TIMED_OUT, LOST };

// Stops a worker: SIGTERM (its handler stops its tool and removes its scripts), SIGKILL 3 s later.
void stop_worker(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 3000; waited += 10) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        thr_sleep(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Runs `body` in a worker process and collects what it returns in `packet`; `timeout_s`
// 0 is no limit. The worker ends with its parent (a parent killed even by SIGKILL takes
// its worker's tool and power scripts with it) and never runs the parent's interrupt
// hooks or destructors. The worker keeps its copy of the bench lease's connection, so
// that the lease of a killed khbench ends only once its worker has stopped its tool and
// removed its power scripts: nobody else gets the bench (and the same script folder)
// while they are still about.
WORKER_END run_in_worker(const std::function<std::string()>& body, unsigned timeout_s, std::string& packet) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return WORKER_END::LOST;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    // Until the interrupt hook knows the worker, a signal waits: the hook must stop it.
    THR_HOLD_INTERRUPTS held;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return WORKER_END::LOST;
    }
    if (pid == 0) {
        thr_clear_interrupt_hooks();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            _exit(2);
        }
        held.release();
        ::close(fds[0]);
        const std::string made = body();
        std::fflush(stdout);
        std::fflush(stderr);
        for (size_t done = 0; done < made.size();) {
            const ssize_t written = ::write(fds[1], made.data() + done, made.size() - done);
            if (written <= 0 && errno != EINTR) {
                _exit(1);
            }
            done += written > 0 ? static_cast<size_t>(written) : 0;
        }
        _exit(0);
    }
    g_view.worker = pid;
    held.release();
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    for (;;) {
        int wait_ms = -1;
        if (timeout_s > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 60000));
        }
        // The status line's time goes on every second.
        wait_ms = wait_ms < 0 ? 1000 : std::min(wait_ms, 1000);
        pollfd entry{fds[0], POLLIN, 0};
        if (::poll(&entry, 1, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        if (entry.revents == 0) {
            run_view_tick();
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        packet.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out) {
        stop_worker(pid);
    } else {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    g_view.worker = 0;
    return timed_out ? WORKER_END::TIMED_OUT : WORKER_END::FINISHED;
}

// ---------------------------------------------------------------------------
// Outcomes
// ---------------------------------------------------------------------------

// The summaries execute_test would post over the whole run, with run-wide numbers.
void post_summaries(const std::vector<TEST_OUTCOME>& outcomes) {
    for (const TEST_OUTCOME& outcome : outcomes) {
        std::vector<std::string> lines = {outcome.result_line};
        lines.insert(lines.end(), outcome.messages.begin(), outcome.messages.end());
        for (const std::string& line : lines) {
            if (ends_with(line, " - Pass")) {
                pgmd_post(PGMD_COMMON_TEST_SUMMARY(line), nullptr);
            } else if (ends_with(line, " - Fail")) {
                pgmd_post(PGMD_COMMON_FAILED_TEST_SUMMARY(line), nullptr);
            }
        }
    }
}

// What a test prints, as one block on standard output: its RESULT line, then under it, for a
// test that did not pass, its reason (when its messages do not start with it) and its
// messages; for a passed test the warnings and errors it posted and its bench warnings.
// With -v every test shows all its messages. What is not shown goes to the run's log all
// the same (run_log.h), so that the log always holds the -v output.
void print_outcome(const TEST_OUTCOME& outcome, bool verbose) {
    std::string shown =
        (outcome.result_line.empty() ? outcome.command + " - Skipped" : outcome.result_line) + "\n";
    std::string hidden;
    std::vector<std::string> messages = outcome.messages;
    // Warnings and errors the library posted without putting them into the test's messages.
    for (const std::string& alert : outcome.alerts) {
        if (std::find(messages.begin(), messages.end(), alert) == messages.end()) {
            messages.push_back(alert);
        }
    }
    for (const std::string& warning : outcome.bench_warnings) {
        messages.push_back("Bench warning: " + warning);
    }
    const bool passed = outcome.verdict == TEST_VERDICT::PASSED;
    if (!passed && !outcome.reason.empty() &&
        (messages.empty() || messages.front().find(outcome.reason) == std::string::npos)) {
        shown += "Reason: " + outcome.reason + "\n";
    }
    for (const std::string& message : messages) {
        const bool alert =
            std::find(outcome.alerts.begin(), outcome.alerts.end(), message) != outcome.alerts.end() ||
            message.rfind("Bench warning: ", 0) == 0;
        (verbose || !passed || alert ? shown : hidden) += message + "\n";
    }
    std::fflush(stdout);
    print_text(shown);
    run_log_only(1, hidden);
}

int print_dry_run(const TEST_PLAN& plan) {
    std::string out = "Tests in bench order:\n";
    for (size_t i = 0; i < plan.ordered.size(); ++i) {
        out += marked_plan_line(plan.ordered[i], plan.tests[i].fields) + "\n";
    }
    out += "\nFiles to generate:\n";
    for (const std::string& line : plan.process) {
        out += line + "\n";
    }
    print_text(out);
    return KHBENCH_EXIT_OK;
}

std::string fail_line(size_t number, const std::string& command) {
    return "RESULT " + std::to_string(number) + " ==> " + command + " - Fail";
}

// A test that ended on the bench's account: " - Fail", "Bench error: <cause>" first.
void make_bench_error(TEST_OUTCOME& outcome, const std::string& cause) {
    outcome.reason = "Bench error: " + cause;
    outcome.messages.insert(outcome.messages.begin(), outcome.reason);
    outcome.verdict = TEST_VERDICT::BENCH_ERROR;
}

// The outcome of a test that an internal error ended: " - Fail", an error with the
// report, and what the test posted before it.
void make_internal_error(TEST_OUTCOME& outcome, size_t number, const std::vector<std::string>& posted,
                         const std::string& report) {
    outcome.result_line = fail_line(number, outcome.command);
    outcome.reason = report;
    outcome.messages = posted;
    outcome.messages.push_back(report);
    outcome.verdict = TEST_VERDICT::INTERNAL_ERROR;
}

// The bench's part in a test: the first tool stopped at its limit, else the first bench fault.
std::string bench_cause(const std::vector<THR_TIMEOUT>& timeouts, const std::vector<std::string>& faults) {
    if (!timeouts.empty()) {
        return timeout_cause(timeouts.front());
    }
    return faults.empty() ? "" : faults.front();
}

// Classifies a test that ran to its end from its result line, the run's refusal and the
// bench's trouble during it (`cause`, "" when none), and gives it what its tools printed
// (after the library's messages) and, when it failed, the reason: the most telling line.
void classify(TEST_OUTCOME& outcome, const WORKER_RESULT& result) {
    outcome.messages.insert(outcome.messages.end(), result.tools.begin(), result.tools.end());
    outcome.alerts = result.alerts;
    const std::string& refusal = result.run.refusal;
    if (ends_with(outcome.result_line, " - Pass")) {
        outcome.verdict = refusal.empty() ? TEST_VERDICT::PASSED : TEST_VERDICT::SKIPPED;
        if (!refusal.empty()) {
            outcome.reason = refusal;
            outcome.messages.insert(outcome.messages.begin(), "Skipped: " + refusal);
        }
        return;
    }
    outcome.verdict = TEST_VERDICT::FAILED;
    outcome.reason = result.reason;
    if (const std::string cause = bench_cause(result.timeouts, result.faults); !cause.empty()) {
        make_bench_error(outcome, cause);
    }
}

// The run state after a test that did not report one (stopped, not run on the bench):
// numbered, and the flash content unknown from then on.
void account_unreported(PGMD_KH_MANAGER& manager, const TEST_OUTCOME& outcome, PGMD_KH_TEST_RUN& run) {
    DWORD dut = PGMD_NONE;
    DWORD memory = PGMD_NONE;
    if (outcome.fields.size() == 5) {
        manager.get_database_index(PGMD_KH_DUT_INDEX, outcome.fields[PGMD_KH_DUT_INDEX], dut);
        manager.get_database_index(PGMD_KH_FLASH_INDEX, outcome.fields[PGMD_KH_FLASH_INDEX], memory);
    }
    run.previous_dut = dut;
    run.previous_memory = memory;
    run.flash_valid = false;
    run.refusal.clear();
    ++run.sequence;
}

// ---------------------------------------------------------------------------
// File generation
// ---------------------------------------------------------------------------

// Generates the plan's files; returns per process line why its files could not be
// made ("" for the ones made). `internal_error` is set when an internal error ended it.
std::vector<std::string> generate_files(PGMD_KH_MANAGER& manager, std::vector<std::string>& process,
                                        const PROGRESS& progress, bool& internal_error) {
    std::vector<std::string> causes(process.size());
    thr_take_timeouts();
    bool generated = false;
    try {
        generated = manager.generate_raw_file(static_cast<DWORD>(process.size()), process.data());
    } catch (const PLATFORM_INTERNAL_ERROR& report) {
        cli_error(internal_error_text(report));
        internal_error = true;
    }
    const std::vector<PROCESS_NOTE>& notes = progress.process_notes();
    for (const PROCESS_NOTE& note : notes) {
        if (note.failed && note.process >= 1 && note.process <= causes.size() &&
            causes[note.process - 1].empty()) {
            // Why, when known: the tool stopped at its limit, else the failed tool's error line.
            const std::string why =
                note.timeouts.empty() ? note.tool_error : timeout_cause(note.timeouts.front());
            causes[note.process - 1] = why.empty() ? note.text : note.text + " (" + why + ")";
        }
    }
    if (!generated && !internal_error) {
        if (notes.empty()) {
            // The generator never ran: the slot survey before it failed.
            const std::string why = bench_cause(thr_take_timeouts(), progress.bench_faults());
            std::fill(causes.begin(), causes.end(), why.empty() ? "the slot survey failed" : why);
        }
        cli_error("generating the programming files failed (see the messages above); tests that need "
                  "them are not run on the bench");
    }
    return causes;
}

// generate_files in a worker process, so that nothing the generation starts or writes (the
// slot survey's power scripts) outlives a killed run. `internal_error` is set when an
// internal error ended it or the worker was lost.
std::vector<std::string> generate_in_worker(PGMD_KH_MANAGER& manager, std::vector<std::string>& process,
                                            PROGRESS& progress, bool& internal_error) {
    std::vector<std::string> causes(process.size());
    if (process.empty()) {
        return causes;
    }
    progress.set_test("generating " + std::to_string(process.size()) + " programming files");
    std::string packet;
    run_in_worker(
        [&] {
            bool failed = false;
            std::string out;
            put(out, generate_files(manager, process, progress, failed));
            put(out, failed ? "internal" : "");
            return out;
        },
        0, packet);
    progress.clear();
    FIELD_READER in(packet);
    std::string failed;
    if (!in.list(causes) || !in.text(failed) || causes.size() != process.size()) {
        cli_error(k_internal_error_prefix +
                  std::string("the file generation's worker process ended without a "
                              "result"));
        internal_error = true;
        return std::vector<std::string>(process.size());
    }
    internal_error = internal_error || !failed.empty();
    return causes;
}

// Why a test cannot run for want of its files ("" when they were all made).
std::string missing_files(const TEST_OUTCOME& outcome, const std::vector<std::string>& process,
                          const std::vector<std::string>& causes) {
    for (size_t i = 0; i < process.size(); ++i) {
        if (!causes[i].empty() && test_needs_process(outcome.fields, process[i])) {
            return "programming files could not be generated: " + causes[i];
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// Exit status: 6 when the bench could not be used (unreachable, busy, down), 3 when an
// internal error ended the file generation, 1 when a test
// failed, erred or was not run for another reason (-x, --maxfail), 5 when the bench refused
// every test (a list broken by a typo must not look green), else 0. An interrupt exits 2
// from its hook.
int run_exit_status(const RUN_COUNTS& counts, bool bench_down, bool generation_failed_internally) {
    if (bench_down) {
        return KHBENCH_EXIT_BENCH;
    }
    if (generation_failed_internally) {
        return KHBENCH_EXIT_INTERNAL; // no test carries it
    }
    if (counts.failed + counts.bench_errors + counts.internal_errors + counts.not_run > 0) {
        return KHBENCH_EXIT_FAILED;
    }
    return counts.passed == 0 ? KHBENCH_EXIT_NOTHING : KHBENCH_EXIT_OK;
}

// How a run goes on: which tests it skips, when it stops, how often it retries a test
// and how many rounds of the plan it runs.
struct RUN_CONTROL {
    unsigned maxfail = 0;            // stop after this many failed tests (0: never; -x is 1)
    std::string maxfail_option;      // "-x" or "--maxfail N", for the message
    unsigned retries = 0;            // --retries: runs again after a bench error
    unsigned rounds = 1;             // --repeat: rounds of the plan (0: until a test fails)
    std::vector<std::string> absent; // --present-only: DUTs the bench's survey did not find
    bool verbose = false;            // -v: every test's messages, not only those that did not pass
    std::string kept_lab;            // the kept lab's folder, whose forced stop explains bench errors
};

class TEST_RUN {
public:
    TEST_RUN(PGMD_KH_MANAGER& manager, const TEST_PLAN& plan, const RUN_CONTROL& control, RUN_REPORT& report,
             PROGRESS& progress)
        : m_manager(manager), m_plan(plan), m_control(control), m_report(report), m_progress(progress),
          m_test_timeout_s(count_setting("test_timeout_s", 7200)),
          m_error_limit(count_setting("bench_error_limit", 3)) {}

    // Runs the rounds of tests in order until the end, until the bench goes down or until
    // too many tests failed.
    void run(const std::vector<std::string>& causes) {
        const std::vector<std::string>& ordered = m_plan.ordered;
        for (unsigned round = 0; !m_stopped && (m_control.rounds == 0 || round < m_control.rounds); ++round) {
            for (size_t i = 0; i < ordered.size() && !m_stopped; ++i) {
                const size_t position = round * ordered.size() + i;
                TEST_OUTCOME outcome;
                outcome.command = command_part(ordered[i]);
                check_test_command(outcome.command, outcome.fields);
                const std::string missing = missing_files(outcome, m_plan.process, causes);
                if (is_absent(outcome)) {
                    outcome.verdict = TEST_VERDICT::SKIPPED;
                    outcome.reason = "DUT not on this bench";
                    outcome.messages = {"Skipped: " + outcome.reason};
                } else if (!missing.empty()) {
                    outcome.result_line = fail_line(m_state.sequence, outcome.command);
                    make_bench_error(outcome, missing);
                    account_unreported(m_manager, outcome, m_state);
                } else if (!run_with_retries(position, ordered[i], outcome)) {
                    m_next = position + 1;
                    continue; // a line without fields: no result, no number
                }
                blame_a_stopped_lab(outcome);
                name_round(outcome, round, m_control.rounds);
                // A test printed is a test in the report: an interrupt waits until both are done.
                THR_HOLD_INTERRUPTS held;
                print_outcome(outcome, m_control.verbose);
                m_next = position + 1;
                m_done.push_back(std::move(outcome));
                check_stops(m_done.back(), round);
                m_report.save(m_done, m_next);
            }
        }
    }

    const std::vector<TEST_OUTCOME>& done() const { return m_done; }
    // The first test not reached, counted over the rounds.
    size_t next() const { return m_next; }
    bool bench_down() const { return m_bench_down; }

private:
    bool is_absent(const TEST_OUTCOME& outcome) const {
        return outcome.fields.size() == 5 && refusal_of(outcome.fields).empty() &&
               std::find(m_control.absent.begin(), m_control.absent.end(),
                         outcome.fields[PGMD_KH_DUT_INDEX]) != m_control.absent.end();
    }

    // Runs the test at `position`, again after a bench error as --retries allows: each
    // attempt but the last is printed as "attempt N: RESULT ..." with its messages and kept
    // in the outcome's attempts. The attempts keep the test's number. False for a line
    // without fields.
    bool run_with_retries(size_t position, const std::string& line, TEST_OUTCOME& outcome) {
        const DWORD number = m_state.sequence;
        if (!run_test(position, line, outcome)) {
            return false;
        }
        std::vector<TEST_ATTEMPT> attempts;
        while (outcome.verdict == TEST_VERDICT::BENCH_ERROR && attempts.size() < m_control.retries) {
            print_text("attempt " + std::to_string(attempts.size() + 1) + ": " + outcome.result_line + "\n" +
                       join_lines(outcome.messages) + "retrying after the bench error (attempt " +
                       std::to_string(attempts.size() + 2) + " of " + std::to_string(m_control.retries + 1) +
                       ")\n");
            attempts.push_back({outcome.reason, outcome.result_line, outcome.messages, outcome.seconds});
            m_state.sequence = number;
            m_state.flash_valid = false; // what the failed attempt left in the flash is not known
            TEST_OUTCOME again;
            again.command = outcome.command;
            again.fields = outcome.fields;
            if (!run_test(position, line, again)) {
                break;
            }
            outcome = std::move(again);
        }
        outcome.attempts = std::move(attempts);
        return true;
    }

    // Runs the test at `position` (counted over the rounds) in a worker; false for a line
    // without fields.
    bool run_test(size_t position, const std::string& line, TEST_OUTCOME& outcome) {
        m_progress.set_test("test " + std::to_string(position + 1) + " of " +
                                std::to_string(m_report.planned(position)) + ": " + outcome.command,
                            true);
        const auto start = std::chrono::steady_clock::now();
        WORKER_RESULT result;
        std::string packet;
        const PGMD_KH_TEST_RUN state = m_state;
        WORKER_END end =
            run_in_worker([&] { return work(m_manager, state, line, m_progress); }, m_test_timeout_s, packet);
        if (end == WORKER_END::FINISHED && !decode(packet, result)) {
            end = WORKER_END::LOST;
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m_progress.clear();
        if (end == WORKER_END::TIMED_OUT) {
            outcome.result_line = fail_line(m_state.sequence, outcome.command);
            account_unreported(m_manager, outcome, m_state);
            switch_bench_off();
            make_bench_error(outcome, "the test did not finish within " + std::to_string(m_test_timeout_s) +
                                          " s (test_timeout_s) and was stopped");
            return true;
        }
        if (end == WORKER_END::LOST) {
            account_unreported(m_manager, outcome, m_state);
            make_internal_error(outcome, m_state.sequence - 1, {},
                                k_internal_error_prefix + std::string("the test's worker process ended "
                                                                      "without a result"));
            return true;
        }
        m_state = result.run;
        if (result.kind == "blank") {
            return false;
        }
        if (result.kind == "internal") {
            make_internal_error(outcome, m_state.sequence - 1, result.posted, result.internal_error);
            return true;
        }
        const std::string& first = result.results.front();
        const size_t arrow = first.find(" ==> ");
        outcome.result_line = "RESULT " + std::to_string(m_state.sequence - 1) +
                              (arrow == std::string::npos ? " ==> " + first : first.substr(arrow));
        outcome.messages.assign(result.results.begin() + 1, result.results.end());
        // Reports the library posts without a message list still belong to the test.
        for (const std::string& report : result.reports) {
            if (std::find(outcome.messages.begin(), outcome.messages.end(), report) ==
                outcome.messages.end()) {
                outcome.messages.push_back(report);
            }
        }
        classify(outcome, result);
        return true;
    }

    // A test that did not pass on a kept lab that 'khbench lab stop --force' stopped under it
    // is a bench error, whatever it failed with: the lab, not the DUT, ended it.
    void blame_a_stopped_lab(TEST_OUTCOME& outcome) const {
        if (m_control.kept_lab.empty() || !is_failure(outcome.verdict)) {
            return;
        }
        const std::string stopped = khlab::forced_stop_text(m_control.kept_lab);
        if (!stopped.empty()) {
            make_bench_error(outcome, stopped);
        }
    }

    // After a stopped test: the bench is left switched off.
    void switch_bench_off() {
        try {
            m_manager.power_all_slots(false);
        } catch (const PLATFORM_INTERNAL_ERROR& report) {
            cli_error(internal_error_text(report));
        }
    }

    // After a test's last attempt: counts bench errors in a row (at bench_error_limit, with
    // tests left, the bench is down) and failed tests (at --maxfail, or the first with
    // --repeat until-fail, the run stops).
    void check_stops(const TEST_OUTCOME& outcome, unsigned round) {
        const size_t left = m_report.planned(m_next) - m_next;
        const std::string not_run =
            "; " + std::to_string(left) + " test" + (left == 1 ? "" : "s") + " not run";
        if (outcome.verdict == TEST_VERDICT::BENCH_ERROR) {
            ++m_errors_in_a_row;
        } else if (outcome.verdict == TEST_VERDICT::PASSED || outcome.verdict == TEST_VERDICT::FAILED) {
            m_errors_in_a_row = 0;
        }
        if (m_error_limit > 0 && m_errors_in_a_row >= m_error_limit && left > 0) {
            m_bench_down = m_stopped = true;
            cli_error("bench down: " + std::to_string(m_errors_in_a_row) + " bench errors in a row" +
                      not_run);
            return;
        }
        if (!is_failure(outcome.verdict)) {
            return;
        }
        ++m_failures;
        if (m_control.maxfail > 0 && m_failures >= m_control.maxfail && left > 0) {
            m_stopped = true;
            cli_error("stopped after " + std::to_string(m_failures) + " failed test" +
                      (m_failures == 1 ? "" : "s") + " (" + m_control.maxfail_option + ")" + not_run);
        } else if (m_control.rounds == 0) {
            m_stopped = true;
            cli_error("--repeat until-fail: a test failed in round " + std::to_string(round + 1) +
                      (left > 0 ? not_run : ""));
        }
    }

    PGMD_KH_MANAGER& m_manager;       // the bench
    const TEST_PLAN& m_plan;          // tests in bench order and the process lines
    const RUN_CONTROL& m_control;     // skips, stops, retries and rounds
    RUN_REPORT& m_report;             // rewritten after every test
    PROGRESS& m_progress;             // progress and the messages posted
    PGMD_KH_TEST_RUN m_state;         // flash reuse and numbering across the run
    std::vector<TEST_OUTCOME> m_done; // outcomes of the tests done
    size_t m_next = 0;                // first test not reached, counted over the rounds
    unsigned m_test_timeout_s;        // test_timeout_s (0 = none)
    unsigned m_error_limit;           // bench_error_limit (0 = never down)
    unsigned m_errors_in_a_row = 0;   // bench errors since the last test with a verdict
    unsigned m_failures = 0;          // tests failed or erred (after their last attempt)
    bool m_bench_down = false;        // the run stopped as bench down
    bool m_stopped = false;           // the run stopped early (bench down, --maxfail, until-fail)
};

// The outcomes when the bench could not be opened: not run when another command holds the
// bench, else every test a bench error saying why (`cause`).
std::vector<TEST_OUTCOME> unopened_outcomes(const RUN_REPORT& report, const std::vector<std::string>& ordered,
                                            bool busy, const std::string& cause) {
    std::vector<TEST_OUTCOME> outcomes = report.all({}, 0);
    if (busy) {
        return outcomes;
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        TEST_OUTCOME& outcome = outcomes[i];
        outcome.result_line = fail_line(i, command_part(ordered[i % ordered.size()]));
        outcome.messages.clear();
        make_bench_error(outcome, cause);
    }
    return outcomes;
}

// The run control of the options: --maxfail / -x, --retries, --repeat. KHBENCH_EXIT_OK or
// the usage exit code after printing why not.
int run_control(const RUN_ARGUMENTS& args, RUN_CONTROL& control) {
    control.retries = args.retries;
    if (args.exitfirst) {
        control.maxfail = 1;
        control.maxfail_option = "-x";
    } else if (args.maxfail > 0) {
        control.maxfail = args.maxfail;
        control.maxfail_option = "--maxfail " + std::to_string(args.maxfail);
    }
    if (args.repeat == "until-fail") {
        control.rounds = 0;
    } else if (!args.repeat.empty()) {
        if (args.repeat.size() > 6 || args.repeat.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(args.repeat) == 0) {
            cli_error("--repeat " + args.repeat + ": expected a number of rounds 1 to 999999 or until-fail");
            return KHBENCH_EXIT_USAGE;
        }
        control.rounds = static_cast<unsigned>(std::stoul(args.repeat));
    }
    return KHBENCH_EXIT_OK;
}

// The first line of each slot's text of a brief survey ("VV5GXB7N2F40C2", "No card
// attached", "Flash Card 1"), in a worker like every bench action of the run; false when
// the survey failed.
bool survey_in_worker(PGMD_KH_MANAGER& manager, PROGRESS& progress, std::vector<std::string>& slots) {
    progress.set_test("surveying the slots");
    std::string packet;
    const WORKER_END end = run_in_worker(
        [&] {
            std::string texts[4];
            std::string* slot_texts = texts;
            bool surveyed = false;
            try {
                surveyed = manager.read_kestrel_hardware(&slot_texts, 0, nullptr, true);
            } catch (const PLATFORM_INTERNAL_ERROR& report) {
                cli_error(internal_error_text(report));
            }
            std::string out;
            put(out, surveyed ? std::vector<std::string>(texts, texts + 4) : std::vector<std::string>{});
            return out;
        },
        count_setting("test_timeout_s", 7200), packet);
    progress.clear();
    FIELD_READER in(packet);
    if (end != WORKER_END::FINISHED || !in.list(slots) || slots.size() != 4) {
        return false;
    }
    for (std::string& text : slots) {
        text = text.substr(0, text.find('\n'));
    }
    return true;
}

// The DUTs the runnable tests of the plan need that no slot holds, each with its count of tests.
std::vector<std::pair<std::string, size_t>> absent_duts(const TEST_PLAN& plan,
                                                        const std::vector<std::string>& slots) {
    std::vector<std::pair<std::string, size_t>> absent;
    for (const TEST_LIST_ENTRY& test : plan.tests) {
        const std::string& dut = test.fields[PGMD_KH_DUT_INDEX];
        if (!refusal_of(test.fields).empty() || std::find(slots.begin(), slots.end(), dut) != slots.end()) {
            continue;
        }
        auto it =
            std::find_if(absent.begin(), absent.end(), [&](const auto& entry) { return entry.first == dut; });
        if (it == absent.end()) {
            absent.push_back({dut, 0});
            it = absent.end() - 1;
        }
        ++it->second;
    }
    return absent;
}

// "--check-bench: not on the bench: DUT (needed by N tests), ...; slots found: 0 ..., 1 ...".
std::string absent_text(const std::vector<std::pair<std::string, size_t>>& absent,
                        const std::vector<std::string>& slots) {
    std::string text = "--check-bench: not on the bench: ";
    for (size_t i = 0; i < absent.size(); ++i) {
        text += (i == 0 ? "" : ", ") + absent[i].first + " (needed by " + std::to_string(absent[i].second) +
                " test" + (absent[i].second == 1 ? "" : "s") + ")";
    }
    text += "; slots found:";
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        text += std::string(slot == 0 ? " " : ", ") + std::to_string(slot) + " " + slots[slot];
    }
    return text;
}

// With --repeat: per test, how often it failed over the rounds it ran in, the tests that
// failed most first. "failed K of N  CMD ...".
std::string repeat_table(const std::vector<TEST_OUTCOME>& outcomes, const std::vector<std::string>& ordered,
                         unsigned rounds_begun) {
    struct TALLY {
        std::string command; // the test
        size_t failed = 0;   // rounds in which it failed or erred
        size_t ran = 0;      // rounds in which it ran (not skipped, not left)
        size_t skipped = 0;  // rounds in which it was skipped
    };
    std::vector<TALLY> tallies;
    std::map<std::string, size_t> index; // command -> tally
    for (const std::string& line : ordered) {
        index.emplace(command_part(line), tallies.size());
        tallies.push_back({command_part(line)});
    }
    for (const TEST_OUTCOME& outcome : outcomes) {
        const auto it = index.find(outcome.command);
        if (it == index.end()) {
            continue;
        }
        TALLY& tally = tallies[it->second];
        tally.failed += is_failure(outcome.verdict);
        tally.ran += outcome.verdict != TEST_VERDICT::SKIPPED && outcome.verdict != TEST_VERDICT::NOT_RUN;
        tally.skipped += outcome.verdict == TEST_VERDICT::SKIPPED;
    }
    std::stable_sort(tallies.begin(), tallies.end(),
                     [](const TALLY& a, const TALLY& b) { return a.failed > b.failed; });
    std::string text = "Failures per test over " + std::to_string(rounds_begun) + " round" +
                       (rounds_begun == 1 ? "" : "s") + ":\n";
    for (const TALLY& tally : tallies) {
        char count[64];
        if (tally.ran == 0 && tally.skipped > 0) {
            std::snprintf(count, sizeof(count), "skipped");
        } else {
            std::snprintf(count, sizeof(count), "failed %zu of %zu", tally.failed, tally.ran);
        }
        char line[80];
        std::snprintf(line, sizeof(line), "  %-18s  ", count);
        text += line + tally.command + "\n";
    }
    return text;
}

// "20261213T195401-3f9a1c2b": when the run started and eight random hexadecimal digits,
// unique enough to tell the runs of a lab apart in reports and the results history.
std::string new_run_id() {
    char random[8] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(random, sizeof(random));
    std::string id = local_time_text(std::time(nullptr), "%Y%m%dT%H%M%S") + "-";
    for (int i = 0; i < 4; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x",
                      static_cast<unsigned char>(random[i]) ^ ((::getpid() >> (8 * i)) & 0xFF));
        id += hex;
    }
    return id;
}

std::string user_name() {
    const passwd* user = ::getpwuid(::getuid());
    return user && user->pw_name ? user->pw_name : std::to_string(::getuid());
}

// The end of a run's output: the tests that did not pass, each with its reason (the tests
// not run counted in one line), the run folder, then the summary line, which is last.
std::string closing_text(const std::vector<TEST_OUTCOME>& outcomes, const std::string& folder,
                         const std::string& summary) {
    static const std::map<TEST_VERDICT, const char*> k_words = {
        {TEST_VERDICT::FAILED, "FAILED     "},
        {TEST_VERDICT::BENCH_ERROR, "BENCH ERROR"},
        {TEST_VERDICT::INTERNAL_ERROR, "INTERNAL   "}};
    constexpr size_t k_most = 20; // a soak run's failures are counted, not all listed
    std::string listed;
    size_t not_run = 0;
    size_t more = 0;
    const std::vector<std::string> names = test_report_names(outcomes);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const TEST_OUTCOME& outcome = outcomes[i];
        not_run += outcome.verdict == TEST_VERDICT::NOT_RUN;
        const auto word = k_words.find(outcome.verdict);
        if (word == k_words.end()) {
            continue;
        }
        if (i >= k_most && std::count(listed.begin(), listed.end(), '\n') >= static_cast<long>(k_most)) {
            ++more;
            continue;
        }
        const std::string where =
            outcome.line_number > 0 ? " (line " + std::to_string(outcome.line_number) + ")" : "";
        const std::string reason = outcome.reason.empty() && outcome.verdict == TEST_VERDICT::FAILED
                                       ? "the DUT did not configure"
                                       : outcome.reason;
        listed += std::string("  ") + word->second + "  " + names[i] + where + ": " + reason + "\n";
    }
    if (more > 0) {
        listed += "  ... and " + std::to_string(more) + " more (the run folder's report lists them all)\n";
    }
    if (not_run > 0) {
        listed += "  NOT RUN      " + std::to_string(not_run) + " test" + (not_run == 1 ? "" : "s") + "\n";
    }
    std::string text = listed.empty() ? "" : "\nDid not pass:\n" + listed;
    if (!folder.empty()) {
        text += "Run folder: " + folder + "\n";
    }
    return text + summary;
}

int run_run(const RUN_ARGUMENTS& args) {
    RUN_CONTROL control;
    if (const int checked = run_control(args, control); checked != KHBENCH_EXIT_OK) {
        return checked;
    }
    control.verbose = args.verbose;
    TEST_PLAN plan;
    // Files are made only for the tests the bench can run: a refused combination needs none, and
    // generation surveys (powers) the bench.
    if (const int read = read_and_plan(args.path, "run", plan, true, args.selection);
        read != KHBENCH_EXIT_OK) {
        return read;
    }
    if (args.dry_run) {
        return print_dry_run(plan);
    }
    // The bench is worked out before anything is written: a bench the settings get wrong starts nothing.
    BENCH_CHOICE choice;
    if (const int selected = select_bench(args.bench, choice); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    // Paths given on the command line stay relative to where khbench was started.
    const auto absolute = [](const std::string& path) {
        return path.empty() || path == "-" ? path : std::filesystem::absolute(path).string();
    };
    const std::string list = absolute(args.path);
    const std::string junit = absolute(args.junit);
    const std::string html = absolute(args.html);
    const std::string run_dir = absolute(args.run_dir);
    BENCH_OPTIONS bench = args.bench;
    if (const int prepared = prepare_work_folder(bench, args.work_dir); prepared != KHBENCH_EXIT_OK) {
        return prepared;
    }
    RUN_RECORD record;
    const std::string list_text = run_record_list(list, plan);
    if (!record.open(run_dir) || !record.start(run_record_header(list)) ||
        !record.write("list.txt", list_text) || !record.write("plan.txt", plan_text(plan))) {
        return KHBENCH_EXIT_USAGE;
    }
    const std::string folder = record.folder();
    if (folder.size() < sizeof(g_view.folder)) {
        std::memcpy(g_view.folder, folder.c_str(), folder.size() + 1);
    }
    // The run folder always keeps both reports; --junit and --html write them elsewhere too.
    std::vector<std::string> junits = {record.path("junit.xml")};
    std::vector<std::string> htmls = {record.path("report.html")};
    if (!junit.empty()) {
        junits.push_back(junit);
    }
    if (!html.empty()) {
        htmls.push_back(html);
    }
    RUN_REPORT report(junits, htmls, args.path, plan);
    report.set_rounds(control.rounds);
    report.set_property("run_id", new_run_id());
    report.set_property("user", user_name());
    if (!args.selection.shard.empty()) {
        report.set_property("shard", args.selection.shard);
    }
    report.set_property("list_name", args.path == "-" ? "standard input"
                                                      : std::filesystem::path(args.path).filename().string());
    report.set_property("list_digest", "sha256:" + gen_sha256_hex(list_text));
    report.set_property("simulated", choice.simulated ? "true" : "false");
    g_view.simulated = choice.simulated ? 1 : 0;
    // From here on the report on disk lists every test, those not reached as not run.
    if (!report.save({}, 0)) {
        record.finish("", KHBENCH_EXIT_FAILED);
        return KHBENCH_EXIT_FAILED;
    }
    thr_add_interrupt_hook(on_interrupt);
    struct HOOK_GUARD {
        ~HOOK_GUARD() { thr_remove_interrupt_hook(on_interrupt); }
    } hook_guard;
    // Every way out of the run ends with its outcomes saved with the exit status, the tests
    // that did not pass, the run folder and the summary line last, and run.txt's footer.
    const auto finish = [&](const std::vector<TEST_OUTCOME>& outcomes, int status) {
        const std::string summary =
            summary_line(count_verdicts(outcomes), report.seconds(), choice.simulated);
        report.set_property("exit_status", std::to_string(status));
        report.write(outcomes);
        std::fflush(stderr);
        print_text(closing_text(outcomes, folder, summary));
        record.finish(summary, status);
        return status;
    };

    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = open_bench(bench, session, manager);
    record.write("settings.txt", site_settings_listing());
    if (opened != KHBENCH_EXIT_OK) {
        const std::string cause = opened == KHBENCH_EXIT_BENCH
                                      ? "the JTAG server at " + session.address() + " could not be reached"
                                      : "the bench could not be opened (see the messages above)";
        return finish(unopened_outcomes(report, plan.ordered, session.busy, cause), opened);
    }
    report.set_property("bench", describe_bench(bench, session));
    record.write("bench.txt", run_record_bench(bench, session));
    control.kept_lab = session.lab.kept_folder();
    PROGRESS progress(args.verbose);
    if (args.check_bench || args.present_only) {
        std::vector<std::string> slots;
        if (!survey_in_worker(*manager, progress, slots)) {
            cli_error("the slots could not be surveyed (see the messages above); no test was run");
            return finish(report.all({}, 0), KHBENCH_EXIT_BENCH);
        }
        const std::vector<std::pair<std::string, size_t>> absent = absent_duts(plan, slots);
        if (args.present_only) {
            for (const auto& [dut, tests] : absent) {
                control.absent.push_back(dut);
            }
            TEST_PLAN present;
            plan_tests(plan.tests, true, present, control.absent);
            plan.process = present.process;
        } else if (!absent.empty()) {
            cli_error(absent_text(absent, slots));
            return finish(report.all({}, 0), KHBENCH_EXIT_BENCH);
        }
    }
    bool internal_error = false;
    manager->set_regenerate(args.regenerate);
    const std::vector<std::string> causes =
        generate_in_worker(*manager, plan.process, progress, internal_error);
    TEST_RUN run(*manager, plan, control, report, progress);
    run.run(causes);
    post_summaries(run.done());
    const std::vector<TEST_OUTCOME> outcomes = report.all(run.done(), run.next());
    const RUN_COUNTS counts = count_verdicts(outcomes);
    if (control.rounds != 1) {
        const size_t size = plan.ordered.size();
        print_text(
            repeat_table(outcomes, plan.ordered, static_cast<unsigned>((run.next() + size - 1) / size)));
    }
    report.attach(session.stop_recording()); // complete before they are attached
    const int status = run_exit_status(counts, run.bench_down(), internal_error);
    // The slots as the run left them, when it used the bench (a list of refused tests never did).
    if (!plan.process.empty() || counts.passed + counts.failed + counts.bench_errors > 0) {
        std::string survey;
        run_in_worker([&] { return run_record_survey(*manager); }, count_setting("test_timeout_s", 7200),
                      survey);
        record.append("bench.txt",
                      survey.empty() ? "slot survey: the survey's worker ended without a result\n" : survey);
    }
    return finish(outcomes, status);
}

const COMMAND_REGISTRAR k_run([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("run", "Plan, generate and run a test list on the bench");
    auto args = std::make_shared<RUN_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "test list ('-' reads standard input)")->required();
    cmd->add_option("--junit", args->junit, "also write a JUnit XML report to this file");
    cmd->add_option("--html", args->html,
                    "also write the HTML report (one self-contained page) to this file");
    cmd->add_option("--run-dir", args->run_dir,
                    "the run folder that records the run (default: <work folder>/runs/<date-time>)")
        ->type_name("DIR");
    cmd->add_flag("--dry-run", args->dry_run,
                  "print the plan and the files to generate; do not touch the bench");
    cmd->add_option("--work-dir", args->work_dir,
                    "folder for the generated programming files (default: the current folder)");
    cmd->add_flag("--regenerate", args->regenerate,
                  "generate every programming file again, even those an earlier run left");
    cmd->add_flag("-v,--verbose", args->verbose,
                  "also show the library's information messages and every line the tools print");
    add_selection_options(cmd, args->selection);
    cmd->add_flag("-x,--exitfirst", args->exitfirst, "stop after the first failed test (failed or erred)");
    cmd->add_option("--maxfail", args->maxfail, "stop after N failed tests")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
    cmd->add_option("--retries", args->retries,
                    "run a test again, up to N times, when it ended in a bench error (never after a DUT "
                    "failure)")
        ->type_name("N")
        ->check(CLI::Range(0u, 100u));
    cmd->add_option("--repeat", args->repeat, "run the list N times, or until a test fails (until-fail)")
        ->type_name("N|until-fail");
    cmd->add_flag("--check-bench", args->check_bench,
                  "survey the slots first; refuse (exit 6) when a DUT the list needs is not on the bench");
    cmd->add_flag("--present-only", args->present_only,
                  "survey the slots first; skip the tests whose DUT is not on the bench");
    add_bench_options(cmd, args->bench);
    cmd->footer(
        std::string("Orders the tests (as 'khbench plan' prints them), generates the programming files\n"
                    "the plan needs in the work folder, runs every test and prints for each\n"
                    "\n"
                    "  RESULT N ==> CMD ... - Pass   (or - Fail)\n"
                    "\n"
                    "with, under a test that did not pass, its reason and its messages (a passed test shows\n"
                    "only the warnings and errors it met). The run ends with the tests that did not pass,\n"
                    "each with its reason, the run folder, and last the summary line\n"
                    "\n"
                    "  N passed, M failed, E bench errors, K skipped[, F flaky][, W bench warnings]\n"
                    "  [, I internal errors][, R not run] in T s[ (simulated bench)]\n"
                    "\n"
                    "A combination the DUT does not support is refused before the bench is powered: its\n"
                    "RESULT line keeps ' - Pass', its first message says 'Skipped: <reason>' and it counts\n"
                    "as skipped. A passive test on the same DUT and memory as the test before it reuses\n"
                    "the flash when a successful programming left it valid.\n"
                    "\n"
                    "What the tools of a test print (programmer, design suite, power scripts) belongs to\n"
                    "it: its messages end with those lines, each as 'tool: line', secrets masked; a\n"
                    "failed test's reason (JUnit failure message) is the tool's error line when a tool\n"
                    "failed, else the library's first error. -v/--verbose shows every test's messages, the\n"
                    "library's information messages, every line of the tools and the library's recap,\n"
                    "each once; the run folder's log.txt holds that output whatever was shown. On a\n"
                    "terminal, standard error shows one status line (test i of n, its phase and time).\n"
                    "\n"
                    "A test the bench, not the DUT, let down (power control, the kestrel image, the slot\n"
                    "survey, the JTAG server, a tool stopped after tool_timeout_s, the test stopped after\n"
                    "test_timeout_s, or programming files that could not be generated: such a test is not\n"
                    "run) is a bench error: ' - Fail' with the first message 'Bench error: <cause>'. After\n"
                    "bench_error_limit bench errors in a row (settings; default 3) the run stops as\n"
                    "'bench down' and the rest is not run.\n"
                    "\n"
                    "--junit writes one testsuite (with the start time, the host and the khbench version,\n"
                    "the bench and the list as properties) and one testcase per test: classname the DUT,\n"
                    "name the label (with ' [line N]' when labels repeat), its messages as output and the\n"
                    "DUT, scheme, VCCPGM, memory, clock and list line as properties; a DUT that did not\n"
                    "configure is a <failure> whose message says why, a bench or internal error an\n"
                    "<error type=\"bench\"> or <error type=\"internal\">, a refused combination <skipped>,\n"
                    "a test not run <skipped message=\"not run\">. The testsuite also carries the run's id,\n"
                    "the user, the shard, the list's name and digest, whether the bench was simulated and\n"
                    "the exit status (docs/outcomes.md).\n"
                    "The report is rewritten after every test; on SIGINT or SIGTERM the summary is still\n"
                    "printed and the report keeps what ran. --html writes the same results as one\n"
                    "self-contained page (totals, a DUT by scheme matrix, every test with its messages;\n"
                    "'khbench report' makes it from JUnit reports), also rewritten after every test.\n"
                    "\n"
                    "Every run (but --dry-run) keeps a record in its run folder, <work folder>/runs/\n"
                    "<YYYY-MM-DD_HH-MM-SS>/ (runs/latest links to the newest) or --run-dir DIR, named on\n"
                    "standard error at the start: run.txt (version, command, host, user, start, and after\n"
                    "any end, Ctrl-C included, the end, summary and exit status), list.txt, plan.txt,\n"
                    "settings.txt (the settings in force, secrets not shown), bench.txt (JTAG server,\n"
                    "cables and TCK, slot survey, kestrel version), log.txt (standard output and error,\n"
                    "each line time-stamped) and the reports junit.xml and report.html.\n"
                    "\n"
                    "--dry-run prints the plan and the files; a combination the DUT does not support is\n"
                    "marked ' [Skipped: <reason>]'. --check-bench surveys the slots before anything is\n"
                    "generated and refuses (exit 6) when a DUT the tests need is in no slot, naming it and\n"
                    "what the slots hold. --present-only skips the tests whose DUT is in no slot as 'DUT\n"
                    "not on this bench' (printed 'CMD ... - Skipped'), so that benches with different\n"
                    "boards can run one list.\n"
                    "\n"
                    "-x stops after the first test that failed or erred, --maxfail N after N; the tests\n"
                    "left are not run. --retries N runs a test that ended in a bench error again, up to N\n"
                    "times (never one whose DUT failed); each earlier attempt is printed as 'attempt K:\n"
                    "RESULT ...' with its messages and kept in the report (<flakyError> in a test that then\n"
                    "passed, <rerunError> in one that did not); a test that passed on a retry counts as\n"
                    "flaky ('..., 1 flaky' in the summary). Only a test's last attempt counts towards\n"
                    "bench_error_limit. --repeat N runs the list N times (until-fail: until a test fails)\n"
                    "and ends with a table of how often each test failed; in the report each round's\n"
                    "testcases are named 'LABEL [round K]'.\n"
                    "\n") +
        k_selection_help + "\n\n" + bench_help(cmd) +
        "\n\nExit status: 0 every test passed or was skipped, 1 a test failed, erred or was not run\n"
        "(-x, --maxfail), 2 interrupted, 3 an internal error ended the file generation, 4 invalid\n"
        "test list (with file and line), option or settings, 5 no test in the list or every test\n"
        "refused, 6 the bench could not be used (busy; unreachable: every test a bench error; or\n"
        "down after bench_error_limit bench errors): tests were not run.\n\n"
        "Example: khbench run examples/regression.txt --junit results.xml --html results.html");
    cmd->callback([&exit_code, args] { exit_code = run_run(*args); });
});

} // namespace
