// Options and set-up shared by the subcommands that drive the bench: which bench
// of the site settings (--bench NAME) or which scenario a private simulated lab
// runs (--sim FILE), which cables reach the kestrel hub and the DUT chain, and
// the first contact with the JTAG server, whose failures are told with the
// address tried, the setting it came from, what failed and what to do.
#pragma once

#include "command.h"

#include "khlab.h"
#include "pgmd_kh_manager.h"

#include "tpc/tpc.h"

#include <memory>
#include <string>
#include <vector>

// The bench of one command: the site's JTAG server, the kept lab or a private lab (lab/khlab.h).
using BENCH_SESSION = khlab::session;

struct BENCH_OPTIONS {
    std::string bench; // --bench: a [bench NAME] of the site settings ("" = the default_bench setting)
    std::string
        scenario; // --sim: khsim scenario file of a private simulated lab ("" = default healthy bench)
    std::string hub_cable; // --hub-cable: name or persistent id ("" = the hub_cable setting)
    std::string dut_cable; // --dut-cable: name or persistent id ("" = the dut_cable setting)
};

// --bench and --sim, and with `cables` --hub-cable and --dut-cable.
void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options, bool cables = true);

// Selects the command's bench in the site settings (--bench NAME, else default_bench;
// --sim runs the private simulated lab) and fills in the cables from the settings.
// KHBENCH_EXIT_OK, or the exit code after printing why not. Everything that reads a
// bench's settings comes after it.
int select_bench(BENCH_OPTIONS& options);

// "hub_cable, from ..." or "--hub-cable": where the cable choice of one side came from.
std::string cable_origin(const BENCH_OPTIONS& options, bool dut);

// The cable chosen for one side: --hub-cable / --dut-cable, else the hub_cable / dut_cable setting.
std::string chosen_cable(const BENCH_OPTIONS& options, bool dut);
// "hub cable 'X' (hub_cable, from ...) is not on the JTAG server at ... (its cables: ...)".
std::string cable_not_found_text(const BENCH_OPTIONS& options, bool dut);

// Selects one side's cable of a manager or an engine by name or by persistent id (all
// digits); false with `error` set (naming the server's cables when it has no such cable).
template <class BENCH>
bool select_cable(BENCH& bench, const BENCH_OPTIONS& options, bool dut, std::string& error) {
    const std::string cable = chosen_cable(options, dut);
    const bool is_id =
        !cable.empty() && cable.size() <= 9 && cable.find_first_not_of("0123456789") == std::string::npos;
    const bool found = is_id ? bench.set_tpc_hardware(dut, static_cast<DWORD>(std::stoul(cable)))
                             : bench.set_tpc_hardware(dut, cable);
    if (!found || bench.get_hardware_type(dut) == "No Hardware") {
        error = cable_not_found_text(options, dut);
        return false;
    }
    return true;
}

// "cannot reach ... (JTAG client error 81: no JTAG server at the configured address)": the
// JTAG client's account of the last error with its number and that number's text.
std::string jtag_error_text(TPC_ERROR code);
// Reaches the JTAG server and reads its cables; false after printing what failed and
// what to do.
bool reach_server(std::vector<TPC_HARDWARE>& cables);

// Selects the bench, opens it (site server, kept lab or a private lab), reaches the
// server, creates the manager and selects two distinct cables. Returns
// KHBENCH_EXIT_OK or the exit code after printing why not.
int open_bench(BENCH_OPTIONS& options, BENCH_SESSION& session, std::unique_ptr<PGMD_KH_MANAGER>& manager);

// Makes a --sim scenario path absolute and enters the work folder (created when
// missing) before the lab starts; KHBENCH_EXIT_OK or the usage exit code after
// printing why not.
int prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir);

// Footer text describing the bench options, for --help.
extern const char* const k_bench_help;
