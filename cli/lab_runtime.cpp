// The simulated lab behind khbench: starting and stopping khsim and khjtagserver
// in a run folder, the state file of a kept lab, and the settings and
// environment that point the library and the power-control stand-ins at it.
//
// A private lab is cleaned up three ways: the session's destructor on a normal
// end or an internal error; PR_SET_PDEATHSIG, which ends both processes when
// khbench dies; and a small clean-up process that waits on a pipe from khbench
// and, when the pipe closes without a "done" line (a signal or a crash),
// removes the run folder once the lab processes are gone.
#include "lab_runtime.h"

#include "cfg/site_settings.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The ids written into khjtagserver's configuration for the two cables: the hub cable is served on
// khsim's xvc_hub port and the DUT cable on its xvc_dut port.
constexpr int k_hub_id = 101; // cable "KH-Hub"
constexpr int k_dut_id = 102; // cable "KH-DUT"

// A non-empty KHBENCH_LIBEXEC overrides the compiled-in path: with KHBENCH_LIBEXEC=/opt/kh and
// name "khsim" the result is "/opt/kh/khsim".
std::string executable_path(const char* name, const char* built_in) {
    const char* libexec = std::getenv("KHBENCH_LIBEXEC");
    if (libexec && *libexec) {
        return std::string(libexec) + "/" + name;
    }
    return built_in;
}

// The parent returns at once with the child's pid (-1 when fork fails) without waiting for exec. A
// detached child starts its own session so it outlives khbench. An attached one asks for SIGTERM
// when its parent dies.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, bool detached) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (detached) {
        setsid();
    } else {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // PR_SET_PDEATHSIG only covers a parent death after the prctl call. If khbench died
        // between fork and here, the child was already reparented, getppid differs from the pid
        // saved before fork, and the child quits instead of running on unowned.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        ::close(null_fd);
    }
    // O_CLOEXEC closes this descriptor at exec while the dup2 copies on 1 and 2 stay open. When
    // the log cannot be opened, the child keeps the parent's stdout and stderr.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // execv returns only on failure; the child then exits with 127, which wait_for sees as an
    // early exit.
    execv(args[0], args.data());
    _exit(127);
}

// Alive and not a zombie (a kept lab's processes are reaped by whoever adopted them).
bool process_alive(pid_t pid) {
    // Signal 0 only checks that the pid exists; EPERM means it exists under another user, so it
    // counts as alive. In /proc stat the state letter follows the last ')' and a blank, so "42
    // (khsim) Z ..." reads as dead. An unreadable stat file counts as alive.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z';
}

// True while `pid` is one of our lab processes: its command line names the run folder.
bool is_lab_process(pid_t pid, const std::string& folder) {
    // cmdline holds the arguments separated by NUL bytes, so the folder is matched anywhere in any
    // argument. Both lab processes name the run folder in their arguments (ports file, config),
    // which tells them apart from a process that reused the pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !folder.empty() && text.find(folder) != std::string::npos;
}

// Sends SIGTERM and polls every 10 ms for up to 3 s. waitpid catches our own child; process_alive
// covers a kept lab's process, which is not our child. After the deadline come SIGKILL and a
// blocking waitpid.
void end_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid || !process_alive(pid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Reaps the child when it has ended; for a pid that is not our child, waitpid fails and this
// returns false.
bool child_exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Polls `ready` every 10 ms for up to 20 s, and gives up early once `pid` has exited, so a process
// that failed at start does not cost the whole 20 s.
template <class F> bool wait_for(F ready, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        if (child_exited(pid)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Parses "key=value" lines into integers. Lines without '=' are skipped, a later duplicate key
// wins, and a non-numeric value becomes 0. A missing file gives an empty map.
std::map<std::string, int> read_key_numbers(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::map<std::string, int> values;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
    }
    return values;
}

// A successful connect is the sign that khjtagserver is listening on the socket.
bool can_connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// The last non-empty line of a log, added to the error when a lab process did not start; "" when
// the log is missing or empty.
std::string last_log_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

// mkdtemp creates the folder with mode 0700, the mode is_private_folder and is_run_folder check
// later. "" on failure.
std::string make_run_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/khbench-lab.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        return "";
    }
    return pattern;
}

// A fresh password per process: the stand-ins check the one the library sends.
std::string session_password() {
    // Each of the 24 characters is random_device output modulo the 36 characters of the set.
    std::random_device device;
    static const char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < 24; ++i) {
        text += k_chars[device() % (sizeof(k_chars) - 1)];
    }
    return text;
}

// These are read by the signal handler. -1 means there is nothing to end, which is also the value
// kept for a detached lab.
volatile sig_atomic_t g_sim_pid = -1; // private lab processes for the signal handler
volatile sig_atomic_t g_server_pid = -1;

// Uses only kill and _exit, so no destructor runs. The run folder is left to the clean-up process,
// which sees the pipe close without "done". 2 is the "interrupted" exit status.
extern "C" void on_interrupt(int) {
    if (g_server_pid > 0) {
        ::kill(static_cast<pid_t>(g_server_pid), SIGTERM);
    }
    if (g_sim_pid > 0) {
        ::kill(static_cast<pid_t>(g_sim_pid), SIGTERM);
    }
    _exit(2);
}

// Forks the clean-up process; returns the pipe's write end (-1 on failure).
// khbench writes "F <folder>" and "P <pid>" lines as the lab comes up and
// "done" after a clean stop; when the pipe closes without "done", the process
// ends the lab processes still running and removes the folder.
int start_janitor() {
    // Both ends are close-on-exec, so lab processes spawned later do not inherit the write end. An
    // inherited copy would keep the pipe open while they run.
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
        // Its own session keeps a terminal's SIGINT or SIGHUP for khbench's process group from
        // reaching it. Closing its copy of the write end lets read return 0 once khbench's copy
        // closes.
        setsid();
        ::close(fds[1]);
        const int null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; null_fd >= 0 && fd <= 2; ++fd) {
            dup2(null_fd, fd); // let whoever reads khbench's output see its end when khbench ends
        }
        std::string received;
        char buffer[256];
        ssize_t n = 0;
        // Blocks until every write end is closed: when khbench closes the pipe, exits, crashes or
        // is killed.
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
        std::istringstream lines(received);
        std::string line;
        std::string folder;
        std::vector<pid_t> pids;
        // A "done" line ends the process without touching anything. Otherwise the last "F" line
        // gives the folder and each "P" line a pid.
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
            // SIGTERM is repeated every 10 ms, up to 300 times (about 3 s), while the pid exists
            // and its command line still names the folder. With no folder received, is_lab_process
            // is false and nothing is signalled.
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
    // lstat, so a symlink never counts as a directory. The folder must belong to this user and
    // have no group or other permission bits, as mkdtemp and mkdir 0700 make it.
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

// A run folder made by make_run_folder: "khbench-lab.XXXXXX", private to this user.
bool is_run_folder(const std::string& folder) {
    // Both the name prefix and privacy must hold before a folder is removed. For example,
    // "/tmp/khbench-lab.a1B2c3" owned by us with mode 0700 passes, and "/home/user" does not.
    return std::filesystem::path(folder).filename().string().rfind("khbench-lab.", 0) == 0 &&
           is_private_folder(folder);
}

void tell_janitor(int fd, const std::string& text) {
    if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0) {
        // The clean-up process is gone; nothing else to do.
    }
}

} // namespace

// The executables and the scenario are checked before anything is created. The folder is reported
// to the clean-up process before any spawn, and each pid right after its spawn, so it can clean up
// after a crash at any later point. On a failed start, stop_lab undoes everything and the log's
// last line joins the error.
std::string start_lab(const std::string& scenario, bool detached, LAB_INFO& lab, int janitor_fd) {
    lab = LAB_INFO{};
    lab.scenario = scenario;
    const std::string khsim = executable_path("khsim", KHBENCH_KHSIM_EXE);
    const std::string server = executable_path("khjtagserver", KHBENCH_KHJTAGSERVER_EXE);
    for (const std::string& exe : {khsim, server}) {
        if (::access(exe.c_str(), X_OK) != 0) {
            return exe + ": not found or not executable (build it, or set KHBENCH_LIBEXEC)";
        }
    }
    if (!scenario.empty() && ::access(scenario.c_str(), R_OK) != 0) {
        return scenario + ": cannot be read";
    }
    lab.folder = make_run_folder();
    if (lab.folder.empty()) {
        return "cannot create a temporary run folder";
    }
    tell_janitor(janitor_fd, "F " + lab.folder + "\n");
    ::mkdir((lab.folder + "/scripts").c_str(), 0700);
    const std::string ports_file = lab.folder + "/ports";
    // Port 0 lets each listener take a free port; the chosen numbers come back through ports_file
    // as key=value lines.
    std::vector<std::string> sim_args = {
        khsim, "--xvc-hub-port", "0", "--xvc-dut-port", "0",       "--rbb-hub-port", "0", "--rbb-dut-port",
        "0",   "--control-port", "0", "--ports-file",   ports_file};
    if (!scenario.empty()) {
        sim_args.push_back("--scenario");
        sim_args.push_back(std::filesystem::absolute(scenario).string());
    }
    const std::string sim_log = lab.folder + "/khsim.log";
    lab.sim_pid = spawn(sim_args, sim_log, detached);
    // Only an attached process is handed to the signal handler; a detached lab is left running
    // when khbench ends.
    g_sim_pid = detached ? -1 : lab.sim_pid;
    tell_janitor(janitor_fd, "P " + std::to_string(lab.sim_pid) + "\n");
    // Ready once the ports file holds control, xvc_hub and xvc_dut; the rbb ports are not
    // required. A partly written file fails this check and is read again 10 ms later.
    const bool sim_ready = wait_for(
        [&] {
            const auto ports = read_key_numbers(ports_file);
            if (!ports.count("control") || !ports.count("xvc_hub") || !ports.count("xvc_dut")) {
                return false;
            }
            lab.ports = ports;
            return true;
        },
        lab.sim_pid);
    if (!sim_ready) {
        const std::string why = last_log_line(sim_log);
        stop_lab(lab);
        return "the simulated bench did not start" + (why.empty() ? std::string() : ": " + why);
    }
    const std::string config = lab.folder + "/khjtagserver.ini";
    lab.socket = lab.folder + "/jtag.sock";
    // The temporary stream is flushed and closed at the end of this statement, before the server
    // that reads the file is spawned.
    std::ofstream(config) << "[server]\nsocket = " << lab.socket << "\n"
                          << "[cable]\nname = KH-Hub\nbackend = xvc\naddress = 127.0.0.1:"
                          << lab.ports["xvc_hub"] << "\nport = xvc-hub@127.0.0.1\nid = " << k_hub_id << "\n"
                          << "[cable]\nname = KH-DUT\nbackend = xvc\naddress = 127.0.0.1:"
                          << lab.ports["xvc_dut"] << "\nport = xvc-dut@127.0.0.1\nid = " << k_dut_id << "\n";
    const std::string server_log = lab.folder + "/khjtagserver.log";
    lab.server_pid = spawn({server, "--config", config}, server_log, detached);
    g_server_pid = detached ? -1 : lab.server_pid;
    tell_janitor(janitor_fd, "P " + std::to_string(lab.server_pid) + "\n");
    if (!wait_for([&] { return can_connect_unix(lab.socket); }, lab.server_pid)) {
        const std::string why = last_log_line(server_log);
        stop_lab(lab);
        return "the JTAG server did not start" + (why.empty() ? std::string() : ": " + why);
    }
    return "";
}

// When this lab's pids are the ones the signal handler holds, the handler is disarmed before they
// are ended.
void stop_lab(LAB_INFO& lab) {
    if (lab.sim_pid == g_sim_pid || lab.server_pid == g_server_pid) {
        g_sim_pid = -1;
        g_server_pid = -1;
    }
    // A kept lab's processes are not our children: check they still are the lab's before ending them.
    for (pid_t* pid : {&lab.server_pid, &lab.sim_pid}) {
        // A pid that already exited (reaped here) or whose command line no longer names the run
        // folder becomes -1, which end_process skips.
        if (*pid > 0 && (child_exited(*pid) || !is_lab_process(*pid, lab.folder))) {
            *pid = -1;
        }
        end_process(*pid);
        *pid = -1;
    }
    // Only a folder that passes is_run_folder is removed, so a state file naming some other folder
    // cannot get it deleted.
    if (is_run_folder(lab.folder)) {
        std::error_code ignored;
        std::filesystem::remove_all(lab.folder, ignored);
    }
}

void apply_lab_settings(const LAB_INFO& lab) {
    const std::string supply = "127.0.0.1:" + std::to_string(lab.ports.at("control"));
    const std::string scripts = lab.folder + "/scripts/";
    const std::string password = session_password();
    site_setting_override("jtag_server", "unix:" + lab.socket);
    // Tools the library runs (the suite's programmer) reach the lab's server through the environment.
    ::setenv("KHBENCH_JTAG_SERVER", ("unix:" + lab.socket).c_str(), 1);
    site_setting_override("power_host", "khlab-power");
    site_setting_override("power_user", "tstuser");
    site_setting_override("power_password", password);
    site_setting_override("power_supply_address", supply);
    site_setting_override("power_script_dir", scripts);
    site_setting_override("power_host_script_dir", scripts);
    site_setting_override("power_python", KHBENCH_PYTHON3);
    site_setting_override("power_perl", KHBENCH_PERL);
    const std::string lab_dir = KHBENCH_LAB_DIR;
    // For example, power on runs "<python3> <lab dir>/power/power_on.py".
    const std::string power = std::string(KHBENCH_PYTHON3) + " " + lab_dir + "/power/";
    site_setting_override("remote_update_power_off", power + "power_off.py");
    site_setting_override("remote_update_power_on", power + "power_on.py");
    site_setting_override("remote_update_powercycle", power + "powercycle.py");
    ::setenv("PERL5LIB", (lab_dir + "/perl").c_str(), 1);
    ::setenv("PYTHONPATH", (lab_dir + "/python").c_str(), 1);
    ::setenv("KHLAB_POWER_HOST", "khlab-power", 1);
    ::setenv("KHLAB_POWER_USER", "tstuser", 1);
    ::setenv("KHLAB_POWER_PASSWORD", password.c_str(), 1);
    ::setenv("KHLAB_SUPPLY_ADDRESS", supply.c_str(), 1);
}

// The suite's bin folder goes first, so its tools win over ones of the same name. With no PATH it
// becomes the only entry.
void put_suite_tools_on_path() {
    const char* path = std::getenv("PATH");
    const std::string value =
        std::string(KHBENCH_SUITE_BIN_DIR) + (path && *path ? ":" + std::string(path) : "");
    ::setenv("PATH", value.c_str(), 1);
}

// For example, /tmp/khbench-1000/lab.state for uid 1000 when XDG_RUNTIME_DIR is unset or empty.
std::string lab_state_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder =
        runtime && *runtime ? std::string(runtime) + "/khbench" : "/tmp/khbench-" + std::to_string(getuid());
    return folder + "/lab.state";
}

// mkdir's result is not checked, since an existing folder is fine; is_private_folder decides
// whether it may hold the state. The keys written are the ones read_running_lab parses, with one
// "port.<name>" line per port.
bool write_lab_state(const LAB_INFO& lab, std::string& error) {
    const std::string file = lab_state_file();
    const std::string folder = std::filesystem::path(file).parent_path().string();
    ::mkdir(folder.c_str(), 0700);
    if (!is_private_folder(folder)) {
        error = folder + ": not a private folder of this user";
        return false;
    }
    std::ofstream out(file, std::ios::trunc);
    out << "folder=" << lab.folder << "\nsocket=" << lab.socket << "\nscenario=" << lab.scenario
        << "\nsim_pid=" << lab.sim_pid << "\nserver_pid=" << lab.server_pid << "\n";
    for (const auto& [name, port] : lab.ports) {
        out << "port." << name << "=" << port << "\n";
    }
    out.close();
    // The stream state after close covers a failed open and a failed write alike.
    if (!out) {
        error = file + ": cannot be written";
        return false;
    }
    return true;
}

// Fills `lab` from the state file, ignoring unknown keys. It then accepts the lab only if the
// folder is a run folder, the control port is known, both processes are alive and still name the
// folder, and the socket accepts a connection.
bool read_running_lab(LAB_INFO& lab) {
    // Only a state file in this user's private folder is trusted: it names a folder that 'lab stop' removes.
    lab = LAB_INFO{};
    const std::string file = lab_state_file();
    if (!is_private_folder(std::filesystem::path(file).parent_path().string())) {
        return false;
    }
    std::ifstream in(file);
    if (!in) {
        return false;
    }
    lab = LAB_INFO{};
    std::string line;
    while (std::getline(in, line)) {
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
        } else if (key.rfind("port.", 0) == 0) {
            lab.ports[key.substr(5)] = std::atoi(value.c_str());
        }
    }
    // A rejected folder is cleared, so the returned lab names no folder.
    if (!is_run_folder(lab.folder)) {
        lab.folder.clear();
        return false;
    }
    return lab.ports.count("control") && process_alive(lab.sim_pid) &&
           is_lab_process(lab.sim_pid, lab.folder) && process_alive(lab.server_pid) &&
           is_lab_process(lab.server_pid, lab.folder) && can_connect_unix(lab.socket);
}

// The same handler serves all three signals. Without a private lab both pids are -1, and the
// handler only exits with status 2.
void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

// Sending "done" only after stop_lab tells the clean-up process there is nothing left to do. After
// a failed start, open already sent it. Closing the fd here lets the clean-up process read end of
// file and exit.
BENCH_SESSION::~BENCH_SESSION() {
    if (m_private) {
        g_sim_pid = -1;
        g_server_pid = -1;
        stop_lab(m_lab);
        tell_janitor(m_janitor_fd, "done\n");
    }
    if (m_janitor_fd >= 0) {
        ::close(m_janitor_fd);
    }
}

// A site JTAG server is used as is; asking for a scenario then is an error. Without a scenario, a
// kept lab is used when it still runs; otherwise a private lab is started. The handlers and the
// clean-up process come first, so they cover the lab from its first process.
std::string BENCH_SESSION::open(const std::string& scenario) {
    put_suite_tools_on_path();
    if (!site_setting("jtag_server").empty()) {
        return scenario.empty() ? ""
                                : "--bench needs the simulated lab, but the site settings name a JTAG server";
    }
    LAB_INFO kept;
    if (scenario.empty() && read_running_lab(kept)) {
        apply_lab_settings(kept);
        return "";
    }
    install_interrupt_handlers();
    m_janitor_fd = start_janitor();
    const std::string error = start_lab(scenario, false, m_lab, m_janitor_fd);
    if (!error.empty()) {
        // start_lab's failure path already ended the processes and removed the folder, so "done"
        // keeps the clean-up process from doing it again.
        tell_janitor(m_janitor_fd, "done\n"); // start_lab cleaned up already
        return error;
    }
    m_private = true;
    apply_lab_settings(m_lab);
    return "";
}
