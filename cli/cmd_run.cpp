// khbench run: the main job's command line. Its options and help; the run itself is the
// run library's (run_tests.h), which this file fills RUN_SETTINGS for and whose status
// becomes the exit code.
#include "bench_command.h"
#include "run_tests.h"
#include "selection_options.h"

#include <memory>
#include <string>

namespace {

// Holds what the run options parse into. The registrar below binds each option to a field of one
// shared instance, and run_settings copies the fields into RUN_SETTINGS once parsing is done. Zero
// and empty values stand for an option that was not given.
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
    // --maxfail's check admits only 1 to 1000000, so 0 here can only mean the option was absent.
    unsigned maxfail = 0;      // --maxfail N: stop after N failed tests (0 = never)
    // Limited to 0 to 100 by the option's check.
    unsigned retries = 0;      // --retries N: runs again after a bench error
    // Kept as text because it also accepts until-fail; run_settings validates it and turns it into
    // a round count.
    std::string repeat;        // --repeat N|until-fail ("" = once)
    bool check_bench = false;  // --check-bench: refuse when a DUT the list needs is not on the bench
    bool present_only = false; // --present-only: skip the tests whose DUT is not on the bench
    bool verbose = false;      // -v: information messages and every tool line on standard error
};

// RUN_SETTINGS of the options; false after printing why not (--repeat that is no count).
bool run_settings(const RUN_ARGUMENTS& args, RUN_SETTINGS& settings) {
    // The plain options are copied as they stand; only the stop rules and the repeat count need
    // converting.
    settings.bench = args.bench;
    settings.list = args.path;
    settings.junit = args.junit;
    settings.html = args.html;
    settings.run_dir = args.run_dir;
    settings.work_dir = args.work_dir;
    settings.dry_run = args.dry_run;
    settings.regenerate = args.regenerate;
    settings.selection = args.selection;
    settings.retries = args.retries;
    settings.check_bench = args.check_bench;
    settings.present_only = args.present_only;
    settings.verbose = args.verbose;
    // -x wins over --maxfail: with both given, the run stops after one failed test and the option
    // named is "-x". With neither, maxfail and maxfail_option keep whatever RUN_SETTINGS starts
    // with.
    if (args.exitfirst) {
        settings.maxfail = 1;
        settings.maxfail_option = "-x";
    } else if (args.maxfail > 0) {
        settings.maxfail = args.maxfail;
        // The option's text is stored beside the count, e.g. --maxfail 3 gives "--maxfail 3".
        settings.maxfail_option = "--maxfail " + std::to_string(args.maxfail);
    }
    if (args.repeat == "until-fail") {
        // Zero rounds stands for repeating until a test fails; an empty --repeat leaves rounds at
        // RUN_SETTINGS' own value.
        settings.rounds = 0;
    } else if (!args.repeat.empty()) {
        // The tests run left to right and stop at the first true one, so stoul only ever sees one
        // to six decimal digits: it cannot throw on a sign, a space or a letter, nor overflow.
        // "1000000" is refused by its length, "5x" by its character, and "0" and "000" because
        // they count zero; "000005" passes as 5.
        if (args.repeat.size() > 6 || args.repeat.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(args.repeat) == 0) {
            print_error("--repeat " + args.repeat +
                        ": expected a number of rounds 1 to 999999 or until-fail");
            return false;
        }
        // After the check above the value is at most 999999, so it fits in unsigned.
        settings.rounds = static_cast<unsigned>(std::stoul(args.repeat));
    }
    return true;
}

// Options that cannot become settings end with the usage status before run_tests is ever called;
// otherwise exit_status maps the run's outcome to the process exit code.
int run_run(const RUN_ARGUMENTS& args) {
    RUN_SETTINGS settings;
    if (!run_settings(args, settings)) {
        return KHBENCH_EXIT_USAGE;
    }
    return exit_status(run_tests(settings));
}

// Registers the run subcommand. Every option writes into one RUN_ARGUMENTS held by a shared_ptr,
// which the callback captures by value, so the fields outlive this lambda until the command runs.
const COMMAND_REGISTRAR k_run([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("run", "Plan, generate and run a test list on the bench");
    auto args = std::make_shared<RUN_ARGUMENTS>();
    // Required, so CLI11 rejects a command line without a test list before the callback runs.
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
    // The selection options write into args->selection, which run_settings copies into the
    // settings as a whole.
    add_selection_options(cmd, args->selection);
    cmd->add_flag("-x,--exitfirst", args->exitfirst, "stop after the first failed test (failed or erred)");
    // The range check makes an explicit --maxfail 0 a parse error, which keeps 0 free to mean the
    // option was not given.
    cmd->add_option("--maxfail", args->maxfail, "stop after N failed tests")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000u));
    cmd->add_option("--retries", args->retries,
                    "run a test again, up to N times, when it ended in a bench error (never after a DUT "
                    "failure)")
        ->type_name("N")
        ->check(CLI::Range(0u, 100u));
    // There is no check here because the value may be a word; run_settings rejects anything but
    // until-fail or 1 to 999999.
    cmd->add_option("--repeat", args->repeat, "run the list N times, or until a test fails (until-fail)")
        ->type_name("N|until-fail");
    cmd->add_flag("--check-bench", args->check_bench,
                  "survey the slots first; refuse (exit 6) when a DUT the list needs is not on the bench");
    cmd->add_flag("--present-only", args->present_only,
                  "survey the slots first; skip the tests whose DUT is not on the bench");
    // Added before the footer is built, so bench_help receives the command with its bench options
    // already on it.
    add_bench_options(cmd, args->bench);
    // The first part is wrapped in std::string so that the + chain with k_selection_help and the
    // literals that follow concatenates strings rather than adding pointers.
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
    // Runs only after CLI11 has parsed the run subcommand. exit_code refers to the caller's
    // variable, which takes run_run's status.
    cmd->callback([&exit_code, args] { exit_code = run_run(*args); });
});

} // namespace
