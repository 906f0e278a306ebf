// Thread library implementation: command lines run by posix_spawn of /bin/sh in a
// process group of their own, waited for through a pidfd (poll() with the time limit
// as time-out; a 10 ms waitpid loop where pidfds are missing). With an output sink
// the same poll() reads the command's standard output and error from two pipes and
// hands on whole lines; once the command has ended, what is left in the pipes is read
// without waiting (a child it left behind may hold them open). The interrupt handler
// has fixed-size registries of files and hooks, which a signal handler can walk
// without allocating.
#include "thr/thr.h"

#include "cfg/site_settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr unsigned k_default_tool_timeout_s = 3600;
constexpr int k_term_grace_ms = 2000; // SIGTERM to SIGKILL of a command past its limit

// The command that runs now, for the interrupt handler (0: none).
volatile sig_atomic_t g_running_pid = 0;

std::vector<THR_TIMEOUT> g_timeouts; // commands stopped at their limit, not yet taken
bool g_last_timed_out = false;       // the last thr_run was stopped at its limit
THR_OUTPUT_SINK g_output_sink;       // receives what commands print (empty: none)

// Files the interrupt handler removes. A slot is filled, then marked used; the
// handler reads only used slots.
constexpr int k_file_slots = 8;
constexpr size_t k_path_size = 4096;
char g_files[k_file_slots][k_path_size];
volatile sig_atomic_t g_file_used[k_file_slots];

using HOOK = void (*)();
constexpr int k_hook_slots = 4;
HOOK volatile g_hooks[k_hook_slots];
HOOK volatile g_final_hook = nullptr; // called after the others, just before the exit

void sleep_ms(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Signals a command's process group: first SIGTERM, then (after up to `grace_ms`
// waiting for the shell to end) SIGKILL to whatever of the group is left. Reaps
// nothing, so the pid cannot be reused meanwhile. Async-signal-safe.
void stop_group(pid_t pid, int grace_ms) {
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += 10) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            break;
        }
        sleep_ms(10);
    }
    kill(-pid, SIGKILL);
}

} // namespace

void thr_stop_child(pid_t pid, unsigned grace_ms, bool terminate) {
    if (pid <= 0) {
        return;
    }
    if (terminate) {
        kill(pid, SIGTERM);
    }
    for (unsigned waited = 0; waited < grace_ms; waited += 10) {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD && kill(pid, 0) != 0)) {
            return; // reaped, or (not our child) gone
        }
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool thr_write_all(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, at, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        at += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

constexpr size_t k_max_line = 16384; // a longer line is handed on in pieces of this size

// The pipes of a command's standard output and error while an output sink is set, and the
// lines they carry, handed to the sink whole.
class OUTPUT_CAPTURE {
public:
    explicit OUTPUT_CAPTURE(std::string tool) : m_tool(std::move(tool)) {}
    ~OUTPUT_CAPTURE() {
        for (STREAM& stream : m_streams) {
            close_fd(stream.read_fd);
            close_fd(stream.write_fd);
        }
    }
    OUTPUT_CAPTURE(const OUTPUT_CAPTURE&) = delete;
    OUTPUT_CAPTURE& operator=(const OUTPUT_CAPTURE&) = delete;

    bool open() {
        for (STREAM& stream : m_streams) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                return false;
            }
            stream.read_fd = fds[0];
            stream.write_fd = fds[1];
        }
        return true;
    }
    // Standard output and error of the command to start.
    void add_to(posix_spawn_file_actions_t& actions) const {
        posix_spawn_file_actions_adddup2(&actions, m_streams[0].write_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, m_streams[1].write_fd, 2);
    }
    // Once the command runs, only it holds the writing ends.
    void started() {
        for (STREAM& stream : m_streams) {
            close_fd(stream.write_fd);
        }
    }
    // Adds the open pipes to a poll() list.
    void add_to(std::vector<pollfd>& entries) const {
        for (const STREAM& stream : m_streams) {
            if (stream.read_fd >= 0) {
                entries.push_back(pollfd{stream.read_fd, POLLIN, 0});
            }
        }
    }
    // Reads what poll() found ready (each pipe once, so a busy one cannot starve the wait).
    void read_ready(const std::vector<pollfd>& entries) {
        for (const pollfd& entry : entries) {
            for (size_t i = 0; i < 2; ++i) {
                if (entry.fd == m_streams[i].read_fd && entry.revents != 0) {
                    read_once(i);
                }
            }
        }
    }
    // After the command ended: what is left in the pipes (at most 1 MiB each: a child it left
    // behind may go on writing), then the unfinished lines.
    void drain() {
        for (size_t i = 0; i < 2; ++i) {
            if (m_streams[i].read_fd >= 0) {
                fcntl(m_streams[i].read_fd, F_SETFL, O_NONBLOCK);
                for (int reads = 0; reads < 128 && m_streams[i].read_fd >= 0 && read_once(i); ++reads) {
                }
            }
            if (!m_streams[i].pending.empty()) {
                hand_on(i, m_streams[i].pending);
                m_streams[i].pending.clear();
            }
        }
    }

private:
    struct STREAM {
        int read_fd = -1;    // our end
        int write_fd = -1;   // the command's end, until it started
        std::string pending; // the start of an unfinished line
    };

    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    // One read from pipe `i`; false at its end (it is closed then) or when nothing is there.
    bool read_once(size_t i) {
        STREAM& stream = m_streams[i];
        char buffer[8192];
        const ssize_t got = read(stream.read_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) {
                close_fd(stream.read_fd);
            }
            return false;
        }
        stream.pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end = stream.pending.find('\n'); end != std::string::npos;
             end = stream.pending.find('\n', start)) {
            hand_on(i, stream.pending.substr(start, end - start));
            start = end + 1;
        }
        stream.pending.erase(0, start);
        while (stream.pending.size() >= k_max_line) {
            hand_on(i, stream.pending.substr(0, k_max_line));
            stream.pending.erase(0, k_max_line);
        }
        return true;
    }
    // A line to the sink: without a carriage return at its end, other control characters
    // (but tabs) dropped, secrets masked.
    void hand_on(size_t i, const std::string& line) {
        THR_TOOL_OUTPUT output{THR_TOOL_EVENT::LINE, m_tool, "", i == 1, 0};
        for (const char c : line) {
            if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
                output.text += c;
            }
        }
        output.text = site_settings_mask_secrets(output.text);
        g_output_sink(output);
    }

    std::string m_tool;  // the tool's name for its lines
    STREAM m_streams[2]; // standard output, standard error
};

// Waits for `pid` until `deadline_ms` (< 0: no deadline) has passed, reading what it prints
// into `capture` (when not null); true when it ended.
bool wait_until_done(pid_t pid, long deadline_ms, OUTPUT_CAPTURE* capture) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            return true;
        }
        const long left = deadline_ms < 0 ? -1 : deadline_ms - elapsed_ms();
        if (deadline_ms >= 0 && left <= 0) {
            if (pidfd >= 0) {
                close(pidfd);
            }
            return false;
        }
        std::vector<pollfd> entries;
        if (pidfd >= 0) {
            entries.push_back(pollfd{pidfd, POLLIN, 0});
        }
        if (capture) {
            capture->add_to(entries);
        }
        // Without a pidfd the end of the command is looked for every 10 ms.
        const long wait_ms = pidfd >= 0 ? (left < 0 ? 60000 : std::min<long>(left, 60000))
                                        : (left < 0 ? 10 : std::min<long>(left, 10));
        if (entries.empty()) {
            sleep_ms(wait_ms);
            continue;
        }
        if (poll(entries.data(), entries.size(), static_cast<int>(wait_ms)) > 0 && capture) {
            capture->read_ready(entries);
        }
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

void remove_registered_files() {
    for (int i = 0; i < k_file_slots; ++i) {
        if (g_file_used[i]) {
            unlink(g_files[i]);
        }
    }
}

extern "C" void on_interrupt(int) {
    const pid_t running = static_cast<pid_t>(g_running_pid);
    if (running > 0) {
        stop_group(running, 500);
    }
    remove_registered_files();
    for (int i = 0; i < k_hook_slots; ++i) {
        const HOOK hook = g_hooks[i];
        if (hook) {
            hook();
        }
    }
    if (const HOOK final_hook = g_final_hook) {
        final_hook();
    }
    _exit(2);
}

} // namespace

unsigned thr_tool_timeout_s() {
    const std::string text = site_setting("tool_timeout_s");
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
        return k_default_tool_timeout_s;
    }
    return static_cast<unsigned>(std::stoul(text));
}

int thr_run(const std::string& command) {
    std::fflush(stdout);
    std::fflush(stderr);
    g_last_timed_out = false;
    const unsigned limit_s = thr_tool_timeout_s();
    const std::string tool = g_output_sink ? thr_tool_name(command) : "";
    std::unique_ptr<OUTPUT_CAPTURE> capture;
    if (g_output_sink) {
        capture = std::make_unique<OUTPUT_CAPTURE>(tool);
        if (!capture->open()) {
            return -1;
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal that comes while the command starts is held until the interrupt handler
    // knows the command's pid, so that the handler never leaves it running; the command
    // itself starts with the caller's mask.
    THR_HOLD_INTERRUPTS held;
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &held.previous());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
        capture->add_to(actions);
    }
    pid_t pid = 0;
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return -1;
    }
    g_running_pid = pid;
    held.release();
    if (capture) {
        capture->started();
        g_output_sink(THR_TOOL_OUTPUT{THR_TOOL_EVENT::STARTED, tool, "", false, 0});
    }
    if (!wait_until_done(pid, limit_s == 0 ? -1 : static_cast<long>(limit_s) * 1000, capture.get())) {
        stop_group(pid, k_term_grace_ms);
        g_timeouts.push_back(THR_TIMEOUT{command, limit_s});
        g_last_timed_out = true;
    }
    const int status = reap(pid);
    g_running_pid = 0;
    if (capture) {
        capture->drain();
        capture.reset();
        g_output_sink(THR_TOOL_OUTPUT{THR_TOOL_EVENT::ENDED, tool, "", false, status});
    }
    return status;
}

int thr_system(const std::string& command) {
    return thr_run(command);
}

void thr_sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string thr_tool_name(const std::string& command) {
    std::istringstream words(command);
    std::vector<std::string> names;
    for (std::string word; words >> word && names.size() < 2;) {
        word.erase(std::remove(word.begin(), word.end(), '\''), word.end());
        const size_t slash = word.rfind('/');
        names.push_back(slash == std::string::npos ? word : word.substr(slash + 1));
    }
    if (names.empty()) {
        return command;
    }
    static const char* const k_interpreters[] = {"perl", "python", "python3", "sh", "bash"};
    const bool interpreter =
        std::find(std::begin(k_interpreters), std::end(k_interpreters), names[0]) != std::end(k_interpreters);
    return interpreter && names.size() > 1 ? names[0] + " " + names[1] : names[0];
}

void thr_set_output_sink(THR_OUTPUT_SINK sink) {
    g_output_sink = std::move(sink);
}

std::string thr_shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::vector<THR_TIMEOUT> thr_take_timeouts() {
    std::vector<THR_TIMEOUT> taken;
    taken.swap(g_timeouts);
    return taken;
}

bool thr_last_run_timed_out() {
    return g_last_timed_out;
}

void thr_install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

void thr_add_interrupt_hook(void (*hook)()) {
    for (int i = 0; i < k_hook_slots; ++i) {
        if (g_hooks[i] == hook) {
            return;
        }
    }
    for (int i = 0; i < k_hook_slots; ++i) {
        if (g_hooks[i] == nullptr) {
            g_hooks[i] = hook;
            return;
        }
    }
}

void thr_remove_interrupt_hook(void (*hook)()) {
    for (int i = 0; i < k_hook_slots; ++i) {
        if (g_hooks[i] == hook) {
            g_hooks[i] = nullptr;
        }
    }
}

void thr_clear_interrupt_hooks() {
    for (int i = 0; i < k_hook_slots; ++i) {
        g_hooks[i] = nullptr;
    }
    g_final_hook = nullptr;
}

void thr_set_final_interrupt_hook(void (*hook)()) {
    g_final_hook = hook;
}

THR_HOLD_INTERRUPTS::THR_HOLD_INTERRUPTS() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&interrupts, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &interrupts, &m_previous);
}

THR_HOLD_INTERRUPTS::~THR_HOLD_INTERRUPTS() {
    release();
}

void THR_HOLD_INTERRUPTS::release() {
    if (m_held) {
        m_held = false;
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
}

THR_REMOVE_ON_INTERRUPT::THR_REMOVE_ON_INTERRUPT(const std::string& path) : m_slot(-1) {
    if (path.empty() || path.size() >= k_path_size) {
        return;
    }
    for (int i = 0; i < k_file_slots; ++i) {
        if (!g_file_used[i]) {
            std::memcpy(g_files[i], path.c_str(), path.size() + 1);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_file_used[i] = 1;
            m_slot = i;
            return;
        }
    }
}

THR_REMOVE_ON_INTERRUPT::~THR_REMOVE_ON_INTERRUPT() {
    if (m_slot >= 0) {
        g_file_used[m_slot] = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}
