// khbench report: one HTML page (and optionally one merged JUnit report) from the
// JUnit reports of earlier runs, for example the runs of several benches or the
// shards of one list. Every input is read whole before anything is written, so that
// a report that cannot be read leaves no half-merged page behind.
#include "command.h"
#include "html_report.h"
#include "junit_reader.h"

#include <memory>
#include <string>
#include <vector>

namespace {

struct REPORT_ARGUMENTS {
    std::vector<std::string> inputs; // JUnit reports of khbench runs
    std::string html;                // -o: the page to write
    std::string junit;               // --junit: the merged JUnit report ("" = none)
};

int run_report(const REPORT_ARGUMENTS& args) {
    if (args.html.empty() && args.junit.empty()) {
        print_error("report: -o FILE names the HTML page to write (or --junit FILE the merged JUnit report)");
        return KHBENCH_EXIT_USAGE;
    }
    std::vector<JUNIT_SUITE> suites;
    for (const std::string& input : args.inputs) {
        std::vector<JUNIT_SUITE> read;
        std::string error;
        if (!read_junit_suites(input, read, error)) {
            print_error(error);
            return KHBENCH_EXIT_USAGE;
        }
        suites.insert(suites.end(), read.begin(), read.end());
    }
    std::string error;
    if (!args.html.empty() && !write_html_report(args.html, suites, error)) {
        print_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    if (!args.junit.empty() && !write_junit_suites(args.junit, suites, error)) {
        print_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_report([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("report", "Write one HTML page from the JUnit reports of runs");
    auto args = std::make_shared<REPORT_ARGUMENTS>();
    cmd->add_option("JUNIT", args->inputs,
                    "JUnit reports of khbench runs (--junit of run, or a run folder's)")
        ->required();
    cmd->add_option("-o,--output", args->html, "the HTML page to write")->type_name("FILE");
    cmd->add_option("--junit", args->junit,
                    "also merge the reports into this JUnit file (one testsuite per run)")
        ->type_name("FILE");
    cmd->footer("Reads every report (each of its testsuites is one run) and writes one self-contained\n"
                "page: the totals (passed, failed, errors, flaky, skipped, not run, time), each run's\n"
                "list, bench, khbench version, host and start, a matrix with a row per DUT and a column\n"
                "per scheme whose marks link to the tests, then every test with its verdict, reason,\n"
                "fields, time and messages, failures first. The page loads nothing from elsewhere:\n"
                "it reads offline and as a CI artifact. 'khbench run --html FILE' writes the same page\n"
                "while it runs, and every run leaves one in its run folder. A report is read whole\n"
                "whatever its size (the time and memory grow with it in proportion); a folder, or a\n"
                "file holding a NUL byte, which no XML does (/dev/zero, a binary file), is refused at\n"
                "once.\n"
                "\n"
                "Exit status: 0 written, 1 a file could not be written, 4 no -o or --junit, or an\n"
                "input that cannot be read or is no JUnit report (named with its line).\n"
                "\n"
                "Example: khbench report lab-3.xml lab-4.xml -o regression.html --junit all.xml");
    cmd->callback([&exit_code, args] { exit_code = run_report(*args); });
});

} // namespace
