// Fixture of the SVF end-to-end tests: a kept simulated lab (khbench lab start) that
// every command of a test uses, khsim's control socket to power the bench and read its
// state, and OpenOCD on khsim's remote_bitbang ports when it is installed.
#pragma once

#include "bench_cli.h"
#include "khlab.h"

#include <map>
#include <regex>

namespace svf_cli {

using namespace bench_cli;

inline const std::string k_corpus = k_source + "/tests/e2e/svf/corpus/";
// What the power scripts switch on for a test at 1.8 V (the rails of khsim's supply).
inline const std::string k_power_on = "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5";

inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return "";
}

class SvfCli : public BenchCli {
protected:
    // Starts the kept lab the test's commands use.
    void start_lab() {
        const PROCESS_RESULT started = run({"lab", "start"});
        ASSERT_EQ(started.status, 0) << started.err;
        ASSERT_TRUE(m_control.connect(std::stoi(kept_lab("port.control"))));
    }
    // One control command of khsim; false on an error answer.
    bool control(const std::string& line) {
        std::string error;
        const bool ok = m_control.run(line, nullptr, &error);
        EXPECT_TRUE(ok) << line << ": " << error;
        return ok;
    }
    std::map<std::string, std::string> state() { return m_control.state(); }
    // Switches the supply off and on again, as the power scripts do: the DUTs and the
    // controller FPGA lose their configuration.
    void power_cycle() {
        control("powercntl off");
        control(k_power_on);
    }
    // Runs OpenOCD on khsim's remote_bitbang port of the hub or DUT cable (one TAP
    // with a 10-bit instruction register) with the commands given after init, and waits
    // until khsim has clocked everything it sent (khsim counts a client that closed its
    // connection until then).
    PROCESS_RESULT openocd(bool dut, const std::vector<std::string>& commands) {
        const std::string clients = dut ? "dut_cable.clients" : "hub_cable.clients";
        const std::string before = state()[clients];
        const PROCESS_RESULT result = run_openocd(dut, commands);
        EXPECT_TRUE(wait_until([&] { return state()[clients] == before; }, 30))
            << "OpenOCD's cycles were not clocked";
        return result;
    }
    PROCESS_RESULT run_openocd(bool dut, const std::vector<std::string>& commands) {
        std::vector<std::string> argv = {"/usr/bin/timeout",
                                         "300",
                                         find_program("openocd"),
                                         "-c",
                                         "adapter driver remote_bitbang",
                                         "-c",
                                         "remote_bitbang host 127.0.0.1",
                                         "-c",
                                         "remote_bitbang port " +
                                             kept_lab(dut ? "port.rbb_dut" : "port.rbb_hub"),
                                         "-c",
                                         "transport select jtag",
                                         "-c",
                                         "jtag newtap bench tap -irlen 10",
                                         "-c",
                                         "init"};
        for (const std::string& command : commands) {
            argv.push_back("-c");
            argv.push_back(command);
        }
        argv.push_back("-c");
        argv.push_back("shutdown");
        return run_process(argv);
    }
    void TearDown() override {
        m_control.close();
        BenchCli::TearDown();
    }

    khlab::control m_control; // khsim's control socket
};

// The statements of an SVF file: its lines without comments.
inline std::vector<std::string> svf_statements(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '!') {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace svf_cli
