// The worker processes of a run and their packets (test_worker.h).
//
// run_in_worker forks, lets the child run its body and write the packet into a pipe, and
// reads the pipe in the parent with poll, a second at a time, so that the terminal view's
// clock goes on; past the time limit the worker is stopped (SIGTERM, whose handler stops
// its tool and removes its power scripts, then SIGKILL).
#include "test_worker.h"

#include "run_view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

// "abc" becomes "3:abc" and "" becomes "0:"; the length counts bytes, so text holding ':' or
// newlines is carried as is.
void put_field(std::string& packet, const std::string& text) {
    packet += std::to_string(text.size()) + ":" + text;
}

// The list {"a", "bc"} becomes "1:2" then "1:a" then "2:bc", that is "1:21:a2:bc".
void put_field(std::string& packet, const std::vector<std::string>& list) {
    put_field(packet, std::to_string(list.size()));
    for (const std::string& text : list) {
        put_field(packet, text);
    }
}

// The prefix must be 1 to 9 digits, so stoul cannot overflow; the size check subtracts instead of
// adding so a huge prefix cannot wrap. On failure m_at stays put.
bool FIELD_READER::text(std::string& out) {
    const size_t colon = m_packet.find(':', m_at);
    if (colon == std::string::npos || colon == m_at || colon - m_at > 9) {
        return false;
    }
    const std::string digits = m_packet.substr(m_at, colon - m_at);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const size_t size = std::stoul(digits);
    if (m_packet.size() - colon - 1 < size) {
        return false;
    }
    out = m_packet.substr(colon + 1, size);
    m_at = colon + 1 + size;
    return true;
}

// The 12-digit cap keeps stoul in range and still lets decode_worker_result see a number above 32
// bits and reject it.
bool FIELD_READER::number(unsigned long& value) {
    std::string text;
    if (!this->text(text) || text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoul(text);
    return true;
}

bool FIELD_READER::list(std::vector<std::string>& out) {
    // No room is reserved for `count`, so a huge count from a broken packet only fails when the
    // items run out.
    unsigned long count = 0;
    if (!number(count)) {
        return false;
    }
    out.clear();
    for (unsigned long i = 0; i < count; ++i) {
        std::string text;
        if (!this->text(text)) {
            return false;
        }
        out.push_back(std::move(text));
    }
    return true;
}

// Field order here must match decode_worker_result exactly; numbers and the flag travel as decimal
// text fields, flash_valid as "0" or "1".
std::string encode_worker_result(const WORKER_RESULT& result) {
    std::string out;
    put_field(out, result.kind);
    put_field(out, result.internal_error);
    put_field(out, result.results);
    put_field(out, std::to_string(result.run.previous_dut));
    put_field(out, std::to_string(result.run.previous_memory));
    put_field(out, std::to_string(result.run.flash_valid ? 1 : 0));
    put_field(out, std::to_string(result.run.sequence));
    put_field(out, result.run.refusal);
    put_field(out, result.posted);
    put_field(out, result.reports);
    put_field(out, result.faults);
    std::vector<std::string> timeouts;
    for (const THR_TIMEOUT& timeout : result.timeouts) {
        timeouts.push_back(std::to_string(timeout.seconds) + " " + timeout.command);
    }
    put_field(out, timeouts);
    put_field(out, result.tools);
    put_field(out, result.reason);
    put_field(out, result.alerts);
    put_field(out, result.warnings);
    put_field(out, result.unwritten);
    return out;
}

bool decode_worker_result(const std::string& packet, WORKER_RESULT& result) {
    FIELD_READER in(packet);
    unsigned long dut = 0, memory = 0, valid = 0, sequence = 0;
    std::vector<std::string> timeouts;
    if (!in.text(result.kind) || !in.text(result.internal_error) || !in.list(result.results) ||
        !in.number(dut) || !in.number(memory) || !in.number(valid) || !in.number(sequence) ||
        !in.text(result.run.refusal) || !in.list(result.posted) || !in.list(result.reports) ||
        !in.list(result.faults) || !in.list(timeouts) || !in.list(result.tools) || !in.text(result.reason) ||
        !in.list(result.alerts) || !in.list(result.warnings) || !in.list(result.unwritten)) {
        return false;
    }
    // The run state's numbers are 32-bit; anything larger was not written by a worker.
    if (dut > 0xFFFFFFFFul || memory > 0xFFFFFFFFul || valid > 1 || sequence > 0xFFFFFFFFul) {
        return false;
    }
    result.run.previous_dut = static_cast<DWORD>(dut);
    result.run.previous_memory = static_cast<DWORD>(memory);
    result.run.flash_valid = valid != 0;
    result.run.sequence = static_cast<DWORD>(sequence);
    result.timeouts.clear();
    for (const std::string& entry : timeouts) {
        // An entry is "<seconds> <command>": 1 to 9 digits before the first blank, all of them
        // digits, as "30 make flash" gives 30 and "make flash".
        const size_t blank = entry.find(' ');
        if (blank == 0 || blank == std::string::npos || blank > 9 ||
            entry.find_first_not_of("0123456789") != blank) {
            return false;
        }
        result.timeouts.push_back(
            THR_TIMEOUT{entry.substr(blank + 1), static_cast<unsigned>(std::stoul(entry.substr(0, blank)))});
    }
    // A "ran" packet with no RESULT line is rejected like a cut one.
    return (result.kind == "ran" && !result.results.empty()) || result.kind == "blank" ||
           result.kind == "internal";
}

WORKER_END run_in_worker(const std::function<std::string()>& body, unsigned timeout_s, std::string& packet,
                         volatile sig_atomic_t* worker_pid) {
    int fds[2];
    // O_CLOEXEC keeps tools the worker execs from holding the write end open, which would keep the
    // parent from seeing end of file after the worker exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return WORKER_END::LOST;
    }
    // Flushed before fork so buffered output is not written a second time by the child's copy of
    // the buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    // Until the interrupt hook knows the worker, a signal waits: the hook must stop it.
    THR_HOLD_INTERRUPTS held;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return WORKER_END::LOST;
    }
    if (pid == 0) {
        thr_clear_interrupt_hooks();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child was already reparented and would
        // never get SIGTERM, so it exits at once.
        if (::getppid() != parent) {
            _exit(2);
        }
        held.release();
        ::close(fds[0]);
        const std::string made = body();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips destructors and atexit handlers; status 1 means the packet was not fully
        // written, though the parent never reads the status.
        _exit(thr_write_all(fds[1], made.data(), made.size()) ? 0 : 1);
    }
    // The pid is published before the held signals are let through, so a signal held since the
    // fork finds the worker to stop.
    if (worker_pid != nullptr) {
        *worker_pid = pid;
    }
    held.release();
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    for (;;) {
        int wait_ms = -1;
        if (timeout_s > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            // The wait is the time left, at most one second: with 2500 ms left, 1000; with 400,
            // 400; with no limit, 1000.
            wait_ms = static_cast<int>(std::min<long long>(left, 60000));
        }
        // The status line's time goes on every second.
        wait_ms = wait_ms < 0 ? 1000 : std::min(wait_ms, 1000);
        pollfd entry{fds[0], POLLIN, 0};
        if (::poll(&entry, 1, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        // No data before the wait ended: only the clock moved.
        if (entry.revents == 0) {
            run_view_tick();
            continue;
        }
        char buffer[65536];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file means the worker closed its end, by exiting; a read error other than EINTR
        // also ends the loop.
        if (got <= 0) {
            break;
        }
        packet.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out) {
        // On time-out the packet read so far is kept; a cut packet fails to decode.
        thr_stop_child(pid, 3000);
    } else {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Cleared once the worker is reaped, so an interrupt hook does not signal a pid that may have
    // been reused.
    if (worker_pid != nullptr) {
        *worker_pid = 0;
    }
    // FINISHED also covers a poll that failed; the packet may then be empty or partial.
    return timed_out ? WORKER_END::TIMED_OUT : WORKER_END::FINISHED;
}
