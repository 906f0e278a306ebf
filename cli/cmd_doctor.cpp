// khbench doctor: checks a site before its first run, in the order a run meets
// things: the settings file and the bench chosen, the JTAG server (address and
// where it was set, its version, the two cables), the hub's chain and the
// kestrel node, the power control (the real scripts, and which Net::Telnet and
// pexpect the interpreters would load), the script folders, the data folder,
// the device data and the suite's tools. Each check prints one line with ✓ or ✗;
// a failed one is followed by what to do. Later checks still run after a failure
// unless they need what failed (no JTAG check without a server).
//
// Messages the library posts during a check, and what the power scripts print on
// standard error, are collected and the last of them is shown with the check
// instead of going to the terminal on their own.
#include "bench_command.h"

#include "cfg/site_settings.h"
#include "khlab.h"
#include "msg/msg.h"
#include "pgmd_kh_engine.h"
#include "thr/thr.h"
#include "tpc/tpc_bits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Counts the checks and prints each.
class DOCTOR {
public:
    // Counts the check as passed and leaves the failure count alone; stdout is flushed at once so
    // the line is out before the next check starts child processes or redirects standard error.
    void pass(const std::string& text) {
        ++m_checks;
        std::printf("\u2713 %s\n", text.c_str());
        std::fflush(stdout);
    }
    // Counts the check and a failure; the "what to do" line is left out when the advice is empty,
    // as for a cable the kestrel check cannot select or an unusable real bench.
    void fail(const std::string& text, const std::string& advice) {
        ++m_checks;
        ++m_failed;
        std::printf("\u2717 %s\n", text.c_str());
        if (!advice.empty()) {
            std::printf("    what to do: %s\n", advice.c_str());
        }
        std::fflush(stdout);
    }
    // Success only when no check failed: with 12 checks and 2 failures it prints "2 of 12 checks
    // failed" and returns KHBENCH_EXIT_FAILED, wherever the failures came.
    int finish() const {
        if (m_failed == 0) {
            std::printf("all %d checks passed\n", m_checks);
            return KHBENCH_EXIT_OK;
        }
        std::printf("%d of %d checks failed\n", m_failed, m_checks);
        return KHBENCH_EXIT_FAILED;
    }

private:
    int m_checks = 0; // checks printed
    int m_failed = 0; // of them failed
};

// While it lives: the library's messages are kept instead of printed, and what child
// processes write to standard error goes into a temporary file.
class QUIET {
public:
    // Library messages leave the terminal and go to a sink that keeps their texts. Standard error
    // is flushed before the swap so text already buffered reaches the real terminal. The temporary
    // file is unlinked right after mkstemp, so it vanishes when its descriptor closes; descriptor
    // 2 then points at it, so child processes started meanwhile inherit it. If mkstemp fails,
    // standard error stays as it was and only posted messages are kept.
    QUIET() {
        msg_set_stderr_output(false);
        m_sink =
            msg_add_sink([this](const MSG_BASE& message) { m_posted.push_back(message.get_msg_text()); });
        std::fflush(stderr);
        char pattern[] = "/tmp/khbench-doctor.XXXXXX";
        m_fd = mkstemp(pattern);
        if (m_fd >= 0) {
            ::unlink(pattern);
            m_saved = ::dup(2);
            ::dup2(m_fd, 2);
        }
    }
    // Puts standard error back first (a no-op after last_words), then removes the sink and lets
    // the library print to standard error again.
    ~QUIET() {
        restore();
        msg_remove_sink(m_sink);
        msg_set_stderr_output(true);
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Not copyable: a copy would restore and close the same descriptors twice, and the sink's
    // lambda holds this object's address.
    QUIET(const QUIET&) = delete;
    QUIET& operator=(const QUIET&) = delete;

    // The last thing said: a line written to standard error, else a posted message ("" when none);
    // secrets masked.
    std::string last_words() {
        // Standard error is restored before reading, so nothing written from here on lands in the
        // file; the read starts from the file's beginning, past the offset the writes left at its
        // end.
        restore();
        std::string text;
        if (m_fd >= 0) {
            char buffer[4096];
            ssize_t n = 0;
            ::lseek(m_fd, 0, SEEK_SET);
            while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        std::istringstream lines(text);
        std::string line;
        std::string last;
        // Keeps the last line holding something other than spaces or tabs: for "open failed\n  \n"
        // the result is "open failed"; a posted message is used only when no such line exists.
        while (std::getline(lines, line)) {
            if (line.find_first_not_of(" \t") != std::string::npos) {
                last = line;
            }
        }
        if (last.empty() && !m_posted.empty()) {
            last = m_posted.back();
        }
        // A script's last words may quote a line that holds the password.
        return site_settings_mask_secrets(last);
    }

private:
    // Runs at most once, since m_saved becomes -1 afterwards; the flush sends text still buffered
    // in stderr into the file before descriptor 2 is switched back.
    void restore() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    // Handle from msg_add_sink, given back to msg_remove_sink in the destructor.
    int m_sink = -1;                   // message sink
    int m_fd = -1;                     // temporary file of standard error
    int m_saved = -1;                  // the real standard error while redirected
    std::vector<std::string> m_posted; // texts the library posted
};

// The first line a command prints on standard output ("" when it fails to run).
std::string first_output_line(const std::string& command) {
    // The command goes through the shell with its standard error discarded, so the caller must
    // quote it as a shell command line. Only the first line is read (at most 4095 bytes) and its
    // trailing CR and LF removed; a non-zero exit status gives "" even when a line was printed.
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        return "";
    }
    char buffer[4096] = {};
    const bool got = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    const int status = ::pclose(pipe);
    std::string line = got ? buffer : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return status == 0 ? line : "";
}

bool inside(const std::string& path, const std::string& folder) {
    std::error_code ignored;
    const std::string file = fs::weakly_canonical(path, ignored).string();
    const std::string root = fs::weakly_canonical(folder, ignored).string();
    return !root.empty() && file.rfind(root + "/", 0) == 0;
}

// Always 0x and eight upper-case digits: 0x2A gives "0x0000002A", ten characters, which fits the
// buffer with its terminator.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// "KEY, from ORIGIN".
std::string from(const char* key) {
    return std::string(key) + ", from " + site_setting_origin(key);
}

// Each problem the settings report is its own failed check; the advice depends on whether its text
// starts with "the environment variable" (rfind at position 0 is a prefix test). Any problem means
// no pass line. The simulated flag only changes the wording when no bench is named.
void check_settings(DOCTOR& doctor, bool simulated) {
    const std::vector<std::string> problems = site_settings_problems();
    for (const std::string& problem : problems) {
        doctor.fail(problem, problem.rfind("the environment variable", 0) == 0
                                 ? "correct or unset the variable"
                                 : "correct the settings file (the README's table lists every setting)");
    }
    if (!problems.empty()) {
        return;
    }
    const std::string file = site_settings_file();
    const std::string bench = site_settings_bench();
    const std::string what = bench.empty()
                                 ? (simulated ? "no bench chosen: the private simulated lab"
                                              : "no bench chosen: the settings outside [bench] sections")
                                 : "bench " + bench;
    if (file.empty()) {
        doctor.pass("settings file: none (" + what + ")");
    } else {
        doctor.pass("settings file " + file + " (" + what + ")");
    }
}

// The server's version and the two cables; false when the server cannot be reached.
bool check_server(DOCTOR& doctor, const BENCH_OPTIONS& options, std::vector<TPC_HARDWARE>& cables) {
    // The version buffer starts zeroed, so an empty string means the server sent no version text,
    // reported as an older server. A failure returns false, and run_doctor then skips the chain
    // and kestrel checks.
    uint32_t protocol = 0;
    char version[TPC_NAME_SIZE] = {};
    const TPC_ERROR error = tpc_get_server_version(&protocol, version, sizeof version);
    if (error != TPC_OK) {
        const std::string advice = tpc_get_error_advice();
        doctor.fail("JTAG server: " + jtag_error_text(error), advice);
        return false;
    }
    doctor.pass("JTAG server " + site_setting("jtag_server") + " (" + from("jtag_server") +
                ") answers: " + (version[0] ? std::string(version) : "a server of an older version") +
                ", protocol " + std::to_string(protocol));
    uint32_t count = 0;
    // Two calls: the first, with no buffer, only reports the count; the second fills a vector of
    // that size. Either TPC_OK or TPC_BUFFER_TOO_SMALL from the first call lets the second run,
    // and the vector is then cut to the count the second call reported.
    TPC_ERROR listed = tpc_get_hardware_list(nullptr, &count, 2000);
    cables.assign(count, TPC_HARDWARE{});
    if (listed == TPC_OK || listed == TPC_BUFFER_TOO_SMALL) {
        listed = tpc_get_hardware_list(cables.data(), &count, 2000);
    }
    if (listed != TPC_OK) {
        doctor.fail("the JTAG server's cables could not be listed: " + jtag_error_text(listed),
                    "check the server's log");
        return false;
    }
    cables.resize(count);
    bool both = true;
    // false is the hub cable, true the DUT cable; both are checked even when the first is missing,
    // and either one missing makes the result false. A cable matches by its name or its persistent
    // id in decimal, and the last match in the list wins.
    for (const bool dut : {false, true}) {
        const std::string wanted = chosen_cable(options, dut);
        const TPC_HARDWARE* found = nullptr;
        for (const TPC_HARDWARE& cable : cables) {
            if (wanted == cable.hardware_name || wanted == std::to_string(cable.persistent_id)) {
                found = &cable;
            }
        }
        if (found == nullptr) {
            doctor.fail(cable_not_found_text(options, dut),
                        std::string("give ") + (dut ? "--dut-cable" : "--hub-cable") + " or set " +
                            (dut ? "dut_cable" : "hub_cable") +
                            " to one of the server's cables ('khbench hw')");
            both = false;
            continue;
        }
        doctor.pass(std::string(dut ? "DUT" : "hub") + " cable " + found->hardware_name + ": id " +
                    std::to_string(found->persistent_id) + ", port " + found->port_name + " (" +
                    cable_origin(options, dut) + ")");
    }
    return both;
}

// The devices of the hub cable's chain, by a chain scan of the JTAG server.
bool check_hub_chain(DOCTOR& doctor, const BENCH_OPTIONS& options) {
    // The chosen hub cable is taken as a persistent id only when it is one to nine decimal digits,
    // so std::stoul stays within 32 bits (999999999 at most): "12" is looked up by id, "usb-1" or
    // a ten-digit string by name.
    const std::string cable = chosen_cable(options, false);
    TPC_HARDWARE hub{};
    const bool is_id =
        !cable.empty() && cable.size() <= 9 && cable.find_first_not_of("0123456789") == std::string::npos;
    TPC_ERROR error = is_id ? tpc_find_hardware(static_cast<uint32_t>(std::stoul(cable)), &hub, 2000)
                            : tpc_find_hardware(cable.c_str(), &hub, 2000);
    if (error == TPC_OK) {
        // The chain stays locked across the scan and both reads and is unlocked before any result
        // is printed, also after a failure.
        error = tpc_lock_chain(hub.chain, 10000);
    }
    std::vector<TPC_DEVICE> devices;
    if (error == TPC_OK) {
        error = tpc_scan_device_chain(hub.chain);
        uint32_t count = 0;
        if (error == TPC_OK) {
            // A first read with no buffer that returns TPC_OK leaves devices empty, which is
            // reported below as a chain holding no device.
            error = tpc_read_device_chain(hub.chain, &count, nullptr, true);
        }
        if (error == TPC_BUFFER_TOO_SMALL) {
            devices.resize(count);
            error = tpc_read_device_chain(hub.chain, &count, devices.data(), true);
        }
        // Read before the unlock, so the text belongs to the scan or read that failed.
        const std::string info = tpc_get_error_info();
        tpc_unlock_chain(hub.chain);
        if (error != TPC_OK) {
            const std::string text = "the hub cable's chain cannot be read: " + info +
                                     " (JTAG client error " + std::to_string(error) + ": " +
                                     tpc_get_error_text(error) + ")";
            doctor.fail(text,
                        "power the bench ('khbench power on') and check that the hub cable is plugged into "
                        "the bench's hub connector");
            return false;
        }
    }
    // Reached with an error only when finding the cable or locking its chain failed; errors inside
    // the block have already returned.
    if (error != TPC_OK) {
        doctor.fail("the hub cable's chain cannot be read: " + jtag_error_text(error),
                    tpc_get_error_advice());
        return false;
    }
    if (devices.empty()) {
        doctor.fail("the hub cable's chain holds no device",
                    "check that the hub cable is on the bench's hub chain");
        return false;
    }
    std::string ids;
    // Each IDCODE is listed in hex; all ones and all zeros also get the library's text for those
    // readings in parentheses, e.g. "0x12345678, 0xFFFFFFFF (...)".
    for (const TPC_DEVICE& device : devices) {
        const uint32_t id = device.idcode;
        ids += (ids.empty() ? "" : ", ") + hex(id) +
               (id == 0xFFFFFFFFu ? std::string(" (") + k_tpc_tdo_all_ones + ")"
                : id == 0         ? std::string(" (") + k_tpc_tdo_all_zeros + ")"
                                  : "");
    }
    doctor.pass("hub chain: " + std::to_string(devices.size()) +
                (devices.size() == 1 ? " device" : " devices") + ", IDCODE " + ids);
    return true;
}

// Loads the controller's kestrel image, finds the kestrel node and reads the slots.
void check_kestrel(DOCTOR& doctor, const BENCH_OPTIONS& options) {
    // A fresh manager selects the hub cable, then the DUT cable; the || stops at the first failure
    // and why carries its text as the whole failed line. The quiet scope starts after this, so
    // only what read_dut_id posts or prints is caught.
    PGMD_KH_MANAGER manager;
    std::string why;
    if (!select_cable(manager, options, false, why) || !select_cable(manager, options, true, why)) {
        doctor.fail(why, "");
        return;
    }
    // Four slots; read_dut_id receives the addresses of pointers to these arrays.
    bool is_dut[4] = {};
    DWORD ids[4] = {};
    bool* is_dut_list = is_dut;
    DWORD* id_list = ids;
    QUIET quiet;
    const bool found = manager.read_dut_id(&is_dut_list, &id_list);
    const std::string said = quiet.last_words();
    if (!found) {
        doctor.fail("the kestrel node was not found on the hub, or the slots could not be read" +
                        (said.empty() ? std::string() : ": " + said),
                    "check that the bench's controller holds the kestrel image (data folder, "
                    "pgm_db/kestrel_hub_simple_default_image.sof) and that the hub cable is the hub's");
        return;
    }
    std::string slots;
    // DUT slots show their id in hex, other non-zero ids are cards shown in decimal, zero is
    // empty: "0 DUT 0x12345678, 1 card 3, 2 empty, 3 empty".
    for (int slot = 0; slot < 4; ++slot) {
        slots += (slot ? ", " : "") + std::to_string(slot) + " " +
                 (is_dut[slot] ? "DUT " + hex(ids[slot])
                  : ids[slot]  ? "card " + std::to_string(ids[slot])
                               : "empty");
    }
    doctor.pass("kestrel node found on the hub; slots: " + slots);
}

// Which module an interpreter loads, and whether that is the lab's stand-in.
void check_module(DOCTOR& doctor, bool simulated, const std::string& interpreter, const std::string& module,
                  const std::string& command, const std::string& package, bool required_here) {
    const std::string file = first_output_line(command);
    const std::string stand_ins = khlab::stand_in_dir();
    if (file.empty()) {
        if (required_here) {
            doctor.fail(interpreter + " cannot load " + module, "install the Debian package " + package);
        }
        return;
    }
    if (inside(file, stand_ins)) {
        if (simulated) {
            doctor.pass(interpreter + " loads " + module + " from the lab's stand-ins (" + file + ")");
        } else {
            doctor.fail(interpreter + " would load the lab's stand-in for " + module + " (" + file +
                            "), which reaches no real host",
                        "remove " + stand_ins + " from PERL5LIB and PYTHONPATH, and install " + package);
        }
        return;
    }
    doctor.pass(interpreter + " loads " + module + " (" + file + ")");
}

// The power scripts run inside a quiet block, so standard error is back and the sink gone before
// the result is printed, with the scripts' last words appended to a failure.
void check_power(DOCTOR& doctor, bool simulated) {
    const std::string host = site_setting("power_host");
    const std::string user = site_setting("power_user");
    const std::string supply = site_setting("power_supply_address");
    PGMD_KH_ENGINE engine;
    std::vector<std::string> rails;
    bool read = false;
    std::string said;
    {
        QUIET quiet;
        read = engine.read_powercntl_bench(rails);
        said = quiet.last_words();
    }
    if (!read) {
        doctor.fail(
            "power control: the power-control host '" + host + "' (" + from("power_host") + ") as '" + user +
                "' did not report the supply at '" + supply + "'" +
                (said.empty() ? std::string() : ": " + said),
            "check power_host, power_user, power_password and power_supply_address, and that the host "
            "and the supply's controller answer ('khbench power status' tries again)");
    } else {
        const DWORD count = static_cast<DWORD>(rails.size());
        // The rails are confirmed first with false, reported as on, then with true, reported as
        // off; when neither confirms, the supply is partly on.
        const std::string state = engine.double_confirm_powercntl_bench(false, rails.data(), count) ? "on"
                                  : engine.double_confirm_powercntl_bench(true, rails.data(), count)
                                      ? "off"
                                      : "partly on";
        doctor.pass("power control: the power-control host '" + host + "' (" + from("power_host") + ") as '" +
                    user + "' reports the supply at '" + supply + "': " + state);
    }
    std::string perl = site_setting("power_perl");
    // An unset power_perl means the perl found on PATH; Net::Telnet is required on every bench.
    perl = perl.empty() ? "perl" : perl;
    check_module(doctor, simulated, "perl (" + perl + ")", "Net::Telnet",
                 thr_shell_quote(perl) + " -MNet::Telnet -e " +
                     thr_shell_quote("print $INC{'Net/Telnet.pm'}"),
                 "libnet-telnet-perl", true);
    // The python script runs on the power-control host: its pexpect is only checked here
    // when that interpreter exists on this machine too (always so in the simulated lab).
    const std::string python = site_setting("power_python");
    // access with X_OK is false for an unset setting, so the check is skipped; a bare name is
    // looked up relative to the working folder, not on PATH.
    if (::access(python.c_str(), X_OK) == 0) {
        check_module(doctor, simulated, "python (" + python + ")", "pexpect",
                     thr_shell_quote(python) + " -c " +
                         thr_shell_quote("import pexpect; print(pexpect.__file__)"),
                     "python3-pexpect (on the power-control host)", simulated);
    }
}

// A folder this user can create files in; "" when so, else why not.
std::string writable(const std::string& folder) {
    // Probes by creating and removing a hidden file, so the answer reflects what this user can
    // really do there. The directory test comes first, which also keeps folder.back() off an empty
    // string. A failure returns the system's text for errno, such as "Permission denied".
    std::error_code failed;
    if (!fs::is_directory(folder, failed)) {
        return "no such folder";
    }
    std::string pattern = folder + (folder.back() == '/' ? "" : "/") + ".khbench-doctor.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    ::unlink(pattern.c_str());
    return "";
}

// remote_update_dir is checked only on a real bench. A power_script_dir problem is split where ":
// set " starts: the text before is the failed line and the advice begins at "set "; that key is
// then dropped so it gets no second line. An empty setting fails as "not set" without a probe.
void check_folders(DOCTOR& doctor, bool simulated) {
    std::vector<const char*> keys = {"power_script_dir"};
    if (!simulated) {
        keys.push_back("remote_update_dir");
    }
    if (const std::string problem = power_script_dir_problem(); !problem.empty()) {
        const size_t advice = problem.find(": set ");
        doctor.fail(problem.substr(0, advice), problem.substr(advice + 2));
        keys.erase(keys.begin());
    }
    for (const char* key : keys) {
        const std::string folder = site_setting(key);
        const std::string why = folder.empty() ? "not set" : writable(folder);
        if (why.empty()) {
            doctor.pass(std::string(key) + " " + folder + " is writable");
        } else {
            doctor.fail(std::string(key) + " " + folder + " (" + from(key) + ") is not writable: " + why,
                        "create the folder for this user, or set " + std::string(key) + " to one");
        }
    }
}

// Two lines every time: the data folder (pgm_db/ first, then the kestrel image inside it, tested
// by opening it for reading) and the device data under device_db_dir, which may differ from
// data_dir.
void check_data(DOCTOR& doctor) {
    const std::string data = site_setting("data_dir");
    const std::string image = data + "/pgm_db/kestrel_hub_simple_default_image.sof";
    if (!fs::is_directory(data + "/pgm_db")) {
        doctor.fail("data folder " + data + " (" + from("data_dir") + ") holds no pgm_db/",
                    "install khbench's data folder, or set data_dir to the folder holding pgm_db/");
    } else if (!std::ifstream(image)) {
        doctor.fail("data folder " + data + " (" + from("data_dir") + ") has no kestrel image " + image,
                    "install khbench's data folder again (the build makes the image)");
    } else {
        doctor.pass("data folder " + data + " (" + from("data_dir") + ")");
    }
    const std::string devices = site_setting("device_db_dir") + "/pgm_db/devices/device_data.txt";
    if (std::ifstream(devices)) {
        doctor.pass("device data " + devices);
    } else {
        doctor.fail("device data " + devices + " (" + from("device_db_dir") + ") cannot be read",
                    "install khbench's data folder, or set device_db_dir");
    }
}

// Searches PATH itself: an empty element means the current folder, each tool takes its first
// executable match, and an unset PATH makes every tool missing. All three share one line; the
// trailing space each name adds is dropped before printing.
void check_suite_tools(DOCTOR& doctor) {
    const char* path = std::getenv("PATH");
    std::string found;
    std::string missing;
    for (const char* tool : {"orvant_sh", "orvant_cpf", "orvant_pgm"}) {
        std::string where;
        std::istringstream folders(path ? path : "");
        std::string folder;
        while (where.empty() && std::getline(folders, folder, ':')) {
            const std::string candidate = (folder.empty() ? "." : folder) + "/" + tool;
            if (::access(candidate.c_str(), X_OK) == 0) {
                where = candidate;
            }
        }
        (where.empty() ? missing : found) += (where.empty() ? std::string(tool) : where) + " ";
    }
    if (!missing.empty()) {
        missing.pop_back();
        doctor.fail("design suite tools not found on PATH: " + missing,
                    "install the design suite and put its tools on PATH (the simulated lab brings its own)");
        return;
    }
    found.pop_back();
    doctor.pass("design suite tools: " + found);
}

// Without a usable bench only settings, data and tools are checked beside the failure. Otherwise a
// lab that fails to open skips the JTAG, power and folder checks. The && runs the chain check only
// after the server and both cables passed, and kestrel only after the chain; power and folders run
// whatever JTAG gave; data and tools always run last.
int run_doctor(BENCH_OPTIONS options) {
    BENCH_SESSION session;
    DOCTOR doctor;
    std::string unusable;
    if (select_bench(options, session.choice, &unusable) != RUN_OK) {
        check_settings(doctor, false);
        doctor.fail(unusable, "choose a bench that the settings describe with its JTAG server");
        check_data(doctor);
        check_suite_tools(doctor);
        return doctor.finish();
    }
    const bool simulated = session.choice.simulated;
    check_settings(doctor, simulated);
    std::string opened;
    {
        QUIET quiet;
        // An empty string means the lab opened; any text is why not.
        opened = session.lab.open(session.choice.scenario, simulated);
    }
    if (!opened.empty()) {
        doctor.fail((simulated ? "the simulated lab did not start: " : "the bench cannot be used: ") + opened,
                    simulated ? "build khbench completely (khsim, khjtagserver), or reinstall it" : "");
    } else {
        if (simulated) {
            doctor.pass("simulated lab: " + khlab::khsim_executable() + " and " +
                        khlab::khjtagserver_executable() + ", stand-ins in " + khlab::stand_in_dir());
        }
        std::vector<TPC_HARDWARE> cables;
        if (check_server(doctor, options, cables) && check_hub_chain(doctor, options)) {
            check_kestrel(doctor, options);
        }
        check_power(doctor, simulated);
        check_folders(doctor, simulated);
    }
    check_data(doctor);
    check_suite_tools(doctor);
    return doctor.finish();
}

// options sits in a shared_ptr so the callback still owns it after this lambda returns; exit_code
// is captured by reference and must outlive the parse. The flags ask add_bench_options for the hub
// and DUT cable options too.
const COMMAND_REGISTRAR k_doctor([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("doctor", "Check the settings, the JTAG server, the bench and the tools");
    auto options = std::make_shared<BENCH_OPTIONS>();
    add_bench_options(cmd, *options, BENCH_HUB_CABLE | BENCH_DUT_CABLE);
    cmd->footer(
        std::string("Checks, in order: the settings file and the bench chosen; the JTAG server (its\n"
                    "address and the setting it came from, its version, the hub and DUT cables); the\n"
                    "hub's chain and IDCODE, and the kestrel node (the controller is loaded with the\n"
                    "kestrel image); the power control through the real scripts, and which Net::Telnet\n"
                    "and pexpect perl and python load; the script folders; the data folder, the device\n"
                    "data and the design suite's tools. Each check prints a line with a tick or a cross\n"
                    "and, when it fails, what to do.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 every check passed, 1 a check failed, 4 an unknown bench or bad options.\n\n"
        "Example: khbench doctor --bench lab-3");
    cmd->callback([&exit_code, options] { exit_code = run_doctor(*options); });
});

} // namespace
