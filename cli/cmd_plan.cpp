// khbench plan: orders a test list and prints the tests with their reasons,
// an empty line, and the process lines of the files the list needs.
#include "command.h"
#include "test_list.h"

#include <cstdio>

namespace {

int run_plan(const std::string& path) {
    TEST_PLAN plan;
    if (const int read = read_and_plan(path, "plan", plan); read != KHBENCH_EXIT_OK) {
        return read;
    }
    const std::string out = plan_text(plan);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_plan([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("plan", "Order a test list and list the files it needs");
    auto path = std::make_shared<std::string>();
    cmd->add_option("FILE", *path, "test list ('-' reads standard input)")->required();
    cmd->footer("Reads one test command per line (blank lines and lines starting with '#' are skipped):\n"
                "\n"
                "  CMD t1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n"
                "  CMD t2 @QV5GXA5N1F35C2 @Active Serial x4 @3.3 V @QFM @Internal 100.0 Mhz\n"
                "\n"
                "Each field is the exact long name of a row of its table (see 'khbench list').\n"
                "Prints the tests in bench order, each followed by ' !' and the reason, then an empty\n"
                "line, then the process lines of the files to generate. A line that is not a valid\n"
                "test command, or a test listed twice, is reported with its line number (exit 4).\n"
                "\n"
                "Example: khbench plan examples/regression.txt");
    cmd->callback([&exit_code, path] { exit_code = run_plan(*path); });
});

} // namespace
