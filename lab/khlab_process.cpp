// Processes of the simulated lab: where the programs are, spawning a process
// into a log, ending it, waiting for it to come up, khsim's ports file,
// khjtagserver's socket, and the line protocol of khsim's control socket.
#include "khlab.h"
#include "khlab_detail.h"

#include "cfg/install_layout.h"
#include "cfg/site_settings.h"
#include "thr/thr.h"
#include "tpc/tpc_wire.h"

#include "line_reader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace khlab {

namespace {

// KHBENCH_LIBEXEC/name, else the program of this installation or build tree.
std::string libexec_path(const char* name) {
    // Any non-empty KHBENCH_LIBEXEC wins over the installation layout; an empty value counts as
    // unset. The name is appended after a "/", so the variable names a folder.
    const char* libexec = std::getenv("KHBENCH_LIBEXEC");
    if (libexec && *libexec) {
        return std::string(libexec) + "/" + name;
    }
    return cfg_install_program(name);
}

// khsim's ports file ("name=port" lines); true once the listeners the lab needs are in.
bool read_ports(const std::string& path, std::map<std::string, int>& ports) {
    // The file is reread from the start on every call. wait_for polls this every 10 ms while khsim
    // may still be writing it, so a missing, empty or half-written file simply gives false.
    LINE_READER in(path);
    std::map<std::string, int> values;
    for (std::string_view text; in.next_line(text);) {
        const std::string line(text);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            // A line without '=' is skipped. A repeated name keeps its last value. atoi turns a
            // non-numeric value into 0, which still counts as present.
            values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
    }
    // Only these three names are required. Other entries, such as the rbb ports, are copied when
    // present but never waited for. `ports` is left untouched until all three are in, so a partial
    // file never reaches the caller.
    if (!values.count("control") || !values.count("xvc_hub") || !values.count("xvc_dut")) {
        return false;
    }
    ports = values;
    return true;
}

// Joins `what` and the log's last non-empty line with ": ". For example, "A" with a last line "B"
// gives "A: B", and an empty or missing log gives just "A".
std::string with_reason(const std::string& what, const std::string& log) {
    const std::string why = last_log_line(log);
    return what + (why.empty() ? std::string() : ": " + why);
}

} // namespace

namespace detail {

// Signal 0 only tests that the pid exists. EPERM means it exists but belongs to someone else, so
// it still counts as alive before the zombie check.
bool process_alive(pid_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) {
        return false;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state letter sits two characters after the last ')'. rfind is used because the command
    // name in parentheses may itself hold ')'. An unreadable or too short stat line, such as from
    // a process gone between the two checks, counts as alive.
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z';
}

// With WNOHANG, waitpid returns 0 while the child runs and -1 for a pid that is not (or no longer)
// a child of this process. So only the call that reaps the child returns true, and any later call
// for the same pid returns false.
bool child_exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace detail

std::string khsim_executable() {
    return libexec_path("khsim");
}

std::string khjtagserver_executable() {
    return libexec_path("khjtagserver");
}

std::string stand_in_dir() {
    return cfg_install_folder(CFG_INSTALL_STAND_INS);
}

std::string scenario_path(const std::string& name) {
    return cfg_install_folder(CFG_INSTALL_SCENARIOS) + "/" + name;
}

std::string suite_bin_dir() {
    return cfg_install_folder(CFG_INSTALL_SUITE_TOOLS);
}

// A name with a '/' is returned as is. Otherwise each PATH entry is tried in order, and an empty
// entry means ".". For example, "/usr/bin::/bin" tries /usr/bin/x, then ./x, then /bin/x. An unset
// PATH tries only ./x. When nothing matches, the bare name comes back, and execv in spawn then
// fails with status 127.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    // Using `<=` lets a trailing ':' yield a last empty entry. The loop ends once start moves past
    // the end of the string.
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        // access(X_OK) also succeeds on a searchable directory, so directories are skipped
        // explicitly.
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

std::string python3() {
    return find_program("python3");
}

std::string perl() {
    return find_program("perl");
}

// The parent gets the child's pid, or -1 when fork fails. argv[0] must be a path, because execv
// does no PATH search; callers resolve it with find_program or libexec_path.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, bool detached) {
    // Taken before fork, so the child can tell whether its parent died before PR_SET_PDEATHSIG
    // took effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // A detached child gets its own session and outlives this process. An attached one is sent
    // SIGTERM when its parent thread ends.
    if (detached) {
        setsid();
    } else {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent already died between fork and prctl, the child has been reparented and
        // would never get the signal, so it gives up at once.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    // Standard input is /dev/null, so the child never reads from the caller's terminal.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        ::close(null_fd);
    }
    // The log is truncated on each start and readable by the owner only. The dup2 copies do not
    // carry O_CLOEXEC, so stdout and stderr survive the exec while the extra descriptor closes. If
    // the log cannot be opened, the child keeps the parent's output.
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
    execv(args[0], args.data());
    // Reached only when execv fails. wait_for then sees the child exit and stops early.
    _exit(127);
}

// Non-positive pids are ignored, including the -1 a failed fork leaves, so they never reach
// thr_stop_child.
void end_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    thr_stop_child(pid, 3000);
}

// Polls every 10 ms for at most 20 seconds. `ready` is checked before the exit test, so a process
// that became ready and then ended still counts as started. An early exit ends the wait with
// false, and the child has then already been reaped by child_exited.
bool wait_for(const std::function<bool()>& ready, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        if (detail::child_exited(pid)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns "" for a missing or empty log. At a line over the length limit, reading stops and the
// last line before it is returned.
std::string last_log_line(const std::string& path) {
    // A log may be long: it is streamed, only its lines' length is limited.
    LINE_READER in(path, LINE_STREAM_LIMITS);
    std::string last;
    for (std::string_view line; in.next_line(line);) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

std::string check_scenario(const std::string& scenario) {
    const std::string khsim = khsim_executable();
    if (::access(khsim.c_str(), X_OK) != 0) {
        return khsim + ": not found or not executable (build it, or set KHBENCH_LIBEXEC)";
    }
    // Both ends are close-on-exec. The child's dup2 copies on 1 and 2 are the only write ends left
    // after exec, once the parent has closed fds[1], so the read loop below sees end of file when
    // khsim ends.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "cannot check the scenario " + scenario + ": " + std::strerror(errno);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return "cannot check the scenario " + scenario + ": " + std::strerror(error);
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
        }
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execl(khsim.c_str(), khsim.c_str(), "--check", "--scenario", scenario.c_str(), nullptr);
        _exit(127);
    }
    ::close(fds[1]);
    // khsim says one line; more is kept to a few kilobytes whatever it prints.
    std::string said;
    char buffer[4096];
    // Reads until end of file. EINTR retries, and any other error stops reading. Output beyond 64
    // KiB is still drained but no longer kept, so the child never blocks on a full pipe. At most
    // 65536 + 4095 bytes are kept.
    for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        if (said.size() < 65536) {
            said.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return "";
    }
    std::string last;
    // Keeps the last non-empty line of what khsim printed, whether or not it ended in "\n".
    for (size_t start = 0; start < said.size();) {
        const size_t end = std::min(said.find('\n', start), said.size());
        if (end > start) {
            last = said.substr(start, end - start);
        }
        start = end + 1;
    }
    constexpr std::string_view k_prefix = "khsim: ";
    // "khsim: bad line" becomes "bad line"; the caller is expected to add its own context.
    if (last.rfind(k_prefix, 0) == 0) {
        last.erase(0, k_prefix.size());
    }
    // With no output, the status is reported instead. A death by signal is shown as 128 + the
    // signal number, so SIGKILL (9) reads as status 137.
    return last.empty() ? scenario + ": khsim --check ended with status " +
                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                        : last;
}

std::string detail::launch_khsim(const std::string& folder, const std::string& scenario, bool detached,
                                 const std::function<void(pid_t)>& spawned, pid_t& pid,
                                 std::map<std::string, int>& ports) {
    const std::string ports_file = folder + "/ports";
    // Every listener is asked for port 0. The ports actually used are learned only from the ports
    // file that read_ports parses.
    std::vector<std::string> args = {khsim_executable(),
                                     "--xvc-hub-port",
                                     "0",
                                     "--xvc-dut-port",
                                     "0",
                                     "--rbb-hub-port",
                                     "0",
                                     "--rbb-dut-port",
                                     "0",
                                     "--control-port",
                                     "0",
                                     "--ports-file",
                                     ports_file};
    if (!scenario.empty()) {
        args.push_back("--scenario");
        // The path is made absolute against this process's working directory. An empty scenario
        // adds no option at all.
        args.push_back(std::filesystem::absolute(scenario).string());
    }
    // The cables' round trip of a real bench, when the settings ask for one (benchmarks).
    const std::string latency = site_setting("sim_latency_us");
    // Both an empty setting and "0" leave the option out. Any other text is passed through
    // unchecked.
    if (!latency.empty() && latency != "0") {
        args.push_back("--latency-us");
        args.push_back(latency);
    }
    const std::string log = folder + "/khsim.log";
    pid = spawn(args, log, detached);
    // The callback gets the pid right after fork, before the wait, so the caller can record it for
    // cleanup even when startup then fails.
    spawned(pid);
    if (!wait_for([&] { return read_ports(ports_file, ports); }, pid)) {
        return with_reason("the simulated bench did not start", log);
    }
    return "";
}

std::string detail::launch_server(const std::string& config, const std::string& socket,
                                  const std::string& log, bool detached,
                                  const std::function<void(pid_t)>& spawned, pid_t& pid) {
    pid = spawn({khjtagserver_executable(), "--config", config}, log, detached);
    spawned(pid);
    // Ready as soon as a request on the Unix socket is answered, not merely when the process
    // exists.
    if (!wait_for([&] { return tpc_wire_unix_answers(socket); }, pid)) {
        return with_reason("the JTAG server did not start", log);
    }
    return "";
}

std::string detail::launch_power_host(const std::string& folder, const std::string& interpreter,
                                      const std::string& supply, bool detached,
                                      const std::function<void(pid_t)>& spawned, pid_t& pid,
                                      std::string& python) {
    const std::string ready = folder + "/power_host";
    const std::string log = folder + "/power_host.log";
    // find_program gives execv a path, while the interpreter's name as given is passed to the
    // script as its last argument. -S keeps Python from importing its site module. The other
    // arguments are the socket to listen on, khsim's control address and the file through which
    // the host reports readiness.
    pid = spawn({find_program(interpreter), "-S", stand_in_dir() + "/python/khlab_power_host.py",
                 folder + "/power.sock", supply, ready, interpreter},
                log, detached);
    spawned(pid);
    // Readiness is the "python=" line appearing in <folder>/power_host, which is the `ready` path
    // passed to the script. `python` is overwritten on every poll, so on failure it holds "".
    if (!wait_for([&] { return !(python = read_power_host_python(folder)).empty(); }, pid)) {
        return with_reason("the simulated power-control host did not start (" + interpreter + ")", log);
    }
    return "";
}

// Only the first line is looked at. A missing file, any other first line, or "python=" with
// nothing after it all give "".
std::string detail::read_power_host_python(const std::string& folder) {
    LINE_READER in(folder + "/power_host");
    std::string_view line;
    if (!in.next_line(line)) {
        return "";
    }
    return line.substr(0, 7) == "python=" ? std::string(line.substr(7)) : "";
}

std::string start_khsim(const std::string& folder, const std::string& scenario, bool detached, pid_t& pid,
                        std::map<std::string, int>& ports) {
    // The public forms pass a callback that ignores the pid.
    return detail::launch_khsim(
        folder, scenario, detached, [](pid_t) {}, pid, ports);
}

std::string start_server(const std::string& config, const std::string& socket, const std::string& log,
                         bool detached, pid_t& pid) {
    return detail::launch_server(
        config, socket, log, detached, [](pid_t) {}, pid);
}

control::~control() {
    close();
}

bool control::connect(int port) {
    // Any earlier connection and any reply bytes still buffered from it are dropped first.
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    const int one = 1;
    // Each request is one short line followed by a wait for its reply, so Nagle's algorithm would
    // delay every round trip. A failure to set the option is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_fd = fd;
    return true;
}

void control::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Clearing the buffer keeps bytes from an old connection from being read as replies on a new
    // one.
    m_pending.clear();
}

// Sends one line, then reads reply lines until "ok" (true) or a line starting with "error" (false,
// with that line in *error). Lines in between are appended to *out, even when the request then
// fails. For example, the reply "a 1\nok\n" adds "a 1" and returns true. recv blocks with no
// timeout. Bytes after the closing line stay in m_pending for the next request.
bool control::run(const std::string& line, std::vector<std::string>* out, std::string* error) {
    const std::string request = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    if (m_fd < 0 || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        if (error) {
            *error = "no control connection";
        }
        return false;
    }
    while (true) {
        const size_t end = m_pending.find('\n');
        if (end == std::string::npos) {
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            // Zero means the peer closed the connection. A partial line already received stays in
            // m_pending.
            if (n <= 0) {
                if (error) {
                    *error = "the control connection was lost";
                }
                return false;
            }
            m_pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        const std::string text = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        if (text == "ok") {
            return true;
        }
        // This is a prefix test, so any line beginning with "error" ends the request as a failure.
        if (text.rfind("error", 0) == 0) {
            if (error) {
                *error = text;
            }
            return false;
        }
        if (out) {
            out->push_back(text);
        }
    }
}

// Failures of the request are ignored, giving an empty map or whatever lines arrived first. Each
// line splits at its first space: "power on" gives power = "on", and "idle" gives idle = "". A
// repeated name keeps its last value.
std::map<std::string, std::string> control::state() {
    std::vector<std::string> lines;
    run("state", &lines);
    std::map<std::string, std::string> values;
    for (const auto& line : lines) {
        const size_t blank = line.find(' ');
        values[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return values;
}

} // namespace khlab
