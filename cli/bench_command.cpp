// Shared set-up of the bench subcommands: the --bench/--sim/--hub-cable/--dut-cable
// options, the choice of the site's bench, the first contact with the JTAG server,
// opening the lab and selecting the two cables.
#include "bench_command.h"

#include "cfg/site_settings.h"

#include <unistd.h>

#include <filesystem>

const char* const k_bench_help =
    "The bench is the [bench NAME] section of the site settings that --bench names (default:\n"
    "the default_bench setting). Without a JTAG server there (jtag_server), the command starts\n"
    "a private simulated lab for its run (or uses the one 'khbench lab start' keeps running)\n"
    "and stops it at the end; --sim FILE runs a private lab with that khsim scenario file.";

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options, bool cables) {
    cmd->add_option("--bench", options.bench,
                    "the site settings' [bench NAME] to use (default: default_bench)")
        ->type_name("NAME");
    cmd->add_option("--sim", options.scenario, "khsim scenario file for a private simulated lab")
        ->type_name("FILE");
    if (cables) {
        cmd->add_option("--hub-cable", options.hub_cable,
                        "kestrel hub cable: name or id (default: hub_cable)")
            ->type_name("CABLE");
        cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id (default: dut_cable)")
            ->type_name("CABLE");
    }
}

namespace {

// "lab-3, lab-4" or "none".
std::string bench_list() {
    std::string names;
    for (const std::string& name : site_bench_names()) {
        names += (names.empty() ? "" : ", ") + name;
    }
    return names.empty() ? "none" : names;
}

std::string settings_file_text() {
    const std::string file = site_settings_file();
    return file.empty() ? "no site settings file" : file;
}

} // namespace

int select_bench(BENCH_OPTIONS& options) {
    if (!options.bench.empty() && !options.scenario.empty()) {
        cli_error("--sim runs a private simulated lab; it cannot be given with --bench");
        return KHBENCH_EXIT_USAGE;
    }
    std::string bench = options.bench;
    if (bench.empty() && options.scenario.empty()) {
        bench = site_setting("default_bench");
        if (!bench.empty() && !site_settings_select_bench(bench)) {
            cli_error("default_bench (from " + site_setting_origin("default_bench") + ") names bench '" +
                      bench + "', which is not in the site settings (" + settings_file_text() +
                      "; its benches: " + bench_list() + ")");
            return KHBENCH_EXIT_USAGE;
        }
    } else if (!site_settings_select_bench(bench)) {
        cli_error("bench '" + bench + "' is not in the site settings (" + settings_file_text() +
                  "; its benches: " + bench_list() + ")");
        return KHBENCH_EXIT_USAGE;
    }
    return KHBENCH_EXIT_OK;
}

std::string cable_origin(const BENCH_OPTIONS& options, bool dut) {
    if (!(dut ? options.dut_cable : options.hub_cable).empty()) {
        return dut ? "--dut-cable" : "--hub-cable";
    }
    const char* key = dut ? "dut_cable" : "hub_cable";
    return std::string(key) + ", from " + site_setting_origin(key);
}

std::string chosen_cable(const BENCH_OPTIONS& options, bool dut) {
    const std::string& given = dut ? options.dut_cable : options.hub_cable;
    return given.empty() ? site_setting(dut ? "dut_cable" : "hub_cable") : given;
}

namespace {

// "its cables: KH-Hub (id 101), KH-DUT (id 102)", or why the list could not be read.
std::string server_cables_text() {
    uint32_t count = 0;
    TPC_ERROR error = tpc_get_hardware_list(nullptr, &count, 2000);
    std::vector<TPC_HARDWARE> cables(count);
    if (error == TPC_OK || error == TPC_BUFFER_TOO_SMALL) {
        error = tpc_get_hardware_list(cables.data(), &count, 2000);
    }
    if (error != TPC_OK) {
        return "its cables could not be listed: " + jtag_error_text(error);
    }
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        text += (text.empty() ? "" : ", ") + std::string(cables[i].hardware_name) + " (id " +
                std::to_string(cables[i].persistent_id) + ")";
    }
    return text.empty() ? "it has no cables" : "its cables: " + text;
}

} // namespace

std::string cable_not_found_text(const BENCH_OPTIONS& options, bool dut) {
    return std::string(dut ? "DUT" : "hub") + " cable '" + chosen_cable(options, dut) + "' (" +
           cable_origin(options, dut) + ") is not on the JTAG server at " + site_setting("jtag_server") +
           " (" + server_cables_text() + ")";
}

std::string jtag_error_text(TPC_ERROR code) {
    const std::string info = tpc_get_error_info();
    return (info.empty() ? std::string() : info + " ") + "(JTAG client error " + std::to_string(code) + ": " +
           tpc_get_error_text(code) + ")";
}

bool reach_server(std::vector<TPC_HARDWARE>& cables) {
    uint32_t count = 0;
    TPC_ERROR error = tpc_get_hardware_list(nullptr, &count, 2000);
    cables.assign(count, TPC_HARDWARE{});
    if (error == TPC_OK || error == TPC_BUFFER_TOO_SMALL) {
        error = tpc_get_hardware_list(cables.data(), &count, 2000);
        cables.resize(error == TPC_OK ? count : 0);
    }
    if (error == TPC_OK) {
        return true;
    }
    const std::string advice = tpc_get_error_advice();
    cli_error(jtag_error_text(error));
    if (!advice.empty()) {
        cli_error(advice);
    }
    return false;
}

int open_bench(BENCH_OPTIONS& options, BENCH_SESSION& session, std::unique_ptr<PGMD_KH_MANAGER>& manager) {
    if (const int selected = select_bench(options); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    const std::string error = session.open(options.scenario);
    if (!error.empty()) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    std::vector<TPC_HARDWARE> cables;
    if (!reach_server(cables)) {
        return KHBENCH_EXIT_FAILED;
    }
    manager = std::make_unique<PGMD_KH_MANAGER>();
    std::string why;
    if (!select_cable(*manager, options, false, why) || !select_cable(*manager, options, true, why)) {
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
