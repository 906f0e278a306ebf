// khbench remote-update: one remote-update endurance test on the kestrel chain's
// device. The default variant is the one the test manager runs (NCONFIG pulse
// back to the factory image, JTAG kept open); --variant picks one of the other
// three. The test writes one status line per attempt into its status file in
// the remote-update status folder; the command prints the file at the end.
//
// The engine tells the command of every attempt as it ends (its status lines,
// whether the test goes on, the reason that ended it). The command sorts each
// attempt by the last status line it wrote into one outcome kind (a table:
// succeeded, or one kind per way an update fails), counts the kinds and the
// failed attempts the recovery brought back, and decides the exit status: 1 when
// any attempt failed, although the engine's own result only says whether the
// last attempt left the test able to go on. The counts are printed at the end
// and, from a text kept ready after every attempt, by the interrupt hook on
// Ctrl-C. On a terminal a status line shows the progress (run_view.h). With
// --junit the counts go into a JUnit report, one testcase per outcome kind with
// its attempt numbers and status lines, rewritten while the test runs.
//
// A private simulated lab started for this command runs khsim's remote-update
// scenario (sim/scenarios/remote_update.khs), whose controller boots the
// remote-update factory image, unless --sim names another scenario.
#include "bench_command.h"
#include "junit_report.h"
#include "run_view.h"

#include "cfg/site_settings.h"
#include "khbench_version.h"
#include "line_reader.h"
#include "pgmd_kh_engine.h"
#include "thr/thr.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

struct VARIANT {
    const char* status_file;       // name in the status folder
    bool (PGMD_KH_ENGINE::*run)(); // the engine's loop
    const char* description;       // for --help
};

const std::map<std::string, VARIANT>& variants() {
    static const std::map<std::string, VARIANT> k_variants = {
        {"nconfig-no-jtag",
         {"status_with_pulse_nconfig_no_jtag.txt",
          &PGMD_KH_ENGINE::remote_update_with_nconfig_no_jtag_reclaim,
          "NCONFIG pulse back to the factory image, JTAG kept open (default)"}},
        {"nconfig",
         {"status_with_pulse_nconfig.txt", &PGMD_KH_ENGINE::remote_update_with_nconfig,
          "NCONFIG pulse back to the factory image, JTAG reclaimed after each reconfiguration"}},
        {"powercycle",
         {"status_with_powercycle.txt", &PGMD_KH_ENGINE::remote_update,
          "power cycle back to the factory image"}},
        {"double",
         {"status_without_powercycle.txt", &PGMD_KH_ENGINE::remote_update_without_powercycle,
          "second remote update back to the factory image"}},
    };
    return k_variants;
}

// How an attempt ended, told by the last status line it wrote. The first row whose text the
// line holds gives the kind; an attempt without a line, or whose last line is none of these
// (the test stopped in the middle of it), is of the kind k_stopped.
struct OUTCOME_KIND {
    const char* name;     // testcase name in the JUnit report
    const char* title;    // in the printed counts
    const char* texts[2]; // parts of the last status line that mark it (null: none)
    bool succeeded;       // the attempt's update and way back worked
};
const OUTCOME_KIND k_outcome_kinds[] = {
    {"succeeded",
     "succeeded",
     {"-- Remote update success\n", "Remote update success (Factory reverted)"},
     true},
    {"still factory (POF error)",
     "failed, still in the factory image, POF error",
     {"still detect factory image --> POF error", "still detect Factory --> POF error"},
     false},
    {"still factory",
     "failed, still in the factory image",
     {"still detect factory image --> ", "still detect Factory --> "},
     false},
    {"critical",
     "failed, critical: the update landed in neither image",
     {"Remote update failed, critical"},
     false},
    {"no node after the update",
     "failed, no kestrel node after the update",
     {"aborted, SLD IP not detected", "on App Reconfig, not detected valid SLD"},
     false},
    {"way back stuck in the application",
     "failed on the way back, still in the application image",
     {"on Factory revert, still detect App"},
     false},
    {"way back lost",
     "failed on the way back, neither image",
     {"on Factory revert, critical", "on Factory revert, not detected valid SLD"},
     false},
    {"not factory at the start",
     "failed, the attempt did not start in the factory image",
     {"cant detect Factory as startup"},
     false},
};
const OUTCOME_KIND k_stopped = {"stopped the test", "ended the test", {nullptr, nullptr}, false};

const OUTCOME_KIND& outcome_kind(const PGMD_KH_RU_ATTEMPT& attempt) {
    if (attempt.lines.empty()) {
        return k_stopped;
    }
    const std::string& last = attempt.lines.back();
    for (const OUTCOME_KIND& kind : k_outcome_kinds) {
        for (const char* text : kind.texts) {
            if (text && last.find(text) != std::string::npos) {
                return kind;
            }
        }
    }
    return k_stopped;
}

// "0-4, 7, 9-12"; after `limit` ranges ", ... (N more attempts)".
std::string attempt_ranges(const std::vector<DWORD>& attempts, size_t limit) {
    std::string text;
    size_t ranges = 0;
    for (size_t i = 0; i < attempts.size();) {
        size_t j = i;
        while (j + 1 < attempts.size() && attempts[j + 1] == attempts[j] + 1) {
            ++j;
        }
        if (ranges == limit) {
            return text + ", ... (" + std::to_string(attempts.size() - i) + " more)";
        }
        text += (text.empty() ? "" : ", ") + std::to_string(attempts[i]) +
                (j > i ? "-" + std::to_string(attempts[j]) : "");
        ++ranges;
        i = j + 1;
    }
    return text;
}

// The attempts of one outcome kind.
struct KIND_TALLY {
    std::vector<DWORD> attempts;    // their numbers, in order
    std::vector<std::string> lines; // their status lines, each attempt's led by its number when they lack it
    DWORD recovered = 0;            // failed attempts after which the test went on
    double seconds = 0;             // time the attempts took
};

// The outcomes of a test's attempts so far.
class RU_TALLY {
public:
    explicit RU_TALLY(std::string variant) : m_variant(std::move(variant)) {}

    void add(const PGMD_KH_RU_ATTEMPT& attempt, double seconds) {
        const OUTCOME_KIND& kind = outcome_kind(attempt);
        KIND_TALLY& tally = m_kinds[&kind];
        tally.attempts.push_back(attempt.attempt);
        tally.seconds += seconds;
        const std::string number = "Attempt " + std::to_string(attempt.attempt);
        if (attempt.lines.empty() || attempt.lines.front().rfind(number + " ", 0) != 0) {
            tally.lines.push_back(number + ":");
        }
        for (const std::string& line : attempt.lines) {
            tally.lines.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
        }
        if (!attempt.stop_reason.empty()) {
            tally.lines.push_back("Remote Update failed -- " + attempt.stop_reason);
        }
        ++m_attempts;
        if (!kind.succeeded) {
            ++m_failed;
            if (attempt.can_go_on) {
                ++tally.recovered;
                ++m_recovered;
            }
        }
        m_last_went_on = attempt.can_go_on;
        m_stop_reason = attempt.stop_reason;
        m_last_attempt = attempt.attempt;
    }

    DWORD attempts() const { return m_attempts; }
    DWORD failed() const { return m_failed; }

    // "remote update (V): 5 attempts: 0 succeeded, 5 failed (5 recovered)" and a line per kind.
    std::string counts() const {
        std::string text = "remote update (" + m_variant + "): " + std::to_string(m_attempts) + " attempt" +
                           (m_attempts == 1 ? "" : "s") + ": " + std::to_string(m_attempts - m_failed) +
                           " succeeded, " + std::to_string(m_failed) + " failed";
        if (m_failed > 0) {
            text += " (" + std::to_string(m_recovered) + " recovered)";
        }
        text += "\n";
        for_each_kind([&](const OUTCOME_KIND& kind, const KIND_TALLY& tally) {
            text += "  " + std::string(kind.title) + ": " + std::to_string(tally.attempts.size()) +
                    " (attempts " + attempt_ranges(tally.attempts, 20) + ")\n";
        });
        return text;
    }

    // The last line: what the test came to. `went_on` is the engine's result.
    std::string verdict(bool went_on) const {
        std::string text = "remote update (" + m_variant + "): ";
        if (m_attempts == 0) {
            return text + "failed: the test stopped before its first attempt\n";
        }
        if (m_failed > 0) {
            text += "failed: " + std::to_string(m_failed) + " of " + std::to_string(m_attempts) +
                    " attempts failed; ";
        } else {
            text +=
                std::to_string(m_attempts) + " of " + std::to_string(m_attempts) + " attempts succeeded; ";
        }
        if (went_on && m_last_went_on) {
            return text + "the last attempt left the test able to go on\n";
        }
        return text + "the test stopped at attempt " + std::to_string(m_last_attempt) +
               (m_stop_reason.empty() ? "" : " (" + m_stop_reason + ")") + "\n";
    }

    // One testcase per outcome kind, in the table's order.
    std::vector<TEST_OUTCOME> outcomes() const {
        std::vector<TEST_OUTCOME> list;
        for_each_kind([&](const OUTCOME_KIND& kind, const KIND_TALLY& tally) {
            TEST_OUTCOME outcome;
            outcome.command = kind.name;
            const size_t count = tally.attempts.size();
            outcome.result_line = std::to_string(count) + " attempt" + (count == 1 ? "" : "s") + ": " +
                                  attempt_ranges(tally.attempts, tally.attempts.size());
            outcome.messages = tally.lines;
            outcome.seconds = tally.seconds;
            outcome.verdict = kind.succeeded ? TEST_VERDICT::PASSED : TEST_VERDICT::FAILED;
            if (!kind.succeeded) {
                outcome.reason = std::string(kind.title) + " in " + std::to_string(count) + " attempt" +
                                 (count == 1 ? "" : "s") + " (" + std::to_string(tally.recovered) +
                                 " recovered)";
            }
            list.push_back(std::move(outcome));
        });
        return list;
    }

private:
    template <class F> void for_each_kind(F visit) const {
        for (const OUTCOME_KIND& kind : k_outcome_kinds) {
            if (const auto found = m_kinds.find(&kind); found != m_kinds.end()) {
                visit(kind, found->second);
            }
        }
        if (const auto found = m_kinds.find(&k_stopped); found != m_kinds.end()) {
            visit(k_stopped, found->second);
        }
    }

    std::string m_variant;                             // test variant
    std::map<const OUTCOME_KIND*, KIND_TALLY> m_kinds; // attempts by outcome kind
    DWORD m_attempts = 0;                              // attempts ended
    DWORD m_failed = 0;                                // of them not succeeded
    DWORD m_recovered = 0;                             // failed ones after which the test went on
    bool m_last_went_on = false;                       // the last attempt's result
    std::string m_stop_reason;                         // why the last attempt ended the test
    DWORD m_last_attempt = 0;                          // number of the last attempt
};

// The counts the interrupt hook prints: two buffers, the one in use named by g_interrupt_text,
// so that the hook never reads a text being written.
struct INTERRUPT_TEXT {
    char text[2][4096];                 // counts text, cut to the buffer
    size_t length[2] = {0, 0};          // bytes of each text
    volatile sig_atomic_t current = -1; // the buffer to print (-1: none)
};
INTERRUPT_TEXT g_interrupt_text;

void keep_for_interrupt(const std::string& text) {
    const int next = g_interrupt_text.current == 0 ? 1 : 0;
    const size_t length = std::min(text.size(), sizeof g_interrupt_text.text[next]);
    std::memcpy(g_interrupt_text.text[next], text.data(), length);
    g_interrupt_text.length[next] = length;
    g_interrupt_text.current = next;
}

// Interrupt hook: erases the status line and prints the counts so far.
void on_interrupt() {
    run_view_interrupted();
    const int current = g_interrupt_text.current;
    if (current >= 0) {
        [[maybe_unused]] const ssize_t printed =
            ::write(1, g_interrupt_text.text[current], g_interrupt_text.length[current]);
    }
    static const char k_interrupted[] = "khbench: interrupted\n";
    [[maybe_unused]] const ssize_t told = ::write(2, k_interrupted, sizeof(k_interrupted) - 1);
}

// What standard error shows on a terminal while the test runs: the library's messages and the
// tools' lines above one status line with the progress. Nothing changes elsewhere.
class RU_PROGRESS {
public:
    RU_PROGRESS() {
        if (::isatty(2) != 1) {
            return;
        }
        m_view = std::make_unique<RUN_VIEW>(true);
        msg_set_stderr_output(false);
        m_sink = msg_add_sink([this](const MSG_BASE& message) {
            m_view->message(message.get_severity(), message.get_id(), message.get_msg_text());
        });
        thr_set_output_sink([this](const THR_TOOL_OUTPUT& output) { m_view->tool(output); });
    }
    ~RU_PROGRESS() {
        if (m_view) {
            m_view->end();
            thr_set_output_sink(nullptr);
            msg_remove_sink(m_sink);
            msg_set_stderr_output(true);
        }
    }
    RU_PROGRESS(const RU_PROGRESS&) = delete;
    RU_PROGRESS& operator=(const RU_PROGRESS&) = delete;

    void show(const std::string& label) {
        if (m_view) {
            m_view->begin(label);
        }
    }
    // Erases the status line (before the results go to standard output).
    void end() {
        if (m_view) {
            m_view->end();
        }
    }

private:
    std::unique_ptr<RUN_VIEW> m_view; // the status line, on a terminal only
    int m_sink = 0;                   // message sink handle
};

struct REMOTE_UPDATE_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string variant = "nconfig-no-jtag";
    unsigned attempts = 0;  // 0 = the site setting
    std::string status_dir; // "" = the site setting
    std::string junit;      // --junit FILE ("" = none)
};

void print_status_file(const std::string& path) {
    // Streamed: an endurance test of many attempts writes a long file; only its lines are limited.
    LINE_READER in(path, LINE_STREAM_LIMITS);
    if (!in.is_open()) {
        std::printf("no status file was written (%s)\n", path.c_str());
        return;
    }
    std::printf("status file %s:\n", path.c_str());
    for (std::string_view line; in.next_line(line);) {
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    }
    if (const std::string problem = in.problem(); !problem.empty()) {
        print_error(problem);
    }
}

// The JUnit report of the test: rewritten at most every k_junit_interval while the test runs
// (a run killed hard keeps a recent one) and at its end.
class RU_REPORT {
public:
    RU_REPORT(std::string path, const std::string& variant) : m_path(std::move(path)) {
        m_suite.name = "remote-update " + variant;
        m_suite.timestamp = junit_timestamp_now();
        m_suite.hostname = junit_hostname();
        m_suite.properties = {{"khbench_version", khbench_version_line("khbench")}, {"variant", variant}};
    }
    void add_property(const std::string& name, const std::string& value) {
        m_suite.properties.emplace_back(name, value);
    }
    // False (printed) when the report cannot be written.
    bool write(const RU_TALLY& tally, double seconds, bool now) {
        const auto clock = std::chrono::steady_clock::now();
        if (m_path.empty() || (!now && clock - m_written < k_junit_interval)) {
            return true;
        }
        m_written = clock;
        m_suite.seconds = seconds;
        m_suite.outcomes = tally.outcomes();
        std::string error;
        if (!write_junit_report(m_path, m_suite, error)) {
            print_error(error);
            return false;
        }
        return true;
    }

private:
    static constexpr std::chrono::seconds k_junit_interval{30};
    std::string m_path;                                // the report ("" = none)
    JUNIT_SUITE m_suite;                               // its header and testcases
    std::chrono::steady_clock::time_point m_written{}; // last written
};

int run_remote_update(REMOTE_UPDATE_ARGUMENTS args) {
    const auto variant = variants().find(args.variant);
    if (variant == variants().end()) {
        print_error("unknown variant '" + args.variant +
                    "' (nconfig-no-jtag, nconfig, powercycle or double)");
        return KHBENCH_EXIT_USAGE;
    }
    // A simulated bench is a private lab of the remote-update bench: its controller boots the
    // factory image.
    args.bench.sim_default = khlab::scenario_path("remote_update.khs");
    BENCH_CHOICE choice;
    if (const int selected = exit_status(select_bench(args.bench, choice)); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    if (args.attempts != 0) {
        site_setting_override("remote_update_attempts", std::to_string(args.attempts));
    }
    if (!args.status_dir.empty()) {
        site_setting_override("remote_update_dir", std::filesystem::absolute(args.status_dir).string());
    }
    const std::string junit = args.junit.empty() ? "" : std::filesystem::absolute(args.junit).string();

    BENCH_SESSION session;
    if (const int held = exit_status(hold_bench(args.bench, session)); held != KHBENCH_EXIT_OK) {
        return held;
    }
    const std::string status_dir = site_setting("remote_update_dir");
    std::error_code failed;
    std::filesystem::create_directories(status_dir, failed);
    if (failed) {
        print_error(status_dir + ": the status folder cannot be created (--status-dir picks another)");
        return KHBENCH_EXIT_USAGE;
    }
    RU_TALLY tally(args.variant);
    RU_REPORT report(junit, args.variant);
    report.add_property("bench", describe_bench(args.bench, session));
    report.add_property("status_file", status_dir + "/" + variant->second.status_file);
    // From here on the report names the test; an unwritable one stops it before the bench is used.
    if (!report.write(tally, 0, true)) {
        return KHBENCH_EXIT_USAGE;
    }
    PGMD_KH_ENGINE engine;
    std::string why;
    if (!select_cable(engine, args.bench, false, why)) {
        print_error(why);
        return KHBENCH_EXIT_FAILED;
    }
    if (const int recording = exit_status(session.start_recording(args.bench, false));
        recording != KHBENCH_EXIT_OK) {
        return recording;
    }

    const std::string planned = site_setting("remote_update_attempts");
    const auto start = std::chrono::steady_clock::now();
    auto attempt_start = start;
    const auto seconds_since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    RU_PROGRESS progress;
    const auto show = [&] {
        // Short, so that the counts stay on a narrow terminal: the view cuts the label to fit.
        progress.show("remote update: " + std::to_string(tally.attempts()) + " of " + planned + " done, " +
                      std::to_string(tally.failed()) + " failed");
    };
    keep_for_interrupt(tally.counts());
    thr_add_interrupt_hook(on_interrupt);
    struct HOOK_GUARD {
        ~HOOK_GUARD() {
            thr_remove_interrupt_hook(on_interrupt);
            g_interrupt_text.current = -1;
        }
    } hook_guard;
    engine.set_remote_update_observer([&](const PGMD_KH_RU_ATTEMPT& attempt) {
        tally.add(attempt, seconds_since(attempt_start));
        attempt_start = std::chrono::steady_clock::now();
        keep_for_interrupt(tally.counts());
        report.write(tally, seconds_since(start), false);
        show();
    });
    show();
    const bool ok = (engine.*(variant->second.run))();
    engine.set_remote_update_observer(nullptr);
    progress.end();
    const bool written = report.write(tally, seconds_since(start), true);
    std::fflush(stderr);
    print_status_file(status_dir + "/" + variant->second.status_file);
    std::fputs(tally.counts().c_str(), stdout);
    std::fputs(tally.verdict(ok).c_str(), stdout);
    return ok && tally.failed() == 0 && tally.attempts() > 0 && written ? KHBENCH_EXIT_OK
                                                                        : KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_remote_update([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("remote-update", "Run a remote-update endurance test");
    auto args = std::make_shared<REMOTE_UPDATE_ARGUMENTS>();
    std::string variant_help = "test variant:";
    for (const auto& [name, variant] : variants()) {
        variant_help += "\n  " + name + ": " + variant.description;
    }
    cmd->add_option("--variant", args->variant, variant_help)->capture_default_str();
    cmd->add_option("--attempts", args->attempts,
                    "attempts at most (default: setting remote_update_attempts)")
        ->check(CLI::Range(1u, 10000000u));
    cmd->add_option("--status-dir", args->status_dir,
                    "status folder (default: setting remote_update_dir; on the simulated bench without that "
                    "setting, ./remote_update)");
    cmd->add_option("--junit", args->junit,
                    "write a JUnit report: one testcase per outcome (succeeded, each way of failing) with "
                    "its attempt numbers and status lines")
        ->type_name("FILE");
    add_bench_options(cmd, args->bench, BENCH_HUB_CABLE | BENCH_RECORD | BENCH_WAIT);
    cmd->footer(
        std::string("Starts from the factory image, updates into the application image, checks which\n"
                    "image came up and returns to the factory image, attempt after attempt, until an\n"
                    "attempt cannot go on or the attempt count is reached. A failed attempt is followed\n"
                    "by the variant's recovery (NCONFIG pulse or power cycle) and the test goes on when\n"
                    "that worked. One line per attempt goes to the variant's status file, which is\n"
                    "printed at the end, followed by the attempts counted per outcome: succeeded, each\n"
                    "way of failing (still in the factory image, with or without a POF error; critical,\n"
                    "in neither image; no kestrel node after the update; the way back failed; not in the\n"
                    "factory image at the start), how many failed attempts were recovered, and a last\n"
                    "line saying whether the last attempt left the test able to go on. Ctrl-C prints the\n"
                    "counts so far. On a terminal a status line shows the progress. --junit FILE writes\n"
                    "the counts as a JUnit report, one testcase per outcome, rewritten every 30 seconds\n"
                    "while the test runs and at its end.\n\n") +
        bench_help(cmd) +
        "\nThe private lab's controller boots the remote-update factory image.\n\n"
        "Exit status: 0 every attempt succeeded, 1 an attempt failed (even when the recovery\n"
        "let the test go on) or the test stopped early, 2 interrupted, 4 bad arguments or a\n"
        "JUnit report that cannot be written, 6 the bench is busy or cannot be reached.\n\n"
        "Example: khbench remote-update --variant nconfig --attempts 20 --status-dir ru --junit ru.xml");
    cmd->callback([&exit_code, args] { exit_code = run_remote_update(*args); });
});

} // namespace
