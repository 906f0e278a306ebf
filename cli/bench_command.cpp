// Shared set-up of the bench subcommands: the --bench/--sim/--hub-cable/--dut-cable/
// --wait/--record-jtag options, the choice of the site's bench, the first contact with
// the JTAG server, opening the lab, taking the bench lease, selecting the two cables
// and recording them.
//
// The lease (platform/tpc) belongs to the JTAG server, so it keeps out every other
// command and workstation that uses the same server; the tools khbench starts work
// inside it through the token in their environment. With --record-jtag the JTAG server
// records each selected cable into the folder for the command's duration (the
// recordings belong to this process's connection to the server, so they also end if
// khbench dies).
#include "bench_command.h"

#include "svf_export.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options, unsigned set) {
    options.command = "khbench " + cmd->get_name();
    cmd->add_option("--bench", options.bench,
                    "the site settings' [bench NAME] to use (default: default_bench)")
        ->type_name("NAME");
    cmd->add_option("--sim", options.scenario, "khsim scenario file for a private simulated lab")
        ->type_name("FILE");
    if (set & BENCH_HUB_CABLE) {
        cmd->add_option("--hub-cable", options.hub_cable,
                        "kestrel hub cable: name or id (default: hub_cable)")
            ->type_name("CABLE");
    }
    if (set & BENCH_DUT_CABLE) {
        cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id (default: dut_cable)")
            ->type_name("CABLE");
    }
    if (set & BENCH_RECORD) {
        cmd->add_option("--record-jtag", options.record_dir,
                        (set & BENCH_DUT_CABLE)
                            ? "record the cables' pins into DIR (hub.csv, hub.vcd, dut.csv, dut.vcd)"
                            : "record the hub cable's pins into DIR (hub.csv, hub.vcd)")
            ->type_name("DIR");
        cmd->add_option("--record-svf", options.svf_dir,
                        "write the cables' traffic as SVF files into DIR (hub.svf, dut.svf)")
            ->type_name("DIR");
        cmd->add_flag("--svf-check", options.svf_check,
                      "with --record-svf: the SVF files compare the reads the flows check");
    }
    if (set & BENCH_WAIT) {
        cmd->add_option(
               "--wait", options.wait_s,
               "seconds to wait while another command holds the bench (default: as long as it takes)")
            ->check(CLI::NonNegativeNumber);
    }
}

std::string bench_help(const CLI::App* cmd) {
    const auto takes = [cmd](const char* option) { return cmd->get_option_no_throw(option) != nullptr; };
    std::string help =
        "The bench is the [bench NAME] section of the site settings that --bench names (default:\n"
        "the default_bench setting), which must name its JTAG server (jtag_server). Only when the\n"
        "settings configure no bench at all (no jtag_server, no default_bench, no [bench NAME])\n"
        "does the command use the simulated lab: the one 'khbench lab start' keeps running, else\n"
        "a private one for its run, said on standard error ('khbench: simulated bench ...');\n"
        "--sim FILE always runs a private simulated lab with that khsim scenario file.";
    if (takes("--record-jtag")) {
        help +=
            takes("--dut-cable")
                ? "\n--record-jtag DIR has the JTAG server record every TCK cycle of the hub and DUT cables\n"
                  "while the command runs: DIR/hub.csv and DIR/dut.csv (for 'khbench trace'), DIR/hub.vcd\n"
                  "and DIR/dut.vcd (for GTKWave or PulseView)."
                : "\n--record-jtag DIR has the JTAG server record every TCK cycle of the hub cable\n"
                  "while the command runs: DIR/hub.csv (for 'khbench trace') and DIR/hub.vcd (for\n"
                  "GTKWave or PulseView).";
    }
    if (takes("--record-svf")) {
        help += "\n--record-svf DIR writes the same traffic as SVF files (DIR/hub.svf"
                + std::string(takes("--dut-cable") ? ", DIR/dut.svf" : "")
                + ") that 'khbench svf' or any SVF\n"
                  "player replays (with --svf-check they compare the reads the flows check: IDCODEs,\n"
                  "the configuration status).";
    }
    if (takes("--wait")) {
        help += "\nThe command holds the whole bench (both cables and its power) from start to end; while\n"
                "another command holds it, it waits ('waiting for the bench, held by USER@HOST (pid N,\n"
                "COMMAND, since HH:MM:SS)') for at most --wait SECONDS (default: as long as it takes;\n"
                "--wait 0 gives up at once) and then exits 6 naming the holder. 'khbench bench status'\n"
                "shows who holds it.";
    }
    return help;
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

int select_bench(const BENCH_OPTIONS& options, BENCH_CHOICE& choice, std::string* error) {
    choice = BENCH_CHOICE{};
    // Either printed at once or handed to the caller (doctor shows it as a failed check).
    const auto cli_error = [error](const std::string& text) {
        if (error != nullptr) {
            *error = text;
        } else {
            ::cli_error(text);
        }
    };
    if (!options.bench.empty() && !options.scenario.empty()) {
        cli_error("--sim runs a private simulated lab; it cannot be given with --bench");
        return KHBENCH_EXIT_USAGE;
    }
    if (!options.scenario.empty()) {
        std::error_code failed;
        if (!std::filesystem::is_regular_file(options.scenario, failed)) {
            cli_error("--sim " + options.scenario + ": " +
                      (std::filesystem::is_directory(options.scenario, failed)
                           ? "a folder, not a scenario file"
                           : "no such scenario file"));
            return KHBENCH_EXIT_USAGE;
        }
        site_settings_select_bench("");
        choice.simulated = true;
        choice.scenario = options.scenario;
        choice.why_simulated = "--sim " + options.scenario;
        return KHBENCH_EXIT_OK;
    }
    choice.name = options.bench;
    choice.name_origin = "--bench";
    if (choice.name.empty()) {
        choice.name = site_setting("default_bench");
        choice.name_origin = "default_bench, from " + site_setting_origin("default_bench");
    }
    if (!choice.name.empty()) {
        if (!site_settings_select_bench(choice.name)) {
            cli_error((options.bench.empty()
                           ? "default_bench (from " + site_setting_origin("default_bench") +
                                 ") names bench '" + choice.name + "', which is not in the site settings"
                           : "bench '" + choice.name + "' is not in the site settings") +
                      " (" + settings_file_text() + "; its benches: " + bench_list() + ")");
            return KHBENCH_EXIT_USAGE;
        }
        if (site_setting("jtag_server").empty()) {
            cli_error("bench '" + choice.name + "' (" + choice.name_origin +
                      ") has no JTAG server: set jtag_server in its [bench " + choice.name + "] section of " +
                      settings_file_text());
            return KHBENCH_EXIT_USAGE;
        }
        return KHBENCH_EXIT_OK;
    }
    site_settings_select_bench("");
    choice.name_origin.clear();
    if (!site_setting("jtag_server").empty()) {
        return KHBENCH_EXIT_OK; // the site's one JTAG server, outside any bench section
    }
    if (site_settings_configure_a_bench()) {
        cli_error("the site settings (" + settings_file_text() + ") configure benches (" + bench_list() +
                  ") but choose none: give --bench NAME or set default_bench (or --sim FILE for the "
                  "simulated lab)");
        return KHBENCH_EXIT_USAGE;
    }
    choice.simulated = true;
    choice.why_simulated = "no site bench is configured";
    choice.scenario = options.sim_default;
    return KHBENCH_EXIT_OK;
}

std::string simulated_bench_text(const BENCH_SESSION& session) {
    const std::string lab =
        session.lab.kept_folder().empty() ? "a private simulated lab" : "the lab kept by 'khbench lab start'";
    return "simulated bench (" + session.choice.why_simulated + "): " + lab;
}

int open_lab(const BENCH_OPTIONS& options, BENCH_SESSION& session) {
    if (const int selected = select_bench(options, session.choice); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    session.simulated = session.choice.simulated;
    const std::string error = session.lab.open(session.choice.scenario, session.simulated);
    if (!error.empty()) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    if (session.simulated) {
        std::fprintf(stderr, "khbench: %s\n", simulated_bench_text(session).c_str());
        std::fflush(stderr);
    }
    return KHBENCH_EXIT_OK;
}

std::string BENCH_SESSION::address() const {
    return site_setting("jtag_server");
}

std::string BENCH_SESSION::address_origin() const {
    return simulated ? std::string("the simulated lab")
                     : "jtag_server, from " + site_setting_origin("jtag_server");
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
    if (options.svf_check && options.svf_dir.empty()) {
        cli_error("--svf-check goes with --record-svf");
        return KHBENCH_EXIT_USAGE;
    }
    if (options.record_dir.empty() && options.svf_dir.empty()) {
        return KHBENCH_EXIT_OK;
    }
    std::error_code failed;
    if (!options.svf_dir.empty()) {
        m_svf_title = "'" + options.command + "'";
        m_svf_check = options.svf_check;
        if (!svf_prepare_folders(options.svf_dir, options.record_dir.empty(), m_svf_folder, m_svf_scratch)) {
            return KHBENCH_EXIT_USAGE;
        }
    }
    m_folder = options.record_dir.empty()
                   ? m_svf_scratch
                   : std::filesystem::absolute(options.record_dir, failed).lexically_normal().string();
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
    if (!find_cable(chosen_cable(options, false), chain, error)) {
        cli_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    cables.push_back({chain, "hub", ""});
    if (dut) {
        if (!find_cable(chosen_cable(options, true), chain, error)) {
            cli_error(error);
            return KHBENCH_EXIT_FAILED;
        }
        cables.push_back({chain, "dut", ""});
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
        m_recorded.back().start_state = state;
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
        if (m_svf_scratch.empty()) {
            files.push_back(m_folder + "/" + cable.name + ".csv");
            files.push_back(m_folder + "/" + cable.name + ".vcd");
        }
        const std::string svf = m_svf_folder + "/" + cable.name + ".svf";
        if (!m_svf_folder.empty() &&
            svf_export_recording(m_folder + "/" + cable.name + ".csv", svf, cable.start_state, m_svf_check,
                                 "the " + cable.name + " cable during " + m_svf_title)) {
            files.push_back(svf);
        }
    }
    m_recorded.clear();
    if (!m_svf_scratch.empty()) {
        svf_remove_scratch_folder(m_svf_scratch);
        m_svf_scratch.clear();
    }
    return files;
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

std::string power_script_dir_problem() {
    const std::string folder = site_setting("power_script_dir");
    if (!folder.empty() && folder[0] == '/') {
        return "";
    }
    return "power_script_dir" + (folder.empty() ? std::string(" is not set") : " '" + folder + "'") + " (" +
           site_setting_origin("power_script_dir") +
           ") is not an absolute folder on this machine: set power_script_dir to the folder the power "
           "scripts "
           "are written to, as this workstation sees it (the power host's view is power_host_script_dir)";
}

int hold_bench(BENCH_OPTIONS& options, BENCH_SESSION& session) {
    if (const int opened = open_lab(options, session); opened != KHBENCH_EXIT_OK) {
        return opened;
    }
    std::vector<TPC_HARDWARE> cables;
    if (!reach_server(cables)) {
        return KHBENCH_EXIT_BENCH;
    }
    // The simulated lab gives the power scripts a folder of its own; a site bench must name one that
    // exists on this machine before the bench is taken.
    if (const std::string problem = session.simulated ? "" : power_script_dir_problem(); !problem.empty()) {
        cli_error(problem);
        return KHBENCH_EXIT_USAGE;
    }
    return take_lease(options, session);
}

std::string describe_bench(const BENCH_OPTIONS& options, const BENCH_SESSION& session) {
    std::string text;
    if (session.simulated) {
        text = "simulated lab (" +
               (!session.choice.scenario.empty()     ? "scenario " + session.choice.scenario
                : !session.lab.kept_folder().empty() ? std::string("the lab kept by 'khbench lab start'")
                                                     : std::string("the default healthy bench")) +
               ")";
    } else {
        text = session.choice.name.empty() ? "the site's bench" : "bench " + session.choice.name;
    }
    return text + ", JTAG server " + session.address() + ", hub cable '" + chosen_cable(options, false) +
           "', DUT cable '" + chosen_cable(options, true) + "'";
}

int open_bench(BENCH_OPTIONS& options, BENCH_SESSION& session, std::unique_ptr<PGMD_KH_MANAGER>& manager) {
    if (const int held = hold_bench(options, session); held != KHBENCH_EXIT_OK) {
        return held;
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
    if (!options.svf_dir.empty()) {
        options.svf_dir = std::filesystem::absolute(options.svf_dir).string();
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
