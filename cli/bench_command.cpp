// Shared set-up of the bench subcommands: the --bench/--hub-cable/--dut-cable
// options, opening the lab and selecting the two cables.
#include "bench_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

const char* const k_bench_help =
    "Without a JTAG server in the site settings (jtag_server), the command starts a private\n"
    "simulated lab for its run (or uses the one 'khbench lab start' keeps running) and stops\n"
    "it at the end; --bench SCENARIO runs a private lab with that khsim scenario file.";

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options) {
    cmd->add_option("--bench", options.scenario, "khsim scenario file for a private simulated lab");
    cmd->add_option("--hub-cable", options.hub_cable, "kestrel hub cable: name or id")->capture_default_str();
    cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id")->capture_default_str();
}

bool select_cable(PGMD_KH_MANAGER& manager, bool dut, const std::string& cable, std::string& error) {
    const bool is_id =
        !cable.empty() && cable.size() <= 9 &&
        std::all_of(cable.begin(), cable.end(), [](unsigned char c) { return std::isdigit(c); });
    const bool found = is_id ? manager.set_tpc_hardware(dut, static_cast<DWORD>(std::stoul(cable)))
                             : manager.set_tpc_hardware(dut, cable);
    if (!found || manager.get_hardware_type(dut) == "No Hardware") {
        error = std::string(dut ? "DUT" : "hub") + " cable '" + cable + "' not found";
        return false;
    }
    return true;
}

int open_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session,
               std::unique_ptr<PGMD_KH_MANAGER>& manager) {
    const std::string error = session.open(options.scenario);
    if (!error.empty()) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    manager = std::make_unique<PGMD_KH_MANAGER>();
    std::string why;
    if (!select_cable(*manager, false, options.hub_cable, why) ||
        !select_cable(*manager, true, options.dut_cable, why)) {
        cli_error(why);
        return KHBENCH_EXIT_FAILED;
    }
    if (!manager->check_tpc_hardware()) {
        cli_error("the hub cable and the DUT cable must be two different cables");
        return KHBENCH_EXIT_USAGE;
    }
    return KHBENCH_EXIT_OK;
}

int prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir) {
    // Paths given on the command line stay relative to where khbench was started.
    if (!options.scenario.empty()) {
        options.scenario = std::filesystem::absolute(options.scenario).string();
    }
    if (!work_dir.empty()) {
        std::error_code failed;
        std::filesystem::create_directories(work_dir, failed);
        if (failed || ::chdir(work_dir.c_str()) != 0) {
            cli_error(work_dir + ": cannot be used as the work folder");
            return KHBENCH_EXIT_USAGE;
        }
    }
    return KHBENCH_EXIT_OK;
}
