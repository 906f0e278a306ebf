// The lab's start-up (khlab), the one the front end, the tests and the benchmarks
// share: a lab comes up with the cables asked for and its settings, goes away
// with its folder, and every way a start-up can fail says why with nothing left
// behind. Each test runs in a private TMPDIR and runtime folder.
#include "khlab.h"

#include "cfg/site_settings.h"
#include "tpc/tpc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class KHLAB : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/khlab-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root + "/tmp");
        fs::create_directories(m_root + "/run");
        ::setenv("TMPDIR", (m_root + "/tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        ::unsetenv("KHBENCH_LIBEXEC");
    }
    void TearDown() override {
        tpc_disconnect();
        khlab::stop(m_lab);
        site_setting_override("jtag_server", "");
        ::unsetenv("KHBENCH_JTAG_SERVER");
        ::unsetenv("KHBENCH_LIBEXEC");
        fs::remove_all(m_root);
    }
    // Run folders in TMPDIR.
    size_t run_folders() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(m_root + "/tmp"), fs::directory_iterator()));
    }

    std::string m_root; // private folder of the test
    khlab::lab m_lab;   // lab under test
};

TEST_F(KHLAB, StartsWithTheCablesAskedForAndStopsWithoutATrace) {
    khlab::options what;
    what.cables.push_back({"KH-Spare", 103, "xvc_dut", "xvc-spare"});
    ASSERT_EQ(khlab::start(what, m_lab), "");
    EXPECT_EQ(run_folders(), 1u);
    EXPECT_EQ(fs::status(m_lab.folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* listener : {"xvc_hub", "xvc_dut", "rbb_hub", "rbb_dut", "control"}) {
        EXPECT_GT(m_lab.ports.count(listener), 0u) << listener;
    }
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("jtag_server"), "unix:" + m_lab.socket);
    EXPECT_EQ(site_setting("power_supply_address"), khlab::supply_address(m_lab));
    EXPECT_EQ(std::string(std::getenv("KHLAB_POWER_PASSWORD")), site_setting("power_password"));
    struct EXPECTED {
        uint32_t id;
        const char* name;
        const char* port;
    };
    for (const EXPECTED& e :
         {EXPECTED{101, "KH-Hub", "xvc-hub@127.0.0.1"}, EXPECTED{102, "KH-DUT", "xvc-dut@127.0.0.1"},
          EXPECTED{103, "KH-Spare", "xvc-spare"}}) {
        TPC_HARDWARE hardware{};
        ASSERT_EQ(tpc_find_hardware(e.id, &hardware, 2000), TPC_OK) << e.id;
        EXPECT_STREQ(hardware.hardware_name, e.name);
        EXPECT_STREQ(hardware.port_name, e.port);
    }
    khlab::control control;
    ASSERT_TRUE(control.connect(m_lab.ports.at("control")));
    EXPECT_EQ(control.state()["slot.0.content"], "dut");
    std::string error;
    EXPECT_FALSE(control.run("fault gremlins", nullptr, &error));
    EXPECT_EQ(error, "error unknown fault 'gremlins'");

    tpc_disconnect();
    const std::string folder = m_lab.folder;
    khlab::stop(m_lab);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(m_lab.sim_pid, -1);
    EXPECT_EQ(m_lab.server_pid, -1);
}

TEST_F(KHLAB, FailedStartUpsSayWhyAndLeaveNothing) {
    const std::string bad = m_root + "/bad.khs";
    std::ofstream(bad) << "slot 9 empty\n";
    struct CASE {
        std::string scenario;
        std::string libexec;
        std::string error;
    };
    const CASE cases[] = {
        {m_root + "/none.khs", "", m_root + "/none.khs: cannot be read"},
        {"", m_root, m_root + "/khsim: not found or not executable (build it, or set KHBENCH_LIBEXEC)"},
        {bad, "",
         "the simulated bench did not start: khsim: " + bad +
             ":1: usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>"},
    };
    for (const CASE& c : cases) {
        if (c.libexec.empty()) {
            ::unsetenv("KHBENCH_LIBEXEC");
        } else {
            ::setenv("KHBENCH_LIBEXEC", c.libexec.c_str(), 1);
        }
        khlab::options what;
        what.scenario = c.scenario;
        EXPECT_EQ(khlab::start(what, m_lab), c.error);
        EXPECT_EQ(run_folders(), 0u) << c.error;
    }
}

TEST_F(KHLAB, AKeptLabIsFoundThroughItsStateFileUntilItStops) {
    khlab::lab found;
    EXPECT_FALSE(khlab::read_running(found));
    khlab::options what;
    what.detached = true;
    ASSERT_EQ(khlab::start(what, m_lab), "");
    std::string error;
    ASSERT_TRUE(khlab::write_state(m_lab, error)) << error;
    EXPECT_EQ(khlab::state_file(), m_root + "/run/khbench/lab.state");
    ASSERT_TRUE(khlab::read_running(found));
    EXPECT_EQ(found.folder, m_lab.folder);
    EXPECT_EQ(found.socket, m_lab.socket);
    EXPECT_EQ(found.ports, m_lab.ports);
    EXPECT_EQ(found.sim_pid, m_lab.sim_pid);
    khlab::stop(found);
    EXPECT_FALSE(khlab::read_running(found));
    EXPECT_EQ(run_folders(), 0u);
}

} // namespace
