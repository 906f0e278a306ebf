// Shared set-up of the bench subcommands: the --bench/--hub-cable/--dut-cable
// options, opening the lab and selecting the two cables, and --record-jtag: the
// JTAG server records each selected cable into the folder for the command's
// duration (the recordings belong to this process's connection to the server, so
// they also end if khbench dies).
#include "bench_command.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

const char* const k_bench_help =
    "Without a JTAG server in the site settings (jtag_server), the command starts a private\n"
    "simulated lab for its run (or uses the one 'khbench lab start' keeps running) and stops\n"
    "it at the end; --bench SCENARIO runs a private lab with that khsim scenario file.\n"
    "--record-jtag DIR has the JTAG server record every TCK cycle of the hub and DUT cables\n"
    "while the command runs: DIR/hub.csv and DIR/dut.csv (for 'khbench trace'), DIR/hub.vcd\n"
    "and DIR/dut.vcd (for GTKWave or PulseView).";

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options) {
    cmd->add_option("--bench", options.scenario, "khsim scenario file for a private simulated lab");
    cmd->add_option("--hub-cable", options.hub_cable, "kestrel hub cable: name or id")->capture_default_str();
    cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id")->capture_default_str();
    cmd->add_option("--record-jtag", options.record_dir,
                    "record the cables' pins into DIR (hub.csv, hub.vcd, dut.csv, dut.vcd)");
}

namespace {

// The chain of a cable named by name or persistent id (all digits); false with `error` set.
bool find_cable(const std::string& cable, TPC_CHAIN& chain, std::string& error) {
    const bool is_id =
        !cable.empty() && cable.size() <= 9 &&
        std::all_of(cable.begin(), cable.end(), [](unsigned char c) { return std::isdigit(c); });
    TPC_HARDWARE hardware{};
    const TPC_ERROR found = is_id
                                ? tpc_find_hardware(static_cast<uint32_t>(std::stoul(cable)), &hardware, 2000)
                                : tpc_find_hardware(cable.c_str(), &hardware, 2000);
    if (found != TPC_OK) {
        error = "cable '" + cable + "' cannot be recorded: " + tpc_get_error_info();
        return false;
    }
    chain = hardware.chain;
    return true;
}

} // namespace

BENCH_SESSION::~BENCH_SESSION() {
    stop_recording();
}

int BENCH_SESSION::start_recording(const BENCH_OPTIONS& options, bool dut) {
    if (options.record_dir.empty()) {
        return KHBENCH_EXIT_OK;
    }
    std::error_code failed;
    m_folder = std::filesystem::absolute(options.record_dir, failed).lexically_normal().string();
    if (!m_folder.empty() && m_folder.size() > 1 && m_folder.back() == '/') {
        m_folder.pop_back();
    }
    std::filesystem::create_directories(m_folder, failed);
    if (failed || !std::filesystem::is_directory(m_folder)) {
        cli_error(options.record_dir + ": cannot be used as the recording folder");
        return KHBENCH_EXIT_USAGE;
    }
    std::vector<RECORDED_CABLE> cables;
    std::string error;
    TPC_CHAIN chain = 0;
    if (!find_cable(options.hub_cable, chain, error)) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    cables.push_back({chain, "hub"});
    if (dut) {
        if (!find_cable(options.dut_cable, chain, error)) {
            cli_error(error);
            return KHBENCH_EXIT_FAILED;
        }
        cables.push_back({chain, "dut"});
    }
    for (const RECORDED_CABLE& cable : cables) {
        char state[8] = {};
        const TPC_ERROR result =
            tpc_start_jtag_recording(cable.chain, m_folder.c_str(), cable.name.c_str(), state);
        if (result == TPC_PORT_IN_USE) {
            cli_error("the " + cable.name + " cable is already being recorded by " + tpc_get_error_info());
            return KHBENCH_EXIT_FAILED;
        }
        if (result != TPC_OK) {
            cli_error("the " + cable.name + " cable cannot be recorded: " + tpc_get_error_info() +
                      " (error " + std::to_string(result) + ")");
            return KHBENCH_EXIT_FAILED;
        }
        m_recorded.push_back(cable);
        if (std::string(state) != "RST") {
            cli_error("the " + cable.name + " cable's recording starts in TAP state " + state +
                      " (another program uses it): decode it with 'khbench trace --start " + state + "'");
        }
    }
    return KHBENCH_EXIT_OK;
}

std::vector<std::string> BENCH_SESSION::stop_recording() {
    std::vector<std::string> files;
    for (const RECORDED_CABLE& cable : m_recorded) {
        if (tpc_stop_jtag_recording(cable.chain) != TPC_OK) {
            cli_error("the recording of the " + cable.name + " cable is incomplete: " + tpc_get_error_info());
        }
        files.push_back(m_folder + "/" + cable.name + ".csv");
        files.push_back(m_folder + "/" + cable.name + ".vcd");
    }
    m_recorded.clear();
    return files;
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
    return session.start_recording(options);
}

int prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir) {
    // Paths given on the command line stay relative to where khbench was started.
    if (!options.scenario.empty()) {
        options.scenario = std::filesystem::absolute(options.scenario).string();
    }
    if (!options.record_dir.empty()) {
        options.record_dir = std::filesystem::absolute(options.record_dir).string();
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
