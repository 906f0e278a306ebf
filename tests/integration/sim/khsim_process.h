// Test fixture support: runs the khsim daemon on free loopback ports and talks to it over TCP.
#pragma once

#include "khlab.h"
#include "sim_driver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace khsim_test {

// A running khsim with its ports, started with the lab's start-up (khlab) in a
// private folder; stopped (SIGTERM, then waited for) on destruction.
class khsim_process {
public:
    // Makes a private folder under /tmp, has khlab start khsim there with the given scenario, and
    // keeps the port of each named listener; it throws when the folder or the start-up fails.
    explicit khsim_process(const std::string& scenario = "") {
        char dir[] = "/tmp/khsim_test_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = dir;
        std::map<std::string, int> ports;
        // start_khsim reports failure as a non-empty text; on success it fills m_pid and the
        // name-to-port map.
        const std::string error = khlab::start_khsim(m_dir, scenario, false, m_pid, ports);
        if (!error.empty()) {
            throw std::runtime_error(error);
        }
        for (const auto& [name, port] : ports) {
            // Ports come back as int and are narrowed to 16 bits, the range of every TCP port.
            m_ports[name] = static_cast<std::uint16_t>(port);
        }
    }
    // Ends khsim first, then removes its folder; the error_code form of remove_all keeps the
    // destructor from throwing.
    ~khsim_process() {
        khlab::end_process(m_pid);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // Copies are refused because two owners would each end the same process and remove the same
    // folder.
    khsim_process(const khsim_process&) = delete;
    khsim_process& operator=(const khsim_process&) = delete;

    // at() throws std::out_of_range for a listener name khsim did not report.
    std::uint16_t port(const std::string& name) const { return m_ports.at(name); }
    pid_t pid() const { return m_pid; }
    // Stops khsim (SIGTERM, waited for) and returns its log.
    std::string stop_and_read_log() {
        khlab::end_process(m_pid);
        // Cleared so the destructor passes -1 instead of ending the same process a second time.
        m_pid = -1;
        // The log is read only after khsim has ended, so its last lines are in it.
        std::ifstream in(m_dir + "/khsim.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t m_pid = -1;                             // khsim
    std::string m_dir;                            // ports file and log
    std::map<std::string, std::uint16_t> m_ports; // listeners by name
};

// A blocking TCP connection to 127.0.0.1.
class tcp_client {
public:
    explicit tcp_client(std::uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("connect failed");
        }
        // TCP_NODELAY sends small requests such as "getinfo:" at once instead of holding them
        // back, which would skew timing checks.
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~tcp_client() { close(m_fd); }
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    // Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    void send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Loops until exactly `size` bytes are in; a close or error throws, so a short answer is never
    // returned.
    std::string recv_exact(std::size_t size) {
        std::string out(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::recv(m_fd, out.data() + done, size - done, 0);
            if (n <= 0) {
                throw std::runtime_error("connection closed");
            }
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    // Reads and drops what comes until the peer closes the connection; false when it is
    // still open after `timeout_ms`.
    bool closed_by_peer(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            pollfd readable{m_fd, POLLIN, 0};
            // Out of time, poll timed out, or poll failed: the peer is taken as still open.
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            // MSG_DONTWAIT because poll already reported data; what is read is dropped and the
            // loop waits again.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // An orderly close reads 0 bytes; a reset also counts as closed.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
    }
    // Reads one byte at a time so nothing after the newline is consumed and binary data that
    // follows stays for recv_exact; returns without the '\n', and on close or error returns what
    // it has, possibly empty.
    std::string recv_line() {
        std::string line;
        char c = 0;
        while (::recv(m_fd, &c, 1, 0) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

private:
    int m_fd = -1;
};

// Little-endian 32 bits: 0x01020304 gives the bytes 04 03 02 01, and 8 gives 08 00 00 00.
inline std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
}

// Cable function over an XVC connection, splitting long vectors into budget-sized shifts.
inline cable_fn xvc_cable(tcp_client& xvc, std::size_t budget_bytes) {
    // Holds `xvc` by reference, so the client must outlive the returned function.
    return [&xvc, budget_bytes](const bit_vector& tms, const bit_vector& tdi) {
        bit_vector tdo(tms.size());
        for (std::size_t at = 0; at < tms.size();) {
            // Each piece is at most budget_bytes * 8 bits: with a 1-byte budget, a 10-bit vector
            // goes as 8 bits, then 2.
            const std::size_t n = std::min(tms.size() - at, budget_bytes * 8);
            bit_vector t(n), d(n);
            khsim::copy_bits(t, 0, tms, at, n);
            khsim::copy_bits(d, 0, tdi, at, n);
            // Each bit count rounds up to whole bytes: 10 bits take 2.
            std::string a((n + 7) / 8, '\0'), b((n + 7) / 8, '\0');
            t.to_bytes(reinterpret_cast<std::uint8_t*>(a.data()));
            d.to_bytes(reinterpret_cast<std::uint8_t*>(b.data()));
            // An XVC shift is "shift:", the bit count, the TMS bytes, then the TDI bytes; the
            // answer is as many TDO bytes.
            xvc.send_all("shift:" + le32(static_cast<std::uint32_t>(n)) + a + b);
            const std::string r = xvc.recv_exact((n + 7) / 8);
            const bit_vector got = bit_vector::from_bytes(reinterpret_cast<const std::uint8_t*>(r.data()), n);
            // The piece's TDO bits go back at the same offset they were taken from.
            khsim::copy_bits(tdo, at, got, 0, n);
            at += n;
        }
        return tdo;
    };
}

// Sends one control command and returns its output lines; the final "ok"/"error ..." line goes to `status`.
inline std::vector<std::string> control(tcp_client& c, const std::string& command, std::string& status) {
    c.send_all(command + "\n");
    std::vector<std::string> lines;
    for (;;) {
        std::string line = c.recv_line();
        // An empty line also ends the reply; recv_line gives one when the connection closes, so a
        // closed socket ends the loop with an empty status.
        if (line == "ok" || line.rfind("error", 0) == 0 || line.empty()) {
            status = line;
            return lines;
        }
        lines.push_back(line);
    }
}

} // namespace khsim_test
