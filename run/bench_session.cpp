// The bench session of a command that drives the bench: the choice of the site's bench
// (or the simulated lab), the first contact with the JTAG server, opening the lab,
// taking the bench lease, selecting the two cables and recording them. The options
// that fill BENCH_OPTIONS are the front end's (cli/bench_command.h).
//
// The lease (platform/tpc) belongs to the JTAG server, so it keeps out every other
// command and workstation that uses the same server; the tools khbench starts work
// inside it through the token in their environment. With --record-jtag the JTAG server
// records each selected cable into the folder for the command's duration (the
// recordings belong to this process's connection to the server, so they also end if
// khbench dies).
#include "bench_session.h"

#include "svf_export.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"
#include "fio/fio.h"
#include "thr/thr.h"
#include "tpc/tpc.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// The JTAG server's address: the chosen bench's jtag_server, which opening a simulated lab
// sets to the lab's socket (the JTAG client and the tools khbench starts read it there).
std::string server_address() {
    return site_setting("jtag_server");
}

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

// The library reads a site bench's user ini file (variable 93) in the middle of a run: one
// it cannot read as one (a folder, beyond the limits of every text file) stops the command now.
template <typename REPORT> RUN_STATUS site_user_ini_readable(const REPORT& report) {
    if (const std::string problem = cfg_user_ini_problem(); !problem.empty()) {
        report("the user ini file (user_ini, from " + site_setting_origin("user_ini") + "): " + problem);
        return RUN_USAGE;
    }
    return RUN_OK;
}

} // namespace

RUN_STATUS select_bench(const BENCH_OPTIONS& options, BENCH_CHOICE& choice, std::string* error) {
    choice = BENCH_CHOICE{};
    // Either printed at once or handed to the caller (doctor shows it as a failed check).
    const auto print_error = [error](const std::string& text) {
        if (error != nullptr) {
            *error = text;
        } else {
            ::print_error(text);
        }
    };
    if (!options.bench.empty() && !options.scenario.empty()) {
        print_error("--sim runs a private simulated lab; it cannot be given with --bench");
        return RUN_USAGE;
    }
    if (!options.scenario.empty()) {
        // khsim reads it as the lab will: a missing file, a folder, a file beyond the limits of
        // every text file (/dev/zero) or a bad line stops the command before anything starts.
        if (const std::string problem = khlab::check_scenario(options.scenario); !problem.empty()) {
            print_error("--sim: " + problem);
            return RUN_USAGE;
        }
        site_settings_select_bench("");
        choice.simulated = true;
        choice.scenario = options.scenario;
        choice.why_simulated = "--sim " + options.scenario;
        return RUN_OK;
    }
    choice.name = options.bench;
    choice.name_origin = "--bench";
    if (choice.name.empty()) {
        choice.name = site_setting("default_bench");
        choice.name_origin = "default_bench, from " + site_setting_origin("default_bench");
    }
    if (!choice.name.empty()) {
        if (!site_settings_select_bench(choice.name)) {
            print_error((options.bench.empty()
                             ? "default_bench (from " + site_setting_origin("default_bench") +
                                   ") names bench '" + choice.name + "', which is not in the site settings"
                             : "bench '" + choice.name + "' is not in the site settings") +
                        " (" + settings_file_text() + "; its benches: " + bench_list() + ")");
            return RUN_USAGE;
        }
        if (site_setting("jtag_server").empty()) {
            print_error("bench '" + choice.name + "' (" + choice.name_origin +
                        ") has no JTAG server: set jtag_server in its [bench " + choice.name +
                        "] section of " + settings_file_text());
            return RUN_USAGE;
        }
        return site_user_ini_readable(print_error);
    }
    site_settings_select_bench("");
    choice.name_origin.clear();
    if (!site_setting("jtag_server").empty()) {
        return site_user_ini_readable(print_error); // the site's one JTAG server, outside any bench section
    }
    if (site_settings_configure_a_bench()) {
        print_error("the site settings (" + settings_file_text() + ") configure benches (" + bench_list() +
                    ") but choose none: give --bench NAME or set default_bench (or --sim FILE for the "
                    "simulated lab)");
        return RUN_USAGE;
    }
    choice.simulated = true;
    choice.why_simulated = "no site bench is configured";
    choice.scenario = options.sim_default;
    return RUN_OK;
}

std::string simulated_bench_text(const BENCH_SESSION& session) {
    const std::string lab =
        session.lab.kept_folder().empty() ? "a private simulated lab" : "the lab kept by 'khbench lab start'";
    return "simulated bench (" + session.choice.why_simulated + "): " + lab;
}

RUN_STATUS open_lab(const BENCH_OPTIONS& options, BENCH_SESSION& session) {
    if (const RUN_STATUS selected = select_bench(options, session.choice); selected != RUN_OK) {
        return selected;
    }
    const std::string error = session.lab.open(session.choice.scenario, session.choice.simulated);
    if (!error.empty()) {
        print_error(error);
        return RUN_FAILED;
    }
    if (session.choice.simulated) {
        std::fprintf(stderr, "khbench: %s\n", simulated_bench_text(session).c_str());
        std::fflush(stderr);
    }
    return RUN_OK;
}

std::string BENCH_SESSION::address() const {
    return server_address();
}

std::string BENCH_SESSION::address_origin() const {
    return choice.simulated ? std::string("the simulated lab")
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
           cable_origin(options, dut) + ") is not on the JTAG server at " + server_address() + " (" +
           server_cables_text() + ")";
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
    print_error(jtag_error_text(error));
    if (!advice.empty()) {
        print_error(advice);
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

RUN_STATUS BENCH_SESSION::start_recording(const BENCH_OPTIONS& options, bool dut) {
    if (options.svf_check && options.svf_dir.empty()) {
        print_error("--svf-check goes with --record-svf");
        return RUN_USAGE;
    }
    if (options.record_dir.empty() && options.svf_dir.empty()) {
        return RUN_OK;
    }
    std::error_code failed;
    if (!options.svf_dir.empty()) {
        m_svf_title = "'" + options.command + "'";
        m_svf_check = options.svf_check;
        if (!svf_prepare_folders(options.svf_dir, options.record_dir.empty(), m_svf_folder, m_svf_scratch)) {
            return RUN_USAGE;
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
        print_error(options.record_dir + ": cannot be used as the recording folder" +
                    (failed ? " (" + failed.message() + ")" : std::string()));
        return RUN_USAGE;
    }
    // The server writes the recordings there: a folder that takes no file is named now, with the
    // system's reason, rather than as a recording that could not start.
    if (const int error = fio_folder_write_error(m_folder); error != 0) {
        print_error(m_folder + ": the recording folder cannot be written (" + std::strerror(error) + ")");
        return RUN_USAGE;
    }
    std::vector<RECORDED_CABLE> cables;
    std::string error;
    TPC_CHAIN chain = 0;
    if (!find_cable(chosen_cable(options, false), chain, error)) {
        print_error(error);
        return RUN_FAILED;
    }
    cables.push_back({chain, "hub", ""});
    if (dut) {
        if (!find_cable(chosen_cable(options, true), chain, error)) {
            print_error(error);
            return RUN_FAILED;
        }
        cables.push_back({chain, "dut", ""});
    }
    for (const RECORDED_CABLE& cable : cables) {
        char state[8] = {};
        const TPC_ERROR result =
            tpc_start_jtag_recording(cable.chain, m_folder.c_str(), cable.name.c_str(), state);
        if (result == TPC_PORT_IN_USE) {
            print_error("the " + cable.name + " cable is already being recorded by " + tpc_get_error_info());
            return RUN_FAILED;
        }
        if (result != TPC_OK) {
            print_error("the " + cable.name + " cable cannot be recorded: " + tpc_get_error_info() +
                        " (error " + std::to_string(result) + ")");
            return RUN_FAILED;
        }
        m_recorded.push_back(cable);
        m_recorded.back().start_state = state;
        if (std::string(state) != "RST") {
            print_error("the " + cable.name + " cable's recording starts in TAP state " + state +
                        " (another program uses it): decode it with 'khbench trace --start " + state + "'");
        }
    }
    return RUN_OK;
}

std::vector<std::string> BENCH_SESSION::stop_recording() {
    std::vector<std::string> files;
    for (const RECORDED_CABLE& cable : m_recorded) {
        if (tpc_stop_jtag_recording(cable.chain) != TPC_OK) {
            print_error("the recording of the " + cable.name +
                        " cable is incomplete: " + tpc_get_error_info());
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

} // namespace

RUN_STATUS take_lease(const BENCH_OPTIONS& options, BENCH_SESSION& session) {
    const uint32_t wait_ms =
        options.wait_s < 0 ? UINT32_MAX : static_cast<uint32_t>(std::min(options.wait_s * 1000.0, 4.0e9));
    const char* label = options.lease_label.c_str();
    TPC_ERROR result = tpc_acquire_lease_with_label(options.command.c_str(), label, 0, &session.lease);
    if (result == TPC_BENCH_LEASED && wait_ms > 0) {
        std::fprintf(stderr, "khbench: waiting for the bench, held by %s\n", tpc_get_error_info());
        std::fflush(stderr);
        result = tpc_acquire_lease_with_label(options.command.c_str(), label, wait_ms, &session.lease);
        if (result == TPC_BENCH_LEASED) {
            session.busy = true;
            print_error("the bench is still busy after " + seconds_text(options.wait_s) + " s, held by " +
                        tpc_get_error_info());
            return RUN_BENCH;
        }
    }
    if (result == TPC_BENCH_LEASED) {
        session.busy = true;
        print_error(std::string("the bench is busy, held by ") + tpc_get_error_info());
        return RUN_BENCH;
    }
    if (result != TPC_OK) {
        print_error("the bench cannot be reached: " + std::string(tpc_get_error_info()) + " (JTAG error " +
                    std::to_string(result) + ")");
        return RUN_BENCH;
    }
    return RUN_OK;
}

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

RUN_STATUS hold_bench(BENCH_OPTIONS& options, BENCH_SESSION& session) {
    if (const RUN_STATUS opened = open_lab(options, session); opened != RUN_OK) {
        return opened;
    }
    std::vector<TPC_HARDWARE> cables;
    if (!reach_server(cables)) {
        return RUN_BENCH;
    }
    // The simulated lab gives the power scripts a folder of its own; a site bench must name one that
    // exists on this machine before the bench is taken.
    if (const std::string problem = session.choice.simulated ? "" : power_script_dir_problem();
        !problem.empty()) {
        print_error(problem);
        return RUN_USAGE;
    }
    if (const RUN_STATUS taken = take_lease(options, session); taken != RUN_OK) {
        return taken;
    }
    // Should the command be killed with its whole process group, the file guardian still
    // removes the power scripts (they hold the password), and holds the lease until then.
    thr_start_file_guardian({tpc_lease_descriptor(session.lease)});
    return RUN_OK;
}

std::string describe_bench(const BENCH_OPTIONS& options, const BENCH_SESSION& session) {
    std::string text;
    if (session.choice.simulated) {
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

RUN_STATUS open_bench(BENCH_OPTIONS& options, BENCH_SESSION& session,
                      std::unique_ptr<PGMD_KH_MANAGER>& manager) {
    if (const RUN_STATUS held = hold_bench(options, session); held != RUN_OK) {
        return held;
    }
    manager = std::make_unique<PGMD_KH_MANAGER>();
    std::string why;
    if (!select_cable(*manager, options, false, why) || !select_cable(*manager, options, true, why)) {
        print_error(why);
        return RUN_FAILED;
    }
    if (!manager->check_tpc_hardware()) {
        print_error("the hub cable and the DUT cable must be two different cables");
        return RUN_USAGE;
    }
    return session.start_recording(options);
}

RUN_STATUS prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir) {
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
            print_error(work_dir + ": cannot be used as the work folder" +
                        (failed ? " (" + failed.message() + ")" : std::string()));
            return RUN_USAGE;
        }
    }
    // Every command that uses the bench writes there (the power scripts, the programming
    // files): a folder that cannot take a file stops it before the bench is touched, naming
    // the system's reason, rather than ending every test on a power switch that never ran.
    if (const int error = fio_folder_write_error("."); error != 0) {
        const std::string folder = FIO_FILE_SYSTEM::get_current_directory();
        print_error((folder.empty() ? work_dir : folder) + ": the work folder cannot be written (" +
                    std::strerror(error) + ")");
        return RUN_USAGE;
    }
    return RUN_OK;
}
