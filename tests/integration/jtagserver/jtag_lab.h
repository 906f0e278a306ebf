// Test lab for khjtagserver: XVC test peers as cables, a private configuration
// (written with khjtag::write_server_config) and socket in a fresh folder, the real
// khjtagserver as a child process started with the lab's start-up (khlab), and
// helpers to run further client processes, and a raw connection that speaks the wire
// protocol by hand (RAW_CLIENT). The JTAG client library of this process is pointed at
// the lab's socket, and given the token of the server's TCP port (k_tcp_token).
#pragma once

#include "cfg/site_settings.h"
#include "khlab.h"
#include "server_config.h"
#include "tpc/tpc.h"
#include "tpc/tpc_wire.h"
#include "xvc_test_peer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Fictional IDCODEs of the simulated devices.
constexpr uint32_t k_hub_idcodes[] = {0x0B52A0DDu, 0x02F311DDu};
constexpr uint32_t k_dut_idcode = 0x0C7640DDu;
constexpr uint32_t k_hub_id = 101;
constexpr uint32_t k_dut_id = 202;
constexpr uint32_t k_dead_id = 303;
constexpr uint32_t k_hub_budget = 64;                      // small, so that long scans are split
inline const std::string k_tcp_token = "lab-token-7f3a9c"; // the server's tcp_token

class JTAG_LAB {
public:
    // `adjust` may change the server's settings before the configuration is written.
    explicit JTAG_LAB(const std::function<void(khjtag::SERVER_CONFIG&)>& adjust = nullptr) {
        char folder[] = "/tmp/khjtag-test-XXXXXX";
        m_folder = mkdtemp(folder);
        m_socket = m_folder + "/server.sock";
        m_hub = std::make_unique<XVC_TEST_PEER>(std::vector<uint32_t>{k_hub_idcodes[0], k_hub_idcodes[1]},
                                                k_hub_budget);
        m_dut = std::make_unique<XVC_TEST_PEER>(std::vector<uint32_t>{k_dut_idcode}, 1u << 20);
        m_tcp_port = unused_port();
        khjtag::SERVER_CONFIG config;
        config.server_name = "test-bench";
        config.socket_path = m_socket;
        config.tcp_port = m_tcp_port;
        config.tcp_token = k_tcp_token;
        config.cables = {
            cable("KH-Hub", k_hub_id, "xvc-hub@" + m_hub->address(), m_hub->address()),
            cable("KH-DUT", k_dut_id, "xvc-dut", m_dut->address()),
            cable("KH-DUT", k_dead_id, "xvc-dead", "127.0.0.1:" + std::to_string(unused_port()))};
        // The hub cable sends every scan before it answers; the DUT cable queues write-only
        // scans (the default) and lets them wait long enough for a test to see them queued.
        config.cables[0].queue_writes = false;
        config.cables[2].queue_writes = false;
        config.cables[1].queue_delay_us = 300000;
        if (adjust) {
            adjust(config);
        }
        site_setting_override("jtag_server", "unix:" + m_socket);
        site_setting_override("jtag_server_token", k_tcp_token);
        tpc_disconnect();
        // The TCP port was free a moment ago; should another program take it before the
        // server does, the server does not start: it gets another port.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string error;
            khjtag::write_server_config(m_folder + "/server.ini", config, error);
            if (start_server().find("cannot listen on 127.0.0.1:") == std::string::npos) {
                break;
            }
            m_tcp_port = unused_port();
            config.tcp_port = m_tcp_port;
        }
    }

    ~JTAG_LAB() {
        tpc_disconnect();
        for (const pid_t child : m_children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        stop_server();
        site_setting_override("jtag_server", "");
        site_setting_override("jtag_server_token", "");
        std::filesystem::remove_all(m_folder);
    }

    JTAG_LAB(const JTAG_LAB&) = delete;
    JTAG_LAB& operator=(const JTAG_LAB&) = delete;

    // "" once the server answers, else why it did not start.
    std::string start_server() {
        return khlab::start_server(m_folder + "/server.ini", m_socket, m_folder + "/server.log", false,
                                   m_server);
    }

    // Kills the server at once (no clean shutdown).
    void kill_server() {
        if (m_server > 0) {
            kill(m_server, SIGKILL);
            waitpid(m_server, nullptr, 0);
            m_server = 0;
        }
    }

    void stop_server() {
        khlab::end_process(m_server);
        m_server = 0;
    }

    // Runs `body` in a child process; it reports through the pipe whose read end is returned.
    int spawn(const std::function<void(int report)>& body, pid_t* pid = nullptr) {
        int fds[2];
        if (pipe(fds) != 0) {
            return -1;
        }
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        m_children.push_back(child);
        if (pid) {
            *pid = child;
        }
        return fds[0];
    }

    void kill_child(pid_t child) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::erase(m_children, child);
    }

    pid_t server_pid() const { return m_server; }
    const std::string& folder() const { return m_folder; }
    const std::string& socket_path() const { return m_socket; }
    uint16_t tcp_port() const { return m_tcp_port; }
    XVC_TEST_PEER& hub() { return *m_hub; }
    XVC_TEST_PEER& dut() { return *m_dut; }
    // Waits up to 10 s for the server's log to hold `text`; false when it never does.
    bool wait_for_log(const std::string& text) const {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(m_folder + "/server.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (log.find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    static uint16_t unused_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t size = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        close(fd);
        return ntohs(addr.sin_port);
    }

    static khjtag::CABLE_CONFIG cable(const std::string& name, uint32_t id, const std::string& port,
                                      const std::string& address) {
        khjtag::CABLE_CONFIG config;
        config.name = name;
        config.id = id;
        config.port = port;
        config.address = address;
        return config;
    }

    std::string m_folder;                 // private folder of this lab
    std::string m_socket;                 // server socket
    uint16_t m_tcp_port = 0;              // server's loopback TCP port
    std::unique_ptr<XVC_TEST_PEER> m_hub; // two-device chain, small budget
    std::unique_ptr<XVC_TEST_PEER> m_dut; // one-device chain, write queuing on
    pid_t m_server = 0;                   // khjtagserver process
    std::vector<pid_t> m_children;        // client processes still running
};

// Reads one byte that a child reports (0 when the child ended without reporting).
inline char read_report(int fd) {
    char byte = 0;
    if (read(fd, &byte, 1) != 1) {
        byte = 0;
    }
    return byte;
}

inline void send_report(int fd, char byte) {
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
}

// Requests, opens and locks the whole chain of `chain` as `application` through the
// JTAG client library; null when any step fails.
inline TPC_OPEN* open_locked(TPC_CHAIN chain, const char* application, uint32_t lock_timeout_ms = 1000) {
    TPC_OPEN* device = nullptr;
    if (tpc_lock_chain(chain, 10000) != TPC_OK) {
        return nullptr;
    }
    const TPC_ERROR opened = tpc_open_entire_device_chain(chain, &device, TPC_CHAIN_TYPE_JTAG, application);
    tpc_unlock_chain(chain);
    if (opened != TPC_OK) {
        return nullptr;
    }
    if (tpc_lock(device, lock_timeout_ms, TPC_PACK_LSB_FIRST) != TPC_OK) {
        tpc_close_device(device);
        return nullptr;
    }
    return device;
}

// A raw client connection to the lab's server, speaking the wire protocol by hand.
class RAW_CLIENT {
public:
    explicit RAW_CLIENT(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        finish_connect(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // A connection to the loopback TCP port `port`.
    explicit RAW_CLIENT(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        finish_connect(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~RAW_CLIENT() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    RAW_CLIENT(const RAW_CLIENT&) = delete;
    RAW_CLIENT& operator=(const RAW_CLIENT&) = delete;

    bool connected() const { return m_fd >= 0; }

    // Writes `bytes` in pieces of `piece` bytes, pausing between them so that the
    // server sees each piece on its own.
    bool send_in_pieces(const std::vector<uint8_t>& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t size = std::min(piece, bytes.size() - at);
            if (send(m_fd, bytes.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
                return false;
            }
            if (piece < bytes.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return true;
    }
    bool send_all(const std::vector<uint8_t>& bytes) { return send_in_pieces(bytes, bytes.size()); }

    // Sends `frame` again and again without reading anything, until the socket takes
    // no more (the server stopped reading) or `limit` bytes went out; the bytes sent.
    size_t flood(const std::vector<uint8_t>& frame, size_t limit) {
        size_t sent = 0;
        while (sent < limit) {
            const ssize_t n = send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket may take more once the server has read; give it a moment.
                pollfd writable{m_fd, POLLOUT, 0};
                if (poll(&writable, 1, 200) <= 0) {
                    break;
                }
                continue;
            }
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < frame.size()) {
                // The rest of the frame goes out whole, so that the stream stays framed.
                const std::vector<uint8_t> rest(frame.begin() + n, frame.end());
                pollfd writable{m_fd, POLLOUT, 0};
                if (poll(&writable, 1, 5000) <= 0 || !send_all(rest)) {
                    break;
                }
                sent += rest.size();
            }
        }
        return sent;
    }

    // Reads one reply; its header, and the error code of its payload in `error`.
    bool receive(TPC_WIRE_HEADER& header, uint32_t& error, std::vector<uint8_t>* payload = nullptr) {
        uint8_t head[k_tpc_wire_header_size];
        if (!receive_all(head, sizeof head)) {
            return false;
        }
        header = tpc_wire_decode_header(head);
        std::vector<uint8_t> body(header.length);
        if (header.length < 4 || !receive_all(body.data(), body.size())) {
            return false;
        }
        TPC_WIRE_READER reader(body.data(), body.size());
        error = reader.get_u32();
        if (payload) {
            *payload = std::move(body);
        }
        return true;
    }

    // Whether something comes (a reply, or the end of the connection) within `timeout_ms`.
    bool readable(int timeout_ms) {
        pollfd entry{m_fd, POLLIN, 0};
        return poll(&entry, 1, timeout_ms) > 0;
    }

    // Reads and drops whatever comes until the server closes the connection; false
    // when it is still open after `timeout_ms`.
    bool closed_by_server(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<uint8_t> buffer(1 << 16);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            pollfd readable{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            const ssize_t got = recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
    }

private:
    void finish_connect(const sockaddr* address, socklen_t size) {
        if (connect(m_fd, address, size) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        const timeval timeout{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    bool receive_all(uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t got = recv(m_fd, data, size, 0);
            if (got <= 0) {
                return false;
            }
            data += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    int m_fd = -1; // connection
};

// The TOKEN request a TCP connection starts with.
inline std::vector<uint8_t> token_frame(uint32_t request_id, const std::string& token = k_tcp_token) {
    TPC_WIRE_WRITER presented;
    presented.put_text(token);
    return presented.frame(TPC_WIRE_TOKEN, request_id);
}

inline std::vector<uint8_t> hello_frame(uint32_t request_id, const std::string& application = "raw-client") {
    TPC_WIRE_WRITER hello;
    hello.put_u32(k_tpc_wire_version);
    hello.put_text(application);
    hello.put_u32(static_cast<uint32_t>(getpid()));
    return hello.frame(TPC_WIRE_HELLO, request_id);
}
