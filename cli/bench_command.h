// Options and set-up shared by the subcommands that drive the bench: which
// scenario a private simulated lab runs, and which cables reach the kestrel hub
// and the DUT chain.
#pragma once

#include "command.h"

#include "khlab.h"
#include "pgmd_kh_manager.h"

#include <memory>
#include <string>

// The bench of one command: the site's JTAG server, the kept lab or a private lab (lab/khlab.h).
using BENCH_SESSION = khlab::session;

struct BENCH_OPTIONS {
    std::string scenario;             // --bench: khsim scenario file ("" = default healthy bench)
    std::string hub_cable = "KH-Hub"; // --hub-cable: name or persistent id of the kestrel hub's cable
    std::string dut_cable = "KH-DUT"; // --dut-cable: name or persistent id of the DUT chain's cable
};

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options);

// Selects one cable by name or by persistent id (all digits); false with `error` set.
bool select_cable(PGMD_KH_MANAGER& manager, bool dut, const std::string& cable, std::string& error);

// Opens the bench (site server, kept lab or a private lab), creates the manager
// and selects two distinct cables. Returns KHBENCH_EXIT_OK or the exit code
// after printing why not.
int open_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session,
               std::unique_ptr<PGMD_KH_MANAGER>& manager);

// Makes a --bench scenario path absolute and enters the work folder (created
// when missing) before the lab starts; KHBENCH_EXIT_OK or the usage exit code
// after printing why not.
int prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir);

// Footer text describing the bench options, for --help.
extern const char* const k_bench_help;
