// A run of a test list (run_tests.h), the main job of khbench. Plans a test list, generates the programming
// files the plan needs, runs every test on the bench, prints the RESULT lines with their messages and a
// one-line summary, and optionally writes a JUnit report.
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
// still to come as skipped "not run", so a killed run leaves a valid report. A full or
// read-only disk is the run's own trouble, never the bench's: a report that cannot be
// written keeps its last whole version and is named before the summary with the tests it
// holds, and a test that could not write its own files (PGMD_COMMON_FILE_NOT_WRITTEN, or a
// file generation that failed while the work folder took no file) ends as an internal
// error naming the file, which does not count towards "bench down". On
// SIGINT, SIGTERM or SIGHUP an interrupt hook stops the worker, prints the summary
// with the tests not run and the program exits with status 2.
#include "run_tests.h"

#include "html_report.h"
#include "junit_report.h"
#include "outcome_record.h"
#include "report_file.h"
#include "run_log.h"
#include "run_progress.h"
#include "run_record.h"
#include "run_summary.h"
#include "run_view.h"
#include "test_worker.h"

#include "khbench_version.h"
#include "pgmd_common.h"

#include "cfg/site_settings.h"
#include "fio/fio.h"
#include "gen/gen.h"
#include "msg/msg.h"
#include "thr/thr.h"

#include <pwd.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace {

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
    thr_stop_child(worker, 3000);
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
        append_signal_safe(out, "Run folder: ");
        append_signal_safe(out, g_view.folder);
        append_signal_safe(out, "\n");
    }
    append_signal_safe(out, summary);
    append_signal_safe(out, "\n");
    [[maybe_unused]] const ssize_t printed = ::write(1, line, static_cast<size_t>(out - line));
    static const char k_interrupted[] = "khbench: interrupted\n";
    [[maybe_unused]] const ssize_t told = ::write(2, k_interrupted, sizeof(k_interrupted) - 1);
    run_record_interrupted(summary, RUN_INTERRUPTED);
}

// With --repeat, every round's outcome of a test is its own testcase, named with
// " [round K]" (from 1). A run of one round keeps the plain names.
void name_round(TEST_OUTCOME& outcome, unsigned round, unsigned rounds) {
    outcome.round = rounds == 1 ? 0 : round + 1;
}

// The outcome of a planned test before it has one.
TEST_OUTCOME test_outcome(const PLAN_ENTRY& entry) {
    TEST_OUTCOME outcome;
    outcome.command = entry.command;
    outcome.fields = entry.fields;
    outcome.line_number = entry.line;
    return outcome;
}

// The outcome of a test the run has not reached.
TEST_OUTCOME not_run_outcome(const PLAN_ENTRY& entry) {
    TEST_OUTCOME outcome = test_outcome(entry);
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
        : m_plan(plan), m_start(std::chrono::steady_clock::now()) {
        for (const std::string& path : junits) {
            m_files.push_back(REPORT_FILE{path, true, 0, false, ""});
        }
        for (const std::string& path : htmls) {
            m_files.push_back(REPORT_FILE{path, false, 0, false, ""});
        }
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
        return outcomes;
    }
    // Rewrites the reports and the interrupt hook's counts (the tests done are the first
    // `done.size()` outcomes).
    void save(const std::vector<TEST_OUTCOME>& done, size_t next) { write(all(done, next), done.size()); }
    // Starts the run folder's record of outcomes (outcome_record.h); false after printing why not.
    bool open_record(const std::string& path) {
        std::string error;
        if (!m_record.open(path, error)) {
            print_error(error);
            return false;
        }
        return true;
    }
    // Appends a test's outcome to the record as it ends, numbered from 1. A record the disk
    // no longer takes says why once and is named by behind().
    void record(const TEST_OUTCOME& outcome) {
        ++m_ended;
        std::string error;
        if (m_record.append(outcome, m_ended, error)) {
            ++m_recorded;
            m_record_problem.clear();
            return;
        }
        if (m_record_problem.empty()) {
            print_error(error);
        }
        m_record_problem = error;
    }
    // Writes these outcomes as the reports, the first `final_count` of them final verdicts.
    // Each file is written on its own: one that cannot be written (a full or read-only disk)
    // keeps its last whole version, says why once and is named by behind() until it is
    // written again.
    void write(std::vector<TEST_OUTCOME> outcomes, size_t final_count) {
        {
            THR_HOLD_INTERRUPTS held; // the hook reads the counts whole
            g_view.counts = count_verdicts(outcomes);
            g_view.armed = 1;
        }
        m_total = outcomes.size();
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
        for (REPORT_FILE& file : m_files) {
            std::string error;
            if (write_report_file(file.path, file.junit ? xml : page, file.what(), error)) {
                file.holds = final_count;
                file.written = true;
                file.problem.clear();
            } else {
                if (file.problem.empty()) {
                    print_error(error);
                }
                file.problem = error;
            }
        }
    }
    // The reports that do not hold the run's last state, one text each: "PATH: the JUnit
    // report is behind: it holds 8 of 11 tests (No space left on device)".
    std::vector<std::string> behind() const {
        std::vector<std::string> texts;
        if (m_recorded < m_ended) {
            const size_t open = m_record_problem.rfind(" (");
            texts.push_back(m_record.path() + ": the record of outcomes is behind: it holds " +
                            std::to_string(m_recorded) + " of the " + std::to_string(m_ended) +
                            " tests that ended" +
                            (open == std::string::npos ? "" : m_record_problem.substr(open)));
        }
        for (const REPORT_FILE& file : m_files) {
            if (file.problem.empty()) {
                continue;
            }
            const size_t open = file.problem.rfind(" (");
            const std::string reason = open == std::string::npos ? "" : file.problem.substr(open);
            texts.push_back(file.path + ": the " + file.what() +
                            (file.written ? " is behind: it holds " + std::to_string(file.holds) + " of " +
                                                std::to_string(m_total) + " tests"
                                          : " was never written: it holds none of this run's tests") +
                            reason);
        }
        return texts;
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
    // One file the reports are written to.
    struct REPORT_FILE {
        std::string path;     // where
        bool junit;           // the JUnit report (else the HTML page)
        size_t holds = 0;     // final verdicts in the version on disk
        bool written = false; // a version of this run is on disk
        std::string problem;  // why the last write failed ("" when it did not)
        const char* what() const { return junit ? "JUnit report" : "HTML report"; }
    };

    std::vector<std::string> m_attachments;        // attached to every testcase
    std::vector<REPORT_FILE> m_files;              // the files of both reports
    OUTCOME_RECORD m_record;                       // the run folder's record of outcomes
    size_t m_ended = 0;                            // tests that ended (the record's numbers)
    size_t m_recorded = 0;                         // of them, in the record
    std::string m_record_problem;                  // why the last append failed ("" when it did not)
    size_t m_total = 0;                            // outcomes of the last write
    JUNIT_SUITE m_header;                          // the report's name, timestamp, host and properties
    const TEST_PLAN& m_plan;                       // the tests in bench order and their lines
    std::chrono::steady_clock::time_point m_start; // start of the run
    unsigned m_rounds = 1;                         // rounds of the plan (0: until a test fails)
};

// In the worker: runs the test and encodes what it did.
std::string work(PGMD_KH_MANAGER& manager, PGMD_KH_TEST_RUN run, const PLAN_ENTRY& entry,
                 const PROGRESS& progress) {
    WORKER_RESULT result;
    try {
        result.kind =
            manager.execute_next_test(run, entry.planner_line(), false, result.results) ? "ran" : "blank";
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
    result.unwritten = progress.unwritten_files();
    result.warnings = progress.bench_warnings();
    result.timeouts = thr_take_timeouts();
    result.tools = progress.output().tool_lines();
    result.reason = progress.output().reason();
    if (result.kind == "internal") {
        // All that is left of the test's messages: what was posted, then what the tools printed.
        result.posted.insert(result.posted.end(), result.tools.begin(), result.tools.end());
    }
    return encode_worker_result(result);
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

RUN_STATUS print_dry_run(const TEST_PLAN& plan) {
    std::string out = "Tests in bench order:\n";
    for (const PLAN_ENTRY& entry : plan.ordered) {
        out += marked_plan_line(entry) + "\n";
    }
    out += "\nFiles to generate:\n";
    for (const std::string& line : plan.process) {
        out += line + "\n";
    }
    print_text(out);
    return RUN_OK;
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

// A test that ended on the run's own account (a file of the run that a full or read-only
// disk did not take): " - Fail", an internal error whose report (`report`, which starts with
// "internal error: ") names the file and the reason, first among its messages.
void make_own_error(TEST_OUTCOME& outcome, const std::string& report) {
    outcome.reason = report;
    outcome.messages.insert(outcome.messages.begin(), outcome.reason);
    outcome.verdict = TEST_VERDICT::INTERNAL_ERROR;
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
    outcome.bench_warnings = result.warnings;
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
    if (!result.unwritten.empty()) {
        // The bench trouble that followed (a power switch whose script was never written) is
        // the run's own: the file and the system's reason decide.
        make_own_error(outcome, k_internal_error_prefix +
                                    std::string("the test's files could not be written: ") +
                                    result.unwritten.front());
    } else if (const std::string cause = bench_cause(result.timeouts, result.faults); !cause.empty()) {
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
        print_error(internal_error_text(report));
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
    // A generation that failed for want of disk is the run's own trouble, not the bench's: a
    // file the library could not write, or a work folder that no longer takes a file, makes
    // every failed process's cause an internal error that names it.
    const bool any_failed =
        std::any_of(causes.begin(), causes.end(), [](const auto& c) { return !c.empty(); });
    std::string own;
    if (!progress.unwritten_files().empty()) {
        own = progress.unwritten_files().front();
    } else if (any_failed || (!generated && !internal_error)) {
        if (const int error = fio_folder_write_error("."); error != 0) {
            own = FIO_FILE_SYSTEM::get_current_directory() + ": the work folder cannot be written (" +
                  std::strerror(error) + ")";
        }
    }
    if (!generated && !internal_error) {
        if (notes.empty()) {
            // The generator never ran: the slot survey before it failed. Its fault says how
            // ("Slot survey failed: the slots could not be switched on (Power control failed -- ...)").
            const std::string fault = bench_cause(thr_take_timeouts(), progress.bench_faults());
            const std::string survey = "Slot survey failed: ";
            std::string why = "the slot survey before the file generation failed";
            if (fault.rfind(survey, 0) == 0) {
                why += ": " + fault.substr(survey.size());
            } else if (!fault.empty()) {
                why += ": " + fault;
            }
            std::fill(causes.begin(), causes.end(), why);
        }
        print_error("generating the programming files failed (see the messages above); tests that need "
                    "them are not run on the bench");
    }
    if (!own.empty()) {
        for (std::string& cause : causes) {
            if (!cause.empty()) {
                cause = k_internal_error_prefix +
                        (cause.find(own) == std::string::npos ? cause + ": " + own : cause);
            }
        }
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
            put_field(out, generate_files(manager, process, progress, failed));
            put_field(out, failed ? "internal" : "");
            return out;
        },
        0, packet, &g_view.worker);
    progress.clear();
    FIELD_READER in(packet);
    std::string failed;
    if (!in.list(causes) || !in.text(failed) || causes.size() != process.size()) {
        print_error(k_internal_error_prefix +
                    std::string("the file generation's worker process ended without a "
                                "result"));
        internal_error = true;
        return std::vector<std::string>(process.size());
    }
    internal_error = internal_error || !failed.empty();
    return causes;
}

// Why a test cannot run for want of its files ("" when they were all made); a cause of the
// run's own (a disk that did not take the files) starts with "internal error: ".
std::string missing_files(const TEST_OUTCOME& outcome, const std::vector<std::string>& process,
                          const std::vector<std::string>& causes) {
    const std::string own = k_internal_error_prefix;
    for (size_t i = 0; i < process.size(); ++i) {
        if (!causes[i].empty() && test_needs_process(outcome.fields, process[i])) {
            const bool is_own = causes[i].rfind(own, 0) == 0;
            return (is_own ? own : "") +
                   "programming files could not be generated: " + causes[i].substr(is_own ? own.size() : 0);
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
RUN_STATUS run_exit_status(const RUN_COUNTS& counts, bool bench_down, bool generation_failed_internally) {
    if (bench_down) {
        return RUN_BENCH;
    }
    if (generation_failed_internally) {
        return RUN_INTERNAL; // no test carries it
    }
    if (counts.failed + counts.bench_errors + counts.internal_errors + counts.not_run > 0) {
        return RUN_FAILED;
    }
    return counts.passed == 0 ? RUN_NOTHING : RUN_OK;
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
        const std::vector<PLAN_ENTRY>& ordered = m_plan.ordered;
        for (unsigned round = 0; !m_stopped && (m_control.rounds == 0 || round < m_control.rounds); ++round) {
            for (size_t i = 0; i < ordered.size() && !m_stopped; ++i) {
                const size_t position = round * ordered.size() + i;
                TEST_OUTCOME outcome = test_outcome(ordered[i]);
                const std::string missing = missing_files(outcome, m_plan.process, causes);
                if (is_absent(outcome)) {
                    outcome.verdict = TEST_VERDICT::SKIPPED;
                    outcome.reason = "DUT not on this bench";
                    outcome.messages = {"Skipped: " + outcome.reason};
                } else if (!missing.empty()) {
                    outcome.result_line = fail_line(m_state.sequence, outcome.command);
                    if (missing.rfind(k_internal_error_prefix, 0) == 0) {
                        make_own_error(outcome, missing);
                    } else {
                        make_bench_error(outcome, missing);
                    }
                    account_unreported(m_manager, outcome, m_state);
                } else if (!run_with_retries(position, ordered[i], outcome)) {
                    m_next = position + 1;
                    continue; // a line without fields: no result, no number
                }
                blame_a_stopped_lab(outcome);
                name_round(outcome, round, m_control.rounds);
                // A test printed is a test in the record and the report: an interrupt waits until
                // all are done, and the record comes first, so that even SIGKILL leaves every
                // test that printed its RESULT line in it.
                THR_HOLD_INTERRUPTS held;
                m_report.record(outcome);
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
    bool run_with_retries(size_t position, const PLAN_ENTRY& entry, TEST_OUTCOME& outcome) {
        const DWORD number = m_state.sequence;
        if (!run_test(position, entry, outcome)) {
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
            if (!run_test(position, entry, again)) {
                break;
            }
            outcome = std::move(again);
        }
        outcome.attempts = std::move(attempts);
        return true;
    }

    // Runs the test at `position` (counted over the rounds) in a worker; false for a line
    // without fields.
    bool run_test(size_t position, const PLAN_ENTRY& entry, TEST_OUTCOME& outcome) {
        m_progress.set_test("test " + std::to_string(position + 1) + " of " +
                                std::to_string(m_report.planned(position)) + ": " + outcome.command,
                            true);
        const auto start = std::chrono::steady_clock::now();
        WORKER_RESULT result;
        std::string packet;
        const PGMD_KH_TEST_RUN state = m_state;
        WORKER_END end = run_in_worker([&] { return work(m_manager, state, entry, m_progress); },
                                       m_test_timeout_s, packet, &g_view.worker);
        if (end == WORKER_END::FINISHED && !decode_worker_result(packet, result)) {
            end = WORKER_END::LOST;
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m_progress.clear();
        if (end == WORKER_END::TIMED_OUT) {
            outcome.result_line = fail_line(m_state.sequence, outcome.command);
            account_unreported(m_manager, outcome, m_state);
            switch_bench_off(outcome);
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
            outcome.bench_warnings = result.warnings;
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

    // After a stopped test: the bench is left switched off; when that fails, the stopped test
    // carries a bench warning naming the slots that may still be powered.
    void switch_bench_off(TEST_OUTCOME& outcome) {
        try {
            if (!m_manager.power_all_slots(false)) {
                outcome.bench_warnings.push_back(PGMD_KH_MANAGER::still_powered_warning(
                    nullptr, nullptr, "the stopped test", m_manager.get_power_failure()));
            }
        } catch (const PLATFORM_INTERNAL_ERROR& report) {
            print_error(internal_error_text(report));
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
            print_error("bench down: " + std::to_string(m_errors_in_a_row) + " bench errors in a row" +
                        not_run);
            return;
        }
        if (!is_failure(outcome.verdict)) {
            return;
        }
        ++m_failures;
        if (m_control.maxfail > 0 && m_failures >= m_control.maxfail && left > 0) {
            m_stopped = true;
            print_error("stopped after " + std::to_string(m_failures) + " failed test" +
                        (m_failures == 1 ? "" : "s") + " (" + m_control.maxfail_option + ")" + not_run);
        } else if (m_control.rounds == 0) {
            m_stopped = true;
            print_error("--repeat until-fail: a test failed in round " + std::to_string(round + 1) +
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
std::vector<TEST_OUTCOME> unopened_outcomes(const RUN_REPORT& report, bool busy, const std::string& cause) {
    std::vector<TEST_OUTCOME> outcomes = report.all({}, 0);
    if (busy) {
        return outcomes;
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        TEST_OUTCOME& outcome = outcomes[i];
        outcome.result_line = fail_line(i, outcome.command);
        outcome.messages.clear();
        make_bench_error(outcome, cause);
    }
    return outcomes;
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
                print_error(internal_error_text(report));
            }
            std::string out;
            put_field(out,
                      surveyed ? std::vector<std::string>(texts, texts + 4) : std::vector<std::string>{});
            return out;
        },
        count_setting("test_timeout_s", 7200), packet, &g_view.worker);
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

// "20261213T195401-3f9a1c2b": when the run started and eight random hexadecimal digits,
// unique enough to tell the runs of a lab apart in reports and the results history.
std::string new_run_id() {
    char random[8] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(random, sizeof(random));
    std::string id = gen_time_text(std::time(nullptr), "%Y%m%dT%H%M%S") + "-";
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

} // namespace

RUN_STATUS run_tests(const RUN_SETTINGS& args) {
    RUN_CONTROL control;
    control.maxfail = args.maxfail;
    control.maxfail_option = args.maxfail_option;
    control.retries = args.retries;
    control.rounds = args.rounds;
    control.verbose = args.verbose;
    TEST_PLAN plan;
    // Files are made only for the tests the bench can run: a refused combination needs none, and
    // generation surveys (powers) the bench.
    if (const RUN_STATUS read = read_and_plan(args.list, "run", plan, true, args.selection); read != RUN_OK) {
        return read;
    }
    if (args.dry_run) {
        return print_dry_run(plan);
    }
    // The bench is worked out before anything is written: a bench the settings get wrong starts nothing.
    BENCH_CHOICE choice;
    if (const RUN_STATUS selected = select_bench(args.bench, choice); selected != RUN_OK) {
        return selected;
    }
    // Paths given on the command line stay relative to where khbench was started.
    const auto absolute = [](const std::string& path) {
        return path.empty() || path == "-" ? path : std::filesystem::absolute(path).string();
    };
    const std::string list = absolute(args.list);
    const std::string junit = absolute(args.junit);
    const std::string html = absolute(args.html);
    const std::string run_dir = absolute(args.run_dir);
    BENCH_OPTIONS bench = args.bench;
    if (const RUN_STATUS prepared = prepare_work_folder(bench, args.work_dir); prepared != RUN_OK) {
        return prepared;
    }
    RUN_RECORD record;
    const std::string list_text = run_record_list(list, plan);
    if (!record.open(run_dir) || !record.start(run_record_header(list)) ||
        !record.write("list.txt", list_text) || !record.write("plan.txt", plan_text(plan))) {
        return RUN_USAGE;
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
    RUN_REPORT report(junits, htmls, args.list, plan);
    if (!report.open_record(record.path("outcomes.jsonl"))) {
        record.finish("", RUN_USAGE);
        return RUN_USAGE;
    }
    report.set_rounds(control.rounds);
    report.set_property("run_id", new_run_id());
    report.set_property("user", user_name());
    if (!args.selection.shard.empty()) {
        report.set_property("shard", args.selection.shard);
    }
    report.set_property("list_name", args.list == "-" ? "standard input"
                                                      : std::filesystem::path(args.list).filename().string());
    report.set_property("list_digest", "sha256:" + gen_sha256_hex(list_text));
    report.set_property("simulated", choice.simulated ? "true" : "false");
    g_view.simulated = choice.simulated ? 1 : 0;
    // From here on the report on disk lists every test, those not reached as not run.
    // A report file that cannot be written at the start (a folder that does not take it) stops
    // the run before the bench is touched, as a run folder that cannot be used does.
    report.save({}, 0);
    if (!report.behind().empty()) {
        record.finish("", RUN_USAGE);
        return RUN_USAGE;
    }
    thr_add_interrupt_hook(on_interrupt);
    struct HOOK_GUARD {
        ~HOOK_GUARD() { thr_remove_interrupt_hook(on_interrupt); }
    } hook_guard;
    // Every way out of the run ends with its outcomes saved with the exit status, the tests
    // that did not pass, the run folder and the summary line last, and run.txt's footer.
    // A report left behind by a full or read-only disk makes a run that was otherwise fine a
    // failed one: its results are not all where they should be. Every file behind is named
    // before the closing text.
    const auto finish = [&](const std::vector<TEST_OUTCOME>& outcomes, RUN_STATUS status) {
        const std::string summary =
            summary_line(count_verdicts(outcomes), report.seconds(), choice.simulated);
        report.set_property("exit_status", std::to_string(status));
        report.write(outcomes, outcomes.size());
        if (status == RUN_OK && !report.behind().empty()) {
            status = RUN_FAILED;
            report.set_property("exit_status", std::to_string(status));
            report.write(outcomes, outcomes.size());
        }
        record.finish(summary, status);
        for (const std::string& behind : report.behind()) {
            print_error(behind);
        }
        if (const std::string cut = record.log_cut(); !cut.empty()) {
            print_error(cut);
        }
        std::fflush(stderr);
        print_text(closing_text(outcomes, folder, summary));
        return status;
    };

    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const RUN_STATUS opened = open_bench(bench, session, manager);
    record.write("settings.txt", site_settings_listing());
    if (opened != RUN_OK) {
        const std::string cause = opened == RUN_BENCH
                                      ? "the JTAG server at " + session.address() + " could not be reached"
                                      : "the bench could not be opened (see the messages above)";
        return finish(unopened_outcomes(report, session.busy, cause), opened);
    }
    report.set_property("bench", describe_bench(bench, session));
    record.write("bench.txt", run_record_bench(bench, session));
    control.kept_lab = session.lab.kept_folder();
    PROGRESS progress(args.verbose);
    if (args.check_bench || args.present_only) {
        std::vector<std::string> slots;
        if (!survey_in_worker(*manager, progress, slots)) {
            print_error("the slots could not be surveyed (see the messages above); no test was run");
            return finish(report.all({}, 0), RUN_BENCH);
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
            print_error(absent_text(absent, slots));
            return finish(report.all({}, 0), RUN_BENCH);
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
        std::vector<std::string> commands;
        for (const PLAN_ENTRY& entry : plan.ordered) {
            commands.push_back(entry.command);
        }
        print_text(repeat_table(outcomes, commands, static_cast<unsigned>((run.next() + size - 1) / size)));
    }
    report.attach(session.stop_recording()); // complete before they are attached
    const RUN_STATUS status = run_exit_status(counts, run.bench_down(), internal_error);
    // The slots as the run left them, when it used the bench (a list of refused tests never did).
    if (!plan.process.empty() || counts.passed + counts.failed + counts.bench_errors > 0) {
        std::string survey;
        run_in_worker([&] { return run_record_survey(*manager); }, count_setting("test_timeout_s", 7200),
                      survey, &g_view.worker);
        record.append("bench.txt",
                      survey.empty() ? "slot survey: the survey's worker ended without a result\n" : survey);
    }
    return finish(outcomes, status);
}
