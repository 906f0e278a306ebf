// The simulated lab: starting and stopping khsim, khjtagserver and the
// simulated power-control host in a run folder, the state file of a kept lab,
// the settings and environment that point the library and the power-control
// stand-ins at it, and the bench session of one command.
//
// A private lab is cleaned up three ways: the session's destructor on a normal
// end or an internal error; PR_SET_PDEATHSIG, which ends both processes when
// the program dies; and a small clean-up process that waits on a pipe from the
// program and, when the pipe closes without a "done" line (a signal or a
// crash), removes the run folder once the lab processes are gone.
#include "khlab.h"
#include "khlab_detail.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"
#include "gen/gen.h"
#include "thr/thr.h"
#include "tpc/tpc_wire.h"

#include "line_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace khlab {

namespace {

// True while `pid` is one of our lab processes: its command line names the run folder.
bool is_lab_process(pid_t pid, const std::string& folder) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !folder.empty() && text.find(folder) != std::string::npos;
}

std::string make_run_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/khbench-lab.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        return "";
    }
    return pattern;
}

// A fresh password per process: the stand-ins check the one the library sends.
const std::string& session_password() {
    static const std::string text = [] {
        std::random_device device;
        static const char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string chars;
        for (int i = 0; i < 24; ++i) {
            chars += k_chars[device() % (sizeof(k_chars) - 1)];
        }
        return chars;
    }();
    return text;
}

// Where the settings pointed at a lab came from, for messages that name a setting's origin.
const char* const k_lab_origin = "the simulated lab";
const char* const k_lab_status_origin = "the simulated lab (./remote_update)";

volatile sig_atomic_t g_sim_pid = -1; // private lab processes for the interrupt hook
volatile sig_atomic_t g_server_pid = -1;
volatile sig_atomic_t g_power_pid = -1;

// Interrupt hook (platform/thr): ends the processes of a private lab.
void stop_private_lab() {
    if (g_server_pid > 0) {
        ::kill(static_cast<pid_t>(g_server_pid), SIGTERM);
    }
    if (g_sim_pid > 0) {
        ::kill(static_cast<pid_t>(g_sim_pid), SIGTERM);
    }
    if (g_power_pid > 0) {
        ::kill(static_cast<pid_t>(g_power_pid), SIGTERM);
    }
}

// Forks the clean-up process; returns the pipe's write end (-1 on failure).
// The program writes "F <folder>" and "P <pid>" lines as the lab comes up and
// "done" after a clean stop; when the pipe closes without "done", the process
// ends the lab processes still running and removes the folder.
int start_janitor() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        setsid();
        ::close(fds[1]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; null_fd >= 0 && fd <= 2; ++fd) {
            dup2(null_fd, fd); // let whoever reads the program's output see its end when it ends
        }
        std::string received;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        std::istringstream lines(received);
        std::string line;
        std::string folder;
        std::vector<pid_t> pids;
        while (std::getline(lines, line)) {
            if (line == "done") {
                _exit(0);
            }
            if (line.rfind("F ", 0) == 0) {
                folder = line.substr(2);
            } else if (line.rfind("P ", 0) == 0) {
                pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 2)));
            }
        }
        for (const pid_t lab_pid : pids) {
            for (int i = 0; i < 300 && ::kill(lab_pid, 0) == 0 && is_lab_process(lab_pid, folder); ++i) {
                ::kill(lab_pid, SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        _exit(0);
    }
    ::close(fds[0]);
    return fds[1];
}

// A folder of this user that nobody else may enter.
bool is_private_folder(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

// A run folder made by make_run_folder: "khbench-lab.XXXXXX", private to this user.
bool is_run_folder(const std::string& folder) {
    return std::filesystem::path(folder).filename().string().rfind("khbench-lab.", 0) == 0 &&
           is_private_folder(folder);
}

void tell_janitor(int fd, const std::string& text) {
    if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) {
        // The clean-up process is gone; nothing else to do.
    }
}

// The configuration of the lab's khjtagserver: its socket and one cable per entry of `cables`.
khjtag::SERVER_CONFIG server_config(const std::string& socket, const std::vector<cable>& cables,
                                    const std::map<std::string, int>& ports) {
    khjtag::SERVER_CONFIG config;
    config.socket_path = socket;
    for (const cable& c : cables) {
        khjtag::CABLE_CONFIG entry;
        entry.name = c.name;
        entry.backend = "xvc";
        entry.address = "127.0.0.1:" + std::to_string(ports.at(c.listener));
        std::string listener = c.listener;
        std::replace(listener.begin(), listener.end(), '_', '-');
        entry.port = c.port.empty() ? listener + "@127.0.0.1" : c.port;
        entry.id = c.id;
        config.cables.push_back(entry);
    }
    return config;
}

} // namespace

std::vector<cable> bench_cables() {
    return {{"KH-Hub", k_hub_cable_id, "xvc_hub", ""}, {"KH-DUT", k_dut_cable_id, "xvc_dut", ""}};
}

std::string start(const options& what, lab& lab) {
    lab = khlab::lab{};
    lab.scenario = what.scenario;
    for (const std::string& exe : {khsim_executable(), khjtagserver_executable()}) {
        if (::access(exe.c_str(), X_OK) != 0) {
            return exe + ": not found or not executable (build it, or set KHBENCH_LIBEXEC)";
        }
    }
    if (!what.scenario.empty() && ::access(what.scenario.c_str(), R_OK) != 0) {
        return what.scenario + ": cannot be read";
    }
    lab.folder = make_run_folder();
    if (lab.folder.empty()) {
        return "cannot create a temporary run folder";
    }
    tell_janitor(what.janitor_fd, "F " + lab.folder + "\n");
    ::mkdir((lab.folder + "/scripts").c_str(), 0700);
    // The signal handler and the clean-up process learn each pid before the wait for it.
    auto spawned = [&what](volatile sig_atomic_t& signal_pid) {
        return [&what, &signal_pid](pid_t pid) {
            signal_pid = what.detached ? -1 : pid;
            tell_janitor(what.janitor_fd, "P " + std::to_string(pid) + "\n");
        };
    };
    std::string error = detail::launch_khsim(lab.folder, what.scenario, what.detached, spawned(g_sim_pid),
                                             lab.sim_pid, lab.ports);
    const std::string config = lab.folder + "/khjtagserver.ini";
    lab.socket = lab.folder + "/jtag.sock";
    if (error.empty()) {
        khjtag::SERVER_CONFIG settings = server_config(lab.socket, what.cables, lab.ports);
        if (what.server_settings) {
            what.server_settings(settings);
        }
        khjtag::write_server_config(config, settings, error);
    }
    if (error.empty()) {
        error = detail::launch_server(config, lab.socket, lab.folder + "/khjtagserver.log", what.detached,
                                      spawned(g_server_pid), lab.server_pid);
    }
    if (error.empty()) {
        // The power_python setting's interpreter when the site names one, else python3 as PATH finds it now.
        const std::string python =
            site_setting_is_default("power_python") ? python3() : site_setting("power_python");
        error = detail::launch_power_host(lab.folder, python, supply_address(lab), what.detached,
                                          spawned(g_power_pid), lab.power_pid, lab.python);
    }
    if (!error.empty()) {
        stop(lab);
    }
    return error;
}

void stop(lab& lab) {
    if (lab.sim_pid == g_sim_pid || lab.server_pid == g_server_pid || lab.power_pid == g_power_pid) {
        g_sim_pid = -1;
        g_server_pid = -1;
        g_power_pid = -1;
    }
    // A kept lab's processes are not our children: check they still are the lab's before ending them.
    for (pid_t* pid : {&lab.power_pid, &lab.server_pid, &lab.sim_pid}) {
        if (*pid > 0 && (detail::child_exited(*pid) || !is_lab_process(*pid, lab.folder))) {
            *pid = -1;
        }
        end_process(*pid);
        *pid = -1;
    }
    if (is_run_folder(lab.folder)) {
        std::error_code ignored;
        std::filesystem::remove_all(lab.folder, ignored);
    }
}

std::string supply_address(const lab& lab) {
    return "127.0.0.1:" + std::to_string(lab.ports.at("control"));
}

std::string apply_settings(const lab& lab) {
    const std::string supply = supply_address(lab);
    const std::string scripts = lab.folder + "/scripts/";
    const std::string& password = session_password();
    site_setting_override("jtag_server", "unix:" + lab.socket, k_lab_origin);
    // Tools the library runs (the suite's programmer) reach the lab's server through the environment.
    ::setenv("KHBENCH_JTAG_SERVER", ("unix:" + lab.socket).c_str(), 1);
    // A simulated run never touches the user's own user ini file (variable 93 steers the
    // programmer): the lab keeps one in its folder, for this process and every tool it runs.
    ::setenv("KHBENCH_USER_INI", (lab.folder + "/user.ini").c_str(), 1);
    cfg_reload_user_ini_file();
    site_setting_override("power_host", "khlab-power", k_lab_origin);
    site_setting_override("power_user", "tstuser", k_lab_origin);
    site_setting_override("power_password", password);
    site_setting_override("power_supply_address", supply);
    site_setting_override("power_script_dir", scripts);
    site_setting_override("power_host_script_dir", scripts);
    // The lab's interpreters, unless the site's settings name them: an earlier lab's value is
    // forgotten first. The power host runs the python scripts given to its own interpreter.
    site_setting_override("power_python", "");
    if (site_setting_is_default("power_python")) {
        site_setting_override("power_python", lab.python.empty() ? python3() : lab.python);
    }
    site_setting_override("power_perl", "");
    if (site_setting_is_default("power_perl")) {
        site_setting_override("power_perl", perl());
    }
    // The remote-update bench's scripts import nothing outside lab/ (-E: no PYTHON* variables, -S: no
    // site) and leave no compiled files in it (-B).
    const std::string power = site_setting("power_python") + " -B -E -S " + stand_in_dir() + "/power/";
    site_setting_override("remote_update_power_off", power + "power_off.py");
    site_setting_override("remote_update_power_on", power + "power_on.py");
    site_setting_override("remote_update_powercycle", power + "powercycle.py");
    // Without a status folder of the site's (or of the command line's), the remote-update status files
    // go to ./remote_update: a simulated test never writes into the site's fixed folder on this machine,
    // and the settings listing of a run shows the folder actually used.
    if (site_setting_is_default("remote_update_dir") ||
        site_setting_origin("remote_update_dir") == k_lab_status_origin) {
        std::error_code failed;
        const std::filesystem::path folder = std::filesystem::absolute("remote_update", failed);
        if (!failed) {
            site_setting_override("remote_update_dir", folder.string(), k_lab_status_origin);
        }
    }
    ::setenv("PERL5LIB", (stand_in_dir() + "/perl").c_str(), 1);
    ::setenv("PYTHONPATH", (stand_in_dir() + "/python").c_str(), 1);
    ::setenv("KHLAB_POWER_HOST", "khlab-power", 1);
    ::setenv("KHLAB_POWER_USER", "tstuser", 1);
    ::setenv("KHLAB_POWER_PASSWORD", password.c_str(), 1);
    ::setenv("KHLAB_SUPPLY_ADDRESS", supply.c_str(), 1);
    ::setenv("KHLAB_POWER_HOST_SOCKET", (lab.folder + "/power.sock").c_str(), 1);
    return password;
}

void put_suite_tools_on_path() {
    const char* path = std::getenv("PATH");
    const std::string value = suite_bin_dir() + (path && *path ? ":" + std::string(path) : "");
    ::setenv("PATH", value.c_str(), 1);
}

std::string state_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder =
        runtime && *runtime ? std::string(runtime) + "/khbench" : "/tmp/khbench-" + std::to_string(getuid());
    return folder + "/lab.state";
}

bool write_state(const lab& lab, std::string& error) {
    const std::string file = state_file();
    const std::string folder = std::filesystem::path(file).parent_path().string();
    ::mkdir(folder.c_str(), 0700);
    if (!is_private_folder(folder)) {
        error = folder + ": not a private folder of this user";
        return false;
    }
    std::ofstream out(file, std::ios::trunc);
    out << "folder=" << lab.folder << "\nsocket=" << lab.socket << "\nscenario=" << lab.scenario
        << "\nsim_pid=" << lab.sim_pid << "\nserver_pid=" << lab.server_pid << "\npower_pid=" << lab.power_pid
        << "\n";
    for (const auto& [name, port] : lab.ports) {
        out << "port." << name << "=" << port << "\n";
    }
    out.close();
    if (!out) {
        error = file + ": cannot be written";
        return false;
    }
    return true;
}

namespace {

std::string forced_stop_file() {
    return state_file() + ".stopped";
}

} // namespace

void note_forced_stop(const lab& lab, const std::string& holder) {
    const std::string stamp = gen_time_text(std::time(nullptr), "%H:%M:%S");
    std::ofstream out(forced_stop_file(), std::ios::trunc);
    out << "folder=" << lab.folder << "\nat=" << stamp << "\nholder=" << holder << "\n";
}

std::string forced_stop_text(const std::string& folder) {
    if (folder.empty()) {
        return "";
    }
    LINE_READER in(forced_stop_file());
    std::string stopped;
    std::string at;
    for (std::string_view text; in.next_line(text);) {
        const std::string line(text);
        if (line.rfind("folder=", 0) == 0) {
            stopped = line.substr(7);
        } else if (line.rfind("at=", 0) == 0) {
            at = line.substr(3);
        }
    }
    return stopped == folder ? "the simulated lab was stopped by 'khbench lab stop --force' at " + at : "";
}

bool read_running(lab& lab) {
    // Only a state file in this user's private folder is trusted: it names a folder that 'lab stop' removes.
    lab = khlab::lab{};
    const std::string file = state_file();
    if (!is_private_folder(std::filesystem::path(file).parent_path().string())) {
        return false;
    }
    LINE_READER in(file);
    if (!in.is_open()) {
        return false;
    }
    for (std::string_view text; in.next_line(text);) {
        const std::string line(text);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "folder") {
            lab.folder = value;
        } else if (key == "socket") {
            lab.socket = value;
        } else if (key == "scenario") {
            lab.scenario = value;
        } else if (key == "sim_pid") {
            lab.sim_pid = std::atoi(value.c_str());
        } else if (key == "server_pid") {
            lab.server_pid = std::atoi(value.c_str());
        } else if (key == "power_pid") {
            lab.power_pid = std::atoi(value.c_str());
        } else if (key.rfind("port.", 0) == 0) {
            lab.ports[key.substr(5)] = std::atoi(value.c_str());
        }
    }
    if (!is_run_folder(lab.folder)) {
        lab.folder.clear();
        return false;
    }
    lab.python = detail::read_power_host_python(lab.folder);
    return lab.ports.count("control") && detail::process_alive(lab.sim_pid) &&
           is_lab_process(lab.sim_pid, lab.folder) && detail::process_alive(lab.server_pid) &&
           is_lab_process(lab.server_pid, lab.folder) && tpc_wire_unix_answers(lab.socket);
}

void install_interrupt_handlers() {
    thr_install_interrupt_handler();
    thr_add_interrupt_hook(stop_private_lab);
}

session::~session() {
    if (m_private) {
        g_sim_pid = -1;
        g_server_pid = -1;
        g_power_pid = -1;
        stop(m_lab);
        tell_janitor(m_janitor_fd, "done\n");
    }
    if (m_janitor_fd >= 0) {
        ::close(m_janitor_fd);
    }
}

std::string session::open(const std::string& scenario, bool simulated) {
    put_suite_tools_on_path();
    if (!simulated) {
        return "";
    }
    lab kept;
    if (scenario.empty() && read_running(kept)) {
        apply_settings(kept);
        m_kept_folder = kept.folder;
        return "";
    }
    install_interrupt_handlers();
    m_janitor_fd = start_janitor();
    options what;
    what.scenario = scenario;
    what.janitor_fd = m_janitor_fd;
    const std::string error = start(what, m_lab);
    if (!error.empty()) {
        tell_janitor(m_janitor_fd, "done\n"); // start() cleaned up already
        return error;
    }
    m_private = true;
    apply_settings(m_lab);
    return "";
}

} // namespace khlab
