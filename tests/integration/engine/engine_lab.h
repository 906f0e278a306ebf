// A private lab for the engine's tests and benchmarks: khsim (the simulated bench)
// and khjtagserver serving its two XVC cables, on free loopback ports and a Unix
// socket in a fresh temporary folder, plus a data folder holding the default
// kestrel image. Both processes die with the program that started them
// (PR_SET_PDEATHSIG) and are stopped by stop() or the destructor.
//
// khsim's control socket is reached through control(): one command per line,
// answered by output lines and "ok" or "error <text>".
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class ENGINE_LAB {
public:
    static constexpr uint32_t k_hub_id = 101;   // cable "KH-Hub"
    static constexpr uint32_t k_dut_id = 102;   // cable "KH-DUT"
    static constexpr uint32_t k_spare_id = 103; // a second cable named "KH-DUT"

    ENGINE_LAB() = default;
    ~ENGINE_LAB() { stop(); }
    ENGINE_LAB(const ENGINE_LAB&) = delete;
    ENGINE_LAB& operator=(const ENGINE_LAB&) = delete;

    // Starts both processes; "" on success, else why not.
    std::string start(const std::string& khsim, const std::string& khjtagserver) {
        char pattern[] = "/tmp/khengine.XXXXXX";
        if (!mkdtemp(pattern)) {
            return "cannot create a temporary folder";
        }
        m_folder = pattern;
        std::filesystem::create_directories(m_folder + "/data/pgm_db");
        std::ofstream(m_folder + "/data/pgm_db/kestrel_hub_simple_default_image.sof")
            << "KHSIM-IMAGE 1\nidcode 0x0310D6B5\ndesign kestrel_default\nend\n";

        const std::string ports_file = m_folder + "/ports";
        m_sim = spawn({khsim, "--xvc-hub-port", "0", "--xvc-dut-port", "0", "--rbb-hub-port", "0",
                       "--rbb-dut-port", "0", "--control-port", "0", "--ports-file", ports_file},
                      m_folder + "/khsim.log");
        if (!wait_for([&] { return read_ports(ports_file); })) {
            return "khsim did not start (see " + m_folder + "/khsim.log)";
        }
        const std::string config = m_folder + "/khjtagserver.ini";
        m_socket = m_folder + "/jtag.sock";
        std::ofstream(config) << "[server]\nsocket = " << m_socket << "\n"
                              << "[cable]\nname = KH-Hub\nbackend = xvc\naddress = 127.0.0.1:"
                              << m_ports["xvc_hub"] << "\nport = xvc-hub@127.0.0.1\nid = " << k_hub_id << "\n"
                              << "[cable]\nname = KH-DUT\nbackend = xvc\naddress = 127.0.0.1:"
                              << m_ports["xvc_dut"] << "\nport = xvc-dut\nid = " << k_dut_id << "\n"
                              << "[cable]\nname = KH-DUT\nbackend = xvc\naddress = 127.0.0.1:"
                              << m_ports["xvc_dut"] << "\nport = xvc-spare\nid = " << k_spare_id << "\n";
        m_server = spawn({khjtagserver, "--config", config}, m_folder + "/khjtagserver.log");
        if (!wait_for([&] { return can_connect_unix(m_socket); })) {
            return "khjtagserver did not start (see " + m_folder + "/khjtagserver.log)";
        }
        if (!wait_for([&] { return connect_control(); })) {
            return "khsim's control socket does not answer";
        }
        return "";
    }

    void stop() {
        if (m_control >= 0) {
            ::close(m_control);
            m_control = -1;
        }
        stop_process(m_server);
        stop_process(m_sim);
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
            m_folder.clear();
        }
    }

    const std::string& folder() const { return m_folder; }
    std::string data_dir() const { return m_folder + "/data"; }
    std::string jtag_server() const { return "unix:" + m_socket; }
    std::string supply_address() const { return "127.0.0.1:" + std::to_string(m_ports.at("control")); }

    // One control command; false on an "error" answer (its text in `error`).
    bool control(const std::string& line, std::vector<std::string>* out = nullptr,
                 std::string* error = nullptr) {
        const std::string request = line + "\n";
        if (m_control < 0 || ::send(m_control, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            if (error) {
                *error = "no control connection";
            }
            return false;
        }
        std::string reply;
        while (true) {
            const size_t end = m_pending.find('\n');
            if (end == std::string::npos) {
                char buffer[4096];
                const ssize_t n = ::recv(m_control, buffer, sizeof(buffer), 0);
                if (n <= 0) {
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

    // The bench state report as key -> value.
    std::map<std::string, std::string> state() {
        std::vector<std::string> lines;
        control("state", &lines);
        std::map<std::string, std::string> values;
        for (const auto& line : lines) {
            const size_t blank = line.find(' ');
            values[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
        }
        return values;
    }

private:
    static pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) {
            return pid;
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            ::close(fd);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }

    static void stop_process(pid_t& pid) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    template <class F> static bool wait_for(F ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool read_ports(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::map<std::string, int> ports;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                ports[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
        }
        if (!ports.count("control") || !ports.count("xvc_hub") || !ports.count("xvc_dut")) {
            return false;
        }
        m_ports = ports;
        return true;
    }

    static bool can_connect_unix(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ok;
    }

    bool connect_control() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_ports.at("control")));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return false;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        m_control = fd;
        return true;
    }

    std::string m_folder;               // temporary folder of this lab
    std::string m_socket;               // khjtagserver's Unix socket
    std::map<std::string, int> m_ports; // khsim's listeners by name
    pid_t m_sim = -1;                   // khsim process
    pid_t m_server = -1;                // khjtagserver process
    int m_control = -1;                 // control connection
    std::string m_pending;              // control bytes not yet consumed
};
