// The khsim daemon end to end: XVC on both cables, the control socket, Debian's openocd scanning the
// simulated chains over remote_bitbang, Debian's openFPGALoader reading the controller over XVC, and the
// cables' latency and request counts.
#include "cfg/site_settings.h"
#include "design_image.h"
#include "khsim_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace khsim_test;

namespace {

constexpr std::size_t k_budget = 1 << 20;

class KhsimProcess : public ::testing::Test {
protected:
    khsim_process sim;
    tcp_client hub_xvc{sim.port("xvc_hub")};
    tcp_client dut_xvc{sim.port("xvc_dut")};
    tcp_client ctl{sim.port("control")};
    hub_driver hub{xvc_cable(hub_xvc, k_budget)};

    std::string state(const std::string& key) {
        std::string status;
        for (const auto& line : control(ctl, "state", status)) {
            if (line.rfind(key + " ", 0) == 0) {
                return line.substr(key.size() + 1);
            }
        }
        return "?";
    }
    void wait_for_state(const std::string& key, const std::string& value) {
        for (int i = 0; i < 500 && state(key) != value; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(state(key), value) << key;
    }
    // Loads the default kestrel image and switches slots 2 and 0 into the DUT chain, as a bench set-up does.
    void set_up_chain() {
        hub.reset();
        hub.configure(khsim::make_design_image(khsim::design_kind::kestrel_default));
        hub.write(2, 15, 0x2042);
        hub.write(3, 8, 0x15);
    }
};

TEST_F(KhsimProcess, XvcAdvertisesBudgetAndReadsBothCables) {
    hub_xvc.send_all("getinfo:");
    EXPECT_EQ(hub_xvc.recv_line(), "xvcServer_v1.0:1048576");
    hub.reset();
    EXPECT_EQ(hub.read_dr(0x006, 32), 0x0310D6B5U);
    set_up_chain();
    EXPECT_EQ(hub.read(1, 16), 0x4EDCU);
    EXPECT_EQ(dut_idcodes(xvc_cable(dut_xvc, k_budget), 2),
              (std::vector<std::uint32_t>{0x02C076B5, 0x02A156B5}));
    EXPECT_EQ(state("dut_chain"), "slot2,slot0");
    EXPECT_EQ(state("kestrel.dut_select"), "0x15");
}

TEST_F(KhsimProcess, EightMegabitShiftThroughTheDutChain) {
    set_up_chain();
    // Both DUTs in BYPASS: the data comes back delayed by two bits.
    scan_builder s;
    s.reset();
    s.ir(0xFFFFF, 20);
    bit_vector data(8u << 20);
    for (std::size_t i = 0; i < data.size(); i += 64) {
        data.set_bits(i, 64, 0x9E3779B97F4A7C15ULL * (i + 1));
    }
    const auto k = s.dr_bits(data);
    s.set_tdo(xvc_cable(dut_xvc, k_budget)(s.tms(), s.tdi()));
    const bit_vector got = s.captured(k);
    bit_vector expected(data.size());
    khsim::copy_bits(expected, 2, data, 0, data.size() - 2);
    EXPECT_TRUE(got == expected);
}

TEST_F(KhsimProcess, ControlSocketSwitchesPowerAndFaults) {
    set_up_chain();
    std::string status;
    control(ctl, "controller_boot kestrel_default", status); // booted again at power-on
    control(ctl, "powercntl off", status);
    EXPECT_EQ(status, "ok");
    const auto report = control(ctl, "powercntl", status);
    ASSERT_EQ(report.size(), 7U);
    EXPECT_EQ(report[1], "Rail: 2  3.3V  OFF");
    EXPECT_EQ(state("controller.design"), "none");
    EXPECT_EQ(state("dut_chain"), "-");
    control(ctl, "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5", status);
    control(ctl, "fault eeprom_card 3", status);
    EXPECT_EQ(hub.read(1, 16), 0x2EDCU);
    control(ctl, "fault bogus", status);
    EXPECT_EQ(status, "error unknown fault 'bogus'");
}

// The cable's latency as the lab passes it on (sim_latency_us): no answer comes before it,
// requests sent together wait together, the control socket answers at once, and every
// request answered is counted for its cable, in the state and in the log's last line.
TEST(KhsimLatency, AnswersWaitTheLatencyTogetherAndEveryRequestIsCounted) {
    using clock = std::chrono::steady_clock;
    constexpr auto k_latency = std::chrono::milliseconds(250);
    site_setting_override("sim_latency_us", "250000");
    khsim_process sim;
    site_setting_override("sim_latency_us", "");
    tcp_client xvc(sim.port("xvc_hub"));
    tcp_client ctl(sim.port("control"));
    std::string status;
    auto requests = [&](const std::string& cable) {
        for (const auto& line : control(ctl, "state", status)) {
            if (line.rfind(cable + ".requests ", 0) == 0) {
                return std::stoull(line.substr(cable.size() + 10));
            }
        }
        return ~0ULL;
    };
    EXPECT_EQ(requests("hub_cable"), 0U);

    auto start = clock::now();
    xvc.send_all("getinfo:");
    EXPECT_EQ(xvc.recv_line(), "xvcServer_v1.0:1048576");
    EXPECT_GE(clock::now() - start, k_latency);

    // Three shifts of five TMS-high cycles sent at once: one latency for all three.
    const std::string shift = "shift:" + le32(5) + std::string(1, '\x1F') + std::string(1, '\0');
    start = clock::now();
    xvc.send_all(shift + shift + shift);
    EXPECT_EQ(xvc.recv_exact(3).size(), 3U);
    const auto waited = clock::now() - start;
    EXPECT_GE(waited, k_latency);
    EXPECT_LT(waited, 2 * k_latency) << "requests sent together wait one latency";

    start = clock::now();
    EXPECT_EQ(requests("hub_cable"), 4U);
    EXPECT_EQ(requests("dut_cable"), 0U);
    EXPECT_LT(clock::now() - start, k_latency) << "the control socket waits for no latency";
    const std::string log = sim.stop_and_read_log();
    EXPECT_NE(log.find("khsim: requests answered: hub_cable 4, dut_cable 0\n"), std::string::npos) << log;
}

TEST(KhsimCommandLine, LatencyOutOfRangeIsAUsageError) {
    const std::string out = [] {
        std::string text;
        FILE* p = popen((khlab::khsim_executable() + " --latency-us 1000001 2>&1").c_str(), "r");
        char buf[512];
        std::size_t n = 0;
        while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            text.append(buf, n);
        }
        EXPECT_EQ(p != nullptr ? WEXITSTATUS(pclose(p)) : -1, 4);
        return text;
    }();
    EXPECT_EQ(out, "khsim: --latency-us must be 0 to 1000000\n");
}

// A program found on PATH, or "".
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string exe = dir + "/" + name;
        if (access(exe.c_str(), X_OK) == 0) {
            return exe;
        }
    }
    return "";
}

std::string find_openocd() {
    return find_program("openocd");
}

// Standard output and error of a shell command.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[1024];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

std::string run_openocd(const std::string& exe, std::uint16_t port, const std::string& taps) {
    const std::string cmd = "timeout 60 " + exe + " -c 'adapter driver remote_bitbang'" +
                            " -c 'remote_bitbang host 127.0.0.1' -c 'remote_bitbang port " +
                            std::to_string(port) + "' -c 'transport select jtag' " + taps +
                            " -c init -c scan_chain -c shutdown 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[1024];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

TEST_F(KhsimProcess, OpenocdScansTheHubAndDutChains) {
    const std::string openocd = find_openocd();
    if (openocd.empty()) {
        GTEST_SKIP()
            << "openocd is not installed (apt-get install -y openocd); skipping the remote_bitbang scan";
    }
    const std::string hub_out = run_openocd(openocd, sim.port("rbb_hub"),
                                            "-c 'jtag newtap khhub ctrl -irlen 10 -expected-id 0x0310d6b5'");
    EXPECT_NE(hub_out.find("tap/device found: 0x0310d6b5"), std::string::npos) << hub_out;
    EXPECT_EQ(hub_out.find("Error"), std::string::npos) << hub_out;
    // openocd does not wait for khsim to clock its last bytes (a reset) before it exits: two clients
    // on one cable would interleave their cycles. The chain is set up once openocd's connection is gone.
    wait_for_state("hub_cable.clients", "1");

    // Chain order {2, 0, 1, 0}: slot 2 first after TDI, slot 0 nearest TDO. OpenOCD declares taps from
    // the TDO end, so slot 0's DUT comes first.
    set_up_chain();
    const std::string dut_out = run_openocd(openocd, sim.port("rbb_dut"),
                                            "-c 'jtag newtap slot0 dut -irlen 10 -expected-id 0x02a156b5'"
                                            " -c 'jtag newtap slot2 dut -irlen 10 -expected-id 0x02c076b5'");
    EXPECT_NE(dut_out.find("slot0.dut tap/device found: 0x02a156b5"), std::string::npos) << dut_out;
    EXPECT_NE(dut_out.find("slot2.dut tap/device found: 0x02c076b5"), std::string::npos) << dut_out;
    EXPECT_EQ(dut_out.find("Error"), std::string::npos) << dut_out;
}

TEST_F(KhsimProcess, OpenFpgaLoaderReadsTheControllerOverXvc) {
    const std::string loader = find_program("openFPGALoader");
    if (loader.empty()) {
        GTEST_SKIP()
            << "openFPGALoader is not installed (apt-get install -y openfpgaloader); skipping the XVC "
               "detection";
    }
    // It knows no device of this IDCODE, so it names it and stops with exit status 1.
    const std::string out = output_of("timeout 60 " + loader + " -c xvc-client --ip 127.0.0.1 --port " +
                                      std::to_string(sim.port("xvc_hub")) + " --detect");
    EXPECT_NE(out.find("detected xvcServer version v1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("IDCODE: 0x0310d6b5"), std::string::npos) << out;
}

TEST(KhsimCommandLine, BadScenarioIsReportedWithItsLine) {
    char path[] = "/tmp/khsim_bad_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "slot 0 empty\nslot 1 dut 0xZZ\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::string cmd = khlab::khsim_executable() + " --check --scenario " + path + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    std::remove(path);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(out, std::string("khsim: ") + path + ":2: invalid IDCODE '0xZZ'\n");
}

} // namespace
