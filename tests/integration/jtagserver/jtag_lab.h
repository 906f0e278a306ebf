// Test lab for khjtagserver: XVC test peers as cables, a private configuration
// (written with khjtag::write_server_config) and socket in a fresh folder, the real
// khjtagserver as a child process started with the lab's start-up (khlab), and
// helpers to run further client processes. The JTAG client library of this process
// is pointed at the lab's socket.
#pragma once

#include "cfg/site_settings.h"
#include "khlab.h"
#include "tpc/tpc.h"
#include "xvc_test_peer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
constexpr uint32_t k_hub_budget = 64; // small, so that long scans are split

class JTAG_LAB {
public:
    JTAG_LAB() {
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
        config.cables = {
            cable("KH-Hub", k_hub_id, "xvc-hub@" + m_hub->address(), m_hub->address()),
            cable("KH-DUT", k_dut_id, "xvc-dut", m_dut->address()),
            cable("KH-DUT", k_dead_id, "xvc-dead", "127.0.0.1:" + std::to_string(unused_port()))};
        config.cables[1].queue_writes = true;
        config.cables[1].queue_delay_us = 300000;
        std::string error;
        khjtag::write_server_config(m_folder + "/server.ini", config, error);
        site_setting_override("jtag_server", "unix:" + m_socket);
        tpc_disconnect();
        start_server();
    }

    ~JTAG_LAB() {
        tpc_disconnect();
        for (const pid_t child : m_children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        stop_server();
        site_setting_override("jtag_server", "");
        std::filesystem::remove_all(m_folder);
    }

    JTAG_LAB(const JTAG_LAB&) = delete;
    JTAG_LAB& operator=(const JTAG_LAB&) = delete;

    void start_server() {
        khlab::start_server(m_folder + "/server.ini", m_socket, m_folder + "/server.log", false, m_server);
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

    const std::string& folder() const { return m_folder; }
    const std::string& socket_path() const { return m_socket; }
    uint16_t tcp_port() const { return m_tcp_port; }
    XVC_TEST_PEER& hub() { return *m_hub; }
    XVC_TEST_PEER& dut() { return *m_dut; }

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
