// The private lab of the engine's and the manager's integration tests, started
// once per test program with the front end's own start-up (khlab): khsim and
// khjtagserver serving the lab's two cables plus a third cable named "KH-DUT"
// (id 103, on the DUT cable) so that a choice by an ambiguous name can be
// tested. The library's settings and the stand-ins' environment point at it
// (khlab::apply_settings); the current folder is <lab>/work, and <lab>/scripts
// holds the power scripts.
//
// khsim's control socket is reached through control() and state().
#pragma once

#include "khlab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ENGINE_LAB {
public:
    static constexpr uint32_t k_hub_id = khlab::k_hub_cable_id; // cable "KH-Hub"
    static constexpr uint32_t k_dut_id = khlab::k_dut_cable_id; // cable "KH-DUT"
    static constexpr uint32_t k_spare_id = 103;                 // a second cable named "KH-DUT"

    ENGINE_LAB() = default;
    ~ENGINE_LAB() { stop(); }
    ENGINE_LAB(const ENGINE_LAB&) = delete;
    ENGINE_LAB& operator=(const ENGINE_LAB&) = delete;

    // Starts the lab and points everything at it; "" on success, else why not.
    std::string start() {
        khlab::options what;
        what.cables.push_back({"KH-DUT", k_spare_id, "xvc_dut", "xvc-spare"});
        std::string error = khlab::start(what, m_lab);
        if (error.empty() && !m_control.connect(m_lab.ports.at("control"))) {
            error = "khsim's control socket does not answer";
        }
        if (!error.empty()) {
            return error;
        }
        m_password = khlab::apply_settings(m_lab);
        ::mkdir(work().c_str(), 0700);
        return ::chdir(work().c_str()) == 0 ? "" : work() + ": cannot be entered";
    }

    void stop() {
        m_control.close();
        khlab::stop(m_lab);
    }

    const std::string& folder() const { return m_lab.folder; }
    std::string work() const { return m_lab.folder + "/work"; }
    std::string data_dir() const { return m_lab.folder + "/data"; }
    std::string jtag_server() const { return "unix:" + m_lab.socket; }
    std::string supply_address() const { return khlab::supply_address(m_lab); }
    // The interpreter of the lab's simulated power-control host (the power_python setting).
    const std::string& python() const { return m_lab.python; }
    // One of khsim's listeners: xvc_hub, xvc_dut, rbb_hub, rbb_dut, control.
    int port(const std::string& listener) const { return m_lab.ports.at(listener); }
    // The power-control password the lab's stand-in hosts require.
    const std::string& power_password() const { return m_password; }

    // One control command; false on an "error" answer (its text in `error`).
    bool control(const std::string& line, std::vector<std::string>* out = nullptr,
                 std::string* error = nullptr) {
        return m_control.run(line, out, error);
    }
    // The bench state report as key -> value.
    std::map<std::string, std::string> state() { return m_control.state(); }

private:
    khlab::lab m_lab;         // the running lab
    khlab::control m_control; // connection to khsim's control socket
    std::string m_password;   // power-control password of this test program
};
