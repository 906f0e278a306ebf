// Shared set-up of the bench subcommands: the --bench/--hub-cable/--dut-cable/--wait
// options, opening the lab, taking the bench lease and selecting the two cables, and
// --record-jtag: the JTAG server records each selected cable into the folder for the
// command's duration (the recordings belong to this process's connection to the
// server, so they also end if khbench dies).
//
// The lease (platform/tpc) belongs to the JTAG server, so it keeps out every other
// command and workstation that uses the same server; the tools khbench starts work
// inside it through the token in their environment.
#include "bench_command.h"

#include "tpc/tpc.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>

const char* const k_bench_help =
    "Without a JTAG server in the site settings (jtag_server), the command starts a private\n"
    "simulated lab for its run (or uses the one 'khbench lab start' keeps running) and stops\n"
    "it at the end; --bench SCENARIO runs a private lab with that khsim scenario file.\n"
    "--record-jtag DIR has the JTAG server record every TCK cycle of the hub and DUT cables\n"
    "while the command runs: DIR/hub.csv and DIR/dut.csv (for 'khbench trace'), DIR/hub.vcd\n"
    "and DIR/dut.vcd (for GTKWave or PulseView).\n"
    "The command holds the whole bench (both cables and its power) from start to end; while\n"
    "another command holds it, it waits ('waiting for the bench, held by USER@HOST (pid N,\n"
    "COMMAND, since HH:MM:SS)') for at most --wait SECONDS (default: as long as it takes;\n"
    "--wait 0 gives up at once) and then exits 6 naming the holder. 'khbench bench status'\n"
    "shows who holds it.";

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options) {
    options.command = "khbench " + cmd->get_name();
    cmd->add_option("--bench", options.scenario, "khsim scenario file for a private simulated lab");
    cmd->add_option("--hub-cable", options.hub_cable, "kestrel hub cable: name or id")->capture_default_str();
    cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id")->capture_default_str();
    cmd->add_option("--record-jtag", options.record_dir,
                    "record the cables' pins into DIR (hub.csv, hub.vcd, dut.csv, dut.vcd)");
    cmd->add_option("--wait", options.wait_s,
                    "seconds to wait while another command holds the bench (default: as long as it takes)")
        ->check(CLI::NonNegativeNumber);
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
    if (lease) {
        tpc_release_lease(lease);
    }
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

namespace {

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", seconds);
    return text;
}

// Takes the bench lease, waiting as --wait allows. KHBENCH_EXIT_OK or KHBENCH_EXIT_BENCH.
int take_lease(const BENCH_OPTIONS& options, BENCH_SESSION& session) {
    const uint32_t wait_ms =
        options.wait_s < 0 ? UINT32_MAX : static_cast<uint32_t>(std::min(options.wait_s * 1000.0, 4.0e9));
    TPC_ERROR result = tpc_acquire_lease(options.command.c_str(), 0, &session.lease);
    if (result == TPC_BENCH_LEASED && wait_ms > 0) {
        std::fprintf(stderr, "khbench: waiting for the bench, held by %s\n", tpc_get_error_info());
        std::fflush(stderr);
        result = tpc_acquire_lease(options.command.c_str(), wait_ms, &session.lease);
        if (result == TPC_BENCH_LEASED) {
            session.busy = true;
            cli_error("the bench is still busy after " + seconds_text(options.wait_s) + " s, held by " +
                      tpc_get_error_info());
            return KHBENCH_EXIT_BENCH;
        }
    }
    if (result == TPC_BENCH_LEASED) {
        session.busy = true;
        cli_error(std::string("the bench is busy, held by ") + tpc_get_error_info());
        return KHBENCH_EXIT_BENCH;
    }
    if (result != TPC_OK) {
        cli_error("the bench cannot be reached: " + std::string(tpc_get_error_info()) + " (JTAG error " +
                  std::to_string(result) + ")");
        return KHBENCH_EXIT_BENCH;
    }
    return KHBENCH_EXIT_OK;
}

} // namespace

int hold_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session) {
    const std::string error = session.lab.open(options.scenario);
    if (!error.empty()) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    return take_lease(options, session);
}

int open_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session,
               std::unique_ptr<PGMD_KH_MANAGER>& manager) {
    if (const int held = hold_bench(options, session); held != KHBENCH_EXIT_OK) {
        return held;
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
