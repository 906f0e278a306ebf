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
#include "bench_command.h"
#include "junit_report.h"
#include "test_list.h"

#include "pgmd_common.h"

#include "msg/msg.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

struct RUN_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string path;        // test list
    std::string junit;       // --junit FILE ("" = none)
    std::string work_dir;    // --work-dir: where the programming files are generated
    bool dry_run = false;    // --dry-run
    bool regenerate = false; // --regenerate: rebuild every file, reuse none
};

constexpr DWORD k_first_active_scheme = 4; // scheme rows 4 and 5 are the active schemes

std::string command_part(const std::string& line) {
    const size_t comment = line.find(" !");
    return comment == std::string::npos ? line : line.substr(0, comment);
}

// The first message that says the bench, not the DUT, failed ("" when none does).
std::string bench_error_text(const std::vector<std::string>& messages) {
    static const char* const k_bench_texts[] = {"failed JTAG Chain Setup", "Can't access JTAG chain",
                                                "tpc hardware on", "is using the target device"};
    for (const std::string& message : messages) {
        for (const char* text : k_bench_texts) {
            if (message.find(text) != std::string::npos) {
                return message;
            }
        }
    }
    return "";
}

void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Progress on standard error when it is a terminal: "test i of n" and the
// current phase (the last message posted). It also prints the posted messages
// in place of the standard-error printer and keeps the texts posted while a test
// runs, which are all that is left of its messages when an internal error ends it.
class PROGRESS {
public:
    PROGRESS() : m_enabled(::isatty(2) == 1) {
        msg_set_stderr_output(false);
        m_sink = msg_add_sink([this](const MSG_BASE& message) { on_message(message); });
    }
    ~PROGRESS() {
        clear();
        msg_remove_sink(m_sink);
        msg_set_stderr_output(true);
    }
    PROGRESS(const PROGRESS&) = delete;
    PROGRESS& operator=(const PROGRESS&) = delete;

    void set_test(const std::string& text) {
        m_test = text;
        m_phase.clear();
        m_posted.clear();
        m_reports.clear();
        draw();
    }
    void clear() {
        if (m_enabled) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        m_test.clear();
    }
    // Texts posted since the last set_test.
    const std::vector<std::string>& posted() const { return m_posted; }
    // Reports of the bench posted since the last set_test (they belong to the running test).
    const std::vector<std::string>& bench_reports() const { return m_reports; }

private:
    void on_message(const MSG_BASE& message) {
        const std::string text = message.get_msg_text();
        if (m_enabled) {
            std::fputs("\r\033[K", stderr);
        }
        std::fprintf(stderr, "%s[%u]: %s\n", msg_severity_word(message.get_severity()), message.get_id(),
                     text.c_str());
        m_phase = text;
        m_posted.push_back(text);
        if (message.get_id() == PGMD_COMMON_BENCH_REPORT_ID) {
            m_reports.push_back(text);
        }
        draw();
    }
    void draw() {
        if (m_enabled && !m_test.empty()) {
            std::string line = m_test + (m_phase.empty() ? "" : " | " + m_phase);
            winsize size{};
            const size_t width = ::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
            if (line.size() > width) {
                line.resize(width);
            }
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        }
        std::fflush(stderr);
    }

    bool m_enabled;                     // standard error is a terminal
    int m_sink = 0;                     // message sink handle
    std::string m_test;                 // "test i of n: ..."
    std::string m_phase;                // last message text
    std::vector<std::string> m_posted;  // texts posted since the last set_test
    std::vector<std::string> m_reports; // bench reports among them
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct RUN_COUNTS {
    size_t passed = 0;          // tests whose DUT passed
    size_t failed = 0;          // tests that failed or erred
    size_t skipped = 0;         // tests the bench refused
    size_t internal_errors = 0; // tests an internal error ended
};

RUN_COUNTS count_verdicts(const std::vector<TEST_OUTCOME>& outcomes) {
    RUN_COUNTS counts;
    for (const TEST_OUTCOME& outcome : outcomes) {
        counts.passed += outcome.verdict == TEST_VERDICT::PASSED;
        counts.skipped += outcome.verdict == TEST_VERDICT::SKIPPED;
        counts.failed += outcome.verdict == TEST_VERDICT::FAILED || outcome.verdict == TEST_VERDICT::ERROR;
        counts.internal_errors += outcome.reason.rfind(k_internal_error_prefix, 0) == 0;
    }
    return counts;
}

std::string summary_line(const RUN_COUNTS& counts, double seconds) {
    char summary[160];
    std::snprintf(summary, sizeof(summary), "%zu passed, %zu failed, %zu skipped in %.1f s\n", counts.passed,
                  counts.failed, counts.skipped, seconds);
    return summary;
}

// 3 after an internal error, 1 when a test failed, 5 when the bench refused every test
// (a list broken by a typo must not look green), else 0.
int run_exit_status(const RUN_COUNTS& counts, bool internal_error) {
    if (internal_error) {
        return KHBENCH_EXIT_INTERNAL;
    }
    if (counts.failed > 0) {
        return KHBENCH_EXIT_FAILED;
    }
    return counts.passed == 0 ? KHBENCH_EXIT_NOTHING : KHBENCH_EXIT_OK;
}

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

void print_outcome(const TEST_OUTCOME& outcome) {
    std::string text = outcome.result_line + "\n";
    for (const std::string& message : outcome.messages) {
        text += message + "\n";
    }
    print_text(text);
}

int print_dry_run(const std::vector<std::string>& ordered, const std::vector<std::string>& process) {
    std::string out = "Tests in bench order:\n";
    for (const std::string& line : ordered) {
        out += line + "\n";
    }
    out += "\nFiles to generate:\n";
    for (const std::string& line : process) {
        out += line + "\n";
    }
    print_text(out);
    return KHBENCH_EXIT_OK;
}

// The outcome of a test that an internal error ended: " - Fail", an error with the
// report, and what the test posted before it.
TEST_OUTCOME internal_error_outcome(TEST_OUTCOME outcome, size_t number,
                                    const std::vector<std::string>& posted,
                                    const PLATFORM_INTERNAL_ERROR& error) {
    outcome.result_line = "RESULT " + std::to_string(number) + " ==> " + outcome.command + " - Fail";
    outcome.reason = internal_error_text(error);
    outcome.messages = posted;
    outcome.messages.push_back(outcome.reason);
    outcome.verdict = TEST_VERDICT::ERROR;
    return outcome;
}

// Classifies a test that ran to its end from its result line and the run's refusal.
void classify(TEST_OUTCOME& outcome, const std::string& refusal) {
    if (ends_with(outcome.result_line, " - Pass")) {
        outcome.verdict = refusal.empty() ? TEST_VERDICT::PASSED : TEST_VERDICT::SKIPPED;
        if (!refusal.empty()) {
            outcome.reason = refusal;
            outcome.messages.insert(outcome.messages.begin(), "Skipped: " + refusal);
        }
        return;
    }
    outcome.reason = bench_error_text(outcome.messages);
    outcome.verdict = outcome.reason.empty() ? TEST_VERDICT::FAILED : TEST_VERDICT::ERROR;
}

// Runs the ordered tests one by one; fills `outcomes`. A test that an internal error
// ends is reported as an error and the next test runs.
void run_tests(PGMD_KH_MANAGER& manager, const std::vector<std::string>& ordered, PROGRESS& progress,
               std::vector<TEST_OUTCOME>& outcomes) {
    PGMD_KH_TEST_RUN run;
    for (size_t i = 0; i < ordered.size(); ++i) {
        TEST_OUTCOME outcome;
        outcome.command = command_part(ordered[i]);
        check_test_command(outcome.command, outcome.fields);
        progress.set_test("test " + std::to_string(i + 1) + " of " + std::to_string(ordered.size()) + ": " +
                          outcome.command);
        std::vector<std::string> results;
        const auto start = std::chrono::steady_clock::now();
        bool ran = false;
        try {
            ran = manager.execute_next_test(run, ordered[i], false, results);
        } catch (const PLATFORM_INTERNAL_ERROR& error) {
            outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            progress.clear();
            outcome = internal_error_outcome(std::move(outcome), outcomes.size(), progress.posted(), error);
            print_outcome(outcome);
            outcomes.push_back(std::move(outcome));
            continue;
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.clear();
        if (!ran) {
            continue; // a line without fields: no result, no sequence number
        }
        const std::string& result = results.front();
        const size_t arrow = result.find(" ==> ");
        outcome.result_line = "RESULT " + std::to_string(outcomes.size()) +
                              (arrow == std::string::npos ? " ==> " + result : result.substr(arrow));
        outcome.messages.assign(results.begin() + 1, results.end());
        // Reports the library posts without a message list still belong to the test.
        for (const std::string& report : progress.bench_reports()) {
            if (std::find(outcome.messages.begin(), outcome.messages.end(), report) ==
                outcome.messages.end()) {
                outcome.messages.push_back(report);
            }
        }
        classify(outcome, run.refusal);
        print_outcome(outcome);
        outcomes.push_back(std::move(outcome));
    }
}

int run_run(const RUN_ARGUMENTS& args) {
    TEST_PLAN plan;
    // Files are made only for the tests the bench can run: a refused combination needs none, and
    // generation surveys (powers) the bench.
    if (const int read = read_and_plan(args.path, "run", plan, true); read != KHBENCH_EXIT_OK) {
        return read;
    }
    std::vector<std::string>& process = plan.process;
    const std::vector<std::string>& ordered = plan.ordered;
    std::string error;
    if (args.dry_run) {
        return print_dry_run(ordered, process);
    }
    // Paths given on the command line stay relative to where khbench was started.
    const std::string junit = args.junit.empty() ? "" : std::filesystem::absolute(args.junit).string();
    BENCH_OPTIONS bench = args.bench;
    if (const int prepared = prepare_work_folder(bench, args.work_dir); prepared != KHBENCH_EXIT_OK) {
        return prepared;
    }
    const auto start = std::chrono::steady_clock::now();
    BENCH_SESSION session;
    std::unique_ptr<PGMD_KH_MANAGER> manager;
    const int opened = open_bench(bench, session, manager);
    if (opened != KHBENCH_EXIT_OK) {
        if (!junit.empty()) {
            // Every test is an error: the bench could not be reached.
            std::vector<TEST_OUTCOME> outcomes;
            for (const std::string& line : ordered) {
                TEST_OUTCOME outcome;
                outcome.command = command_part(line);
                check_test_command(outcome.command, outcome.fields);
                outcome.result_line =
                    "RESULT " + std::to_string(outcomes.size()) + " ==> " + outcome.command + " - Fail";
                outcome.messages = {"the bench could not be reached"};
                outcome.reason = outcome.messages.front();
                outcome.verdict = TEST_VERDICT::ERROR;
                outcomes.push_back(std::move(outcome));
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!write_junit_report(junit, args.path, outcomes, seconds, error)) {
                cli_error(error);
            }
        }
        return opened;
    }
    PROGRESS progress;
    bool internal_error = false;
    if (!process.empty()) {
        progress.set_test("generating " + std::to_string(process.size()) + " programming files");
        bool generated = false;
        manager->set_regenerate(args.regenerate);
        try {
            generated = manager->generate_raw_file(static_cast<DWORD>(process.size()), process.data());
        } catch (const PLATFORM_INTERNAL_ERROR& report) {
            cli_error(internal_error_text(report));
            internal_error = true;
        }
        progress.clear();
        if (!generated) {
            cli_error("generating the programming files failed (see the messages above); tests that need "
                      "them will fail");
        }
    }
    std::vector<TEST_OUTCOME> outcomes;
    run_tests(*manager, ordered, progress, outcomes);
    post_summaries(outcomes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const RUN_COUNTS counts = count_verdicts(outcomes);
    print_text(summary_line(counts, seconds));
    const std::vector<std::string> recordings = session.stop_recording(); // complete before they are attached
    if (!junit.empty() && !write_junit_report(junit, args.path, outcomes, seconds, error, recordings)) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    internal_error = internal_error || counts.internal_errors > 0;
    return run_exit_status(counts, internal_error);
}

const COMMAND_REGISTRAR k_run([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("run", "Plan, generate and run a test list on the bench");
    auto args = std::make_shared<RUN_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "test list ('-' reads standard input)")->required();
    cmd->add_option("--junit", args->junit, "also write a JUnit XML report to this file");
    cmd->add_flag("--dry-run", args->dry_run,
                  "print the plan and the files to generate; do not touch the bench");
    cmd->add_option("--work-dir", args->work_dir,
                    "folder for the generated programming files (default: the current folder)");
    cmd->add_flag("--regenerate", args->regenerate,
                  "generate every programming file again, even those an earlier run left");
    add_bench_options(cmd, args->bench);
    cmd->footer(
        std::string("Orders the tests (as 'khbench plan' prints them), generates the programming files\n"
                    "the plan needs in the work folder, runs every test and prints for each\n"
                    "\n"
                    "  RESULT N ==> CMD ... - Pass   (or - Fail)\n"
                    "\n"
                    "followed by its messages, then a summary 'N passed, M failed, K skipped in T s'.\n"
                    "A combination the DUT does not support is refused before the bench is powered: its\n"
                    "RESULT line keeps ' - Pass', its first message says 'Skipped: <reason>' and it counts\n"
                    "as skipped. A passive test on the same DUT and memory as the test before it reuses\n"
                    "the flash when a successful programming left it valid. On a terminal, standard\n"
                    "error shows which test of how many is running.\n"
                    "\n"
                    "--junit writes one testcase per test with its messages as output and the DUT,\n"
                    "scheme, VCCPGM, memory and clock as properties; a DUT that did not configure is a\n"
                    "<failure>, a bench or internal error an <error>, a refused combination <skipped>.\n\n") +
        k_bench_help +
        "\n\nExit status: 0 every test that ran passed, 1 a test failed, 2 interrupted, 3 an\n"
        "internal error ended a test (the others still ran), 4 invalid test list (with file and\n"
        "line), 5 no test in the list or every test refused.\n\n"
        "Example: khbench run examples/regression.txt --junit results.xml");
    cmd->callback([&exit_code, args] { exit_code = run_run(*args); });
});

} // namespace
