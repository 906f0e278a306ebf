// khbench run: the main job. Plans a test list, generates the programming files
// the plan needs, runs every test on the bench, prints the RESULT lines with
// their messages and a one-line summary, and optionally writes a JUnit report.
//
// Tests run one at a time through execute_test so that progress and a time per
// test can be shown; the flash content of the previous test is reused on the
// same terms execute_test uses inside one call (a passive test on the same DUT
// and memory as the test before it), counting only a previous test that passed,
// and the RESULT lines are numbered across the whole run.
#include "bench_command.h"
#include "junit_report.h"
#include "test_list.h"

#include "pgmd_common.h"

#include "msg/msg.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

struct RUN_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string path;     // test list
    std::string junit;    // --junit FILE ("" = none)
    std::string work_dir; // --work-dir: where the programming files are generated
    bool dry_run = false; // --dry-run
};

constexpr DWORD k_first_active_scheme = 4; // scheme rows 4 and 5 are the active schemes

std::string command_part(const std::string& line) {
    const size_t comment = line.find(" !");
    return comment == std::string::npos ? line : line.substr(0, comment);
}

bool is_bench_error(const std::vector<std::string>& messages) {
    static const char* const k_bench_texts[] = {"failed JTAG Chain Setup", "Can't access JTAG chain",
                                                "tpc hardware on", "is using the target device"};
    for (const std::string& message : messages) {
        for (const char* text : k_bench_texts) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Progress on standard error when it is a terminal: "test i of n" and the
// current phase (the last message posted). It also prints the posted messages
// in place of the standard-error printer, holding back the per-test summaries
// that execute_test posts: each test runs in its own call, so their numbers
// would all be 0; the run posts them renumbered at the end.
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
        draw();
    }
    void hold_summaries(bool hold) { m_hold = hold; }
    void clear() {
        if (m_enabled) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        m_test.clear();
    }

private:
    void on_message(const MSG_BASE& message) {
        const uint32_t id = message.get_id();
        if (m_hold && (id == k_pass_summary_id || id == k_fail_summary_id)) {
            return;
        }
        const std::string text = message.get_msg_text();
        if (m_enabled) {
            std::fputs("\r\033[K", stderr);
        }
        std::fprintf(stderr, "%s[%u]: %s\n", msg_severity_word(message.get_severity()), id, text.c_str());
        m_phase = text;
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

    static constexpr uint32_t k_pass_summary_id = 10921; // PGMD_COMMON_TEST_SUMMARY
    static constexpr uint32_t k_fail_summary_id = 10923; // PGMD_COMMON_FAILED_TEST_SUMMARY
    bool m_enabled;                                      // standard error is a terminal
    int m_sink = 0;                                      // message sink handle
    bool m_hold = false;                                 // summaries posted by execute_test are held back
    std::string m_test;                                  // "test i of n: ..."
    std::string m_phase;                                 // last message text
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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

// Runs the ordered tests one by one; fills `outcomes`.
void run_tests(PGMD_KH_MANAGER& manager, const std::vector<std::string>& ordered, PROGRESS& progress,
               std::vector<TEST_OUTCOME>& outcomes) {
    progress.hold_summaries(true);
    DWORD previous_dut = 0xFFFFFFFF;
    DWORD previous_memory = 0xFFFFFFFF;
    bool previous_passed = false;
    for (size_t i = 0; i < ordered.size(); ++i) {
        TEST_OUTCOME outcome;
        outcome.command = command_part(ordered[i]);
        check_test_command(outcome.command, outcome.fields);
        DWORD dut = 0xFFFFFFFF, scheme = 0xFFFFFFFF, memory = 0xFFFFFFFF;
        if (outcome.fields.size() >= 5) {
            manager.get_database_index(PGMD_KH_DUT_INDEX, outcome.fields[0], dut);
            manager.get_database_index(PGMD_KH_SCHEME_INDEX, outcome.fields[1], scheme);
            manager.get_database_index(PGMD_KH_FLASH_INDEX, outcome.fields[3], memory);
        }
        const bool passive = scheme < k_first_active_scheme;
        const bool reuse = passive && previous_passed && dut == previous_dut && memory == previous_memory;
        progress.set_test("test " + std::to_string(i + 1) + " of " + std::to_string(ordered.size()) + ": " +
                          outcome.command);
        std::string line = ordered[i];
        const auto start = std::chrono::steady_clock::now();
        const std::vector<std::string> results = manager.execute_test(1, &line, reuse);
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        progress.clear();
        if (results.empty()) {
            continue; // a line without fields: no result, no sequence number
        }
        const std::string& result = results.front();
        const size_t arrow = result.find(" ==> ");
        outcome.result_line = "RESULT " + std::to_string(outcomes.size()) +
                              (arrow == std::string::npos ? " ==> " + result : result.substr(arrow));
        outcome.messages.assign(results.begin() + 1, results.end());
        outcome.passed = ends_with(result, " - Pass");
        outcome.bench_error = !outcome.passed && is_bench_error(outcome.messages);
        std::string text = outcome.result_line + "\n";
        for (const std::string& message : outcome.messages) {
            text += message + "\n";
        }
        print_text(text);
        previous_dut = dut;
        previous_memory = memory;
        previous_passed = outcome.passed;
        outcomes.push_back(std::move(outcome));
    }
    progress.hold_summaries(false);
}

int run_run(const RUN_ARGUMENTS& args) {
    TEST_PLAN plan;
    if (const int read = read_and_plan(args.path, "run", plan); read != KHBENCH_EXIT_OK) {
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
                outcome.bench_error = true;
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
    if (!process.empty()) {
        progress.set_test("generating " + std::to_string(process.size()) + " programming files");
        const bool generated = manager->generate_raw_file(static_cast<DWORD>(process.size()), process.data());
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
    size_t passed = 0;
    for (const TEST_OUTCOME& outcome : outcomes) {
        passed += outcome.passed;
    }
    char summary[128];
    std::snprintf(summary, sizeof(summary), "%zu passed, %zu failed in %.1f s\n", passed,
                  outcomes.size() - passed, seconds);
    print_text(summary);
    if (!junit.empty() && !write_junit_report(junit, args.path, outcomes, seconds, error)) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    return passed == outcomes.size() && !outcomes.empty() ? KHBENCH_EXIT_OK : KHBENCH_EXIT_FAILED;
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
    add_bench_options(cmd, args->bench);
    cmd->footer(
        std::string(
            "Orders the tests (as 'khbench plan' prints them), generates the programming files\n"
            "the plan needs in the work folder, runs every test and prints for each\n"
            "\n"
            "  RESULT N ==> CMD ... - Pass   (or - Fail)\n"
            "\n"
            "followed by its messages, then a summary 'N passed, M failed in T s'. A passive\n"
            "test on the same DUT and memory as the passing test before it reuses the flash.\n"
            "On a terminal, standard error shows which test of how many is running.\n"
            "\n"
            "--junit writes one testcase per test with its messages as output and the DUT,\n"
            "scheme, VCCPGM, memory and clock as properties; a test that failed because the\n"
            "bench could not be reached is an <error>, one whose DUT did not configure a <failure>.\n\n") +
        k_bench_help +
        "\n\nExit status: 0 every test passed, 1 a test failed, 2 interrupted, 4 invalid test\n"
        "list (with file and line), 5 no test in the list.\n\n"
        "Example: khbench run examples/regression.txt --junit results.xml");
    cmd->callback([&exit_code, args] { exit_code = run_run(*args); });
});

} // namespace
