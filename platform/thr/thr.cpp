// Thread library implementation: command lines run by posix_spawn of /bin/sh in a
// process group of their own, waited for through a pidfd (poll() with the time limit
// as time-out; a 10 ms waitpid loop where pidfds are missing); the interrupt handler
// with its fixed-size registries of files and hooks, which a signal handler can
// walk without allocating.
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
#include <poll.h>
#include <spawn.h>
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

// Waits for `pid` until `deadline_ms` (< 0: no deadline) has passed; true when it ended.
bool wait_until_done(pid_t pid, long deadline_ms) {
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
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            poll(&entry, 1, left < 0 ? -1 : static_cast<int>(std::min<long>(left, 60000)));
        } else {
            sleep_ms(left < 0 ? 10 : std::min<long>(left, 10));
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
    if (!wait_until_done(pid, limit_s == 0 ? -1 : static_cast<long>(limit_s) * 1000)) {
        stop_group(pid, k_term_grace_ms);
        g_timeouts.push_back(THR_TIMEOUT{command, limit_s});
        g_last_timed_out = true;
    }
    const int status = reap(pid);
    g_running_pid = 0;
    return status;
}

int thr_system(const std::string& command) {
    return thr_run(command);
}

void thr_sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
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
