// The bench options of the subcommands that drive the bench. They fill the run
// library's BENCH_OPTIONS (bench_session.h), which chooses and opens the bench.
#pragma once

#include "command.h"

#include "bench_session.h"

#include <string>

// The bench options a command takes beyond --bench and --sim: a command offers only
// those it acts on.
enum BENCH_OPTION_SET : unsigned {
    BENCH_HUB_CABLE = 1, // --hub-cable: it selects the hub cable
    BENCH_DUT_CABLE = 2, // --dut-cable: it selects the DUT cable
    BENCH_RECORD = 4,    // --record-jtag, --record-svf, --svf-check: the cables it selects are recorded
    BENCH_WAIT = 8,      // --wait: it holds the bench lease
    BENCH_ALL_OPTIONS = 15,
};
// --bench, --sim and the options of `set`.
void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options, unsigned set = BENCH_ALL_OPTIONS);

// Footer text describing the bench options `cmd` takes (add_bench_options first), for --help.
std::string bench_help(const CLI::App* cmd);
