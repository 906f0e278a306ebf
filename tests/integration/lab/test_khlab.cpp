// The lab's start-up (khlab), the one the front end, the tests and the benchmarks
// share: a lab comes up with the cables asked for and its settings, goes away
// with its folder, and every way a start-up can fail says why with nothing left
// behind. Each test runs in a private TMPDIR and runtime folder.
#include "khlab.h"

#include "cfg/site_settings.h"
#include "pgmd_kh_engine.h"
#include "tpc/tpc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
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
        m_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        tpc_disconnect();
        khlab::stop(m_lab);
        site_setting_override("jtag_server", "");
        ::unsetenv("KHBENCH_JTAG_SERVER");
        ::unsetenv("KHBENCH_LIBEXEC");
        ::unsetenv("KHBENCH_POWER_PYTHON");
        ::unsetenv("KHBENCH_POWER_PERL");
        for (const char* key : {"power_python", "power_perl"}) {
            site_setting_override(key, "");
        }
        ::setenv("PATH", m_path.c_str(), 1);
        fs::remove_all(m_root);
    }
    // Run folders in TMPDIR.
    size_t run_folders() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(m_root + "/tmp"), fs::directory_iterator()));
    }

    // A folder `name` of the test with a python3 that starts the one PATH finds, as a version
    // manager's shim does, and a link named perl to the perl PATH finds.
    std::string interpreters(const std::string& name) const {
        const std::string folder = m_root + "/" + name;
        fs::create_directories(folder);
        std::ofstream(folder + "/python3") << "#!/bin/sh\nexec '" << khlab::python3() << "' \"$@\"\n";
        fs::permissions(folder + "/python3", fs::perms::owner_all);
        fs::create_symlink(fs::canonical(khlab::perl()), folder + "/perl");
        return folder;
    }
    // The interpreter's own path (sys.executable) behind `python`.
    static std::string executable_behind(const std::string& python) {
        FILE* pipe = ::popen(("'" + python + "' -c 'import sys; print(sys.executable)'").c_str(), "r");
        char buffer[4096] = {};
        const size_t n = pipe ? std::fread(buffer, 1, sizeof(buffer) - 1, pipe) : 0;
        if (pipe) {
            ::pclose(pipe);
        }
        std::string text(buffer, n);
        return text.empty() ? text : text.substr(0, text.size() - 1);
    }

    std::string m_root; // private folder of the test
    std::string m_path; // PATH before the test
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
    EXPECT_EQ(m_lab.power_pid, -1);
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

TEST_F(KHLAB, InterpretersAreFoundWhenTheLabStartsAndTheSettingsWin) {
    // Nothing set: python3 and perl as PATH finds them when the lab starts, python as the
    // power host's own path (sys.executable: the real interpreter behind a shim).
    const std::string found = interpreters("found");
    const std::string real = executable_behind(found + "/python3");
    ASSERT_FALSE(real.empty());
    ASSERT_NE(real, found + "/python3");
    ::setenv("PATH", (found + ":" + m_path).c_str(), 1);
    ASSERT_EQ(khlab::start(khlab::options{}, m_lab), "");
    EXPECT_EQ(m_lab.python, real);
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("power_python"), real);
    EXPECT_EQ(site_setting("power_perl"), found + "/perl");
    EXPECT_EQ(site_setting("remote_update_power_on"),
              real + " -B -E -S " + khlab::stand_in_dir() + "/power/power_on.py");
    EXPECT_EQ(std::string(std::getenv("KHLAB_POWER_HOST_SOCKET")), m_lab.folder + "/power.sock");
    khlab::stop(m_lab);

    // The site's settings win, in the power host as in the scripts.
    const std::string site = interpreters("site");
    ::setenv("KHBENCH_POWER_PYTHON", (site + "/python3").c_str(), 1);
    ::setenv("KHBENCH_POWER_PERL", (site + "/perl").c_str(), 1);
    ASSERT_EQ(khlab::start(khlab::options{}, m_lab), "");
    EXPECT_EQ(m_lab.python, real);
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("power_python"), site + "/python3");
    EXPECT_EQ(site_setting("power_perl"), site + "/perl");
    khlab::stop(m_lab);

    const std::string missing = m_root + "/none/python3";
    ::setenv("KHBENCH_POWER_PYTHON", missing.c_str(), 1);
    EXPECT_EQ(khlab::start(khlab::options{}, m_lab),
              "the simulated power-control host did not start (" + missing + ")");
    EXPECT_EQ(run_folders(), 0u);
}

// Without a status folder of the site's, a lab's remote-update status folder is ./remote_update of
// the folder the command runs in; one that the environment (or a site file) sets wins.
TEST_F(KHLAB, TheRemoteUpdateStatusFolderIsTheCurrentFoldersUnlessSet) {
    ASSERT_EQ(khlab::start(khlab::options{}, m_lab), "");
    const std::string cwd = fs::current_path().string();
    fs::current_path(m_root);
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("remote_update_dir"), fs::current_path().string() + "/remote_update");
    EXPECT_EQ(site_setting_origin("remote_update_dir"), "the simulated lab (./remote_update)");
    ::setenv("KHBENCH_REMOTE_UPDATE_DIR", "/site/remote_update", 1);
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("remote_update_dir"), fs::current_path().string() + "/remote_update")
        << "a lab applied again keeps its folder";
    site_setting_override("remote_update_dir", "");
    khlab::apply_settings(m_lab);
    EXPECT_EQ(site_setting("remote_update_dir"), "/site/remote_update");
    ::unsetenv("KHBENCH_REMOTE_UPDATE_DIR");
    fs::current_path(cwd);
    khlab::stop(m_lab);
}

TEST_F(KHLAB, ThePowerHostRunsTheScriptsWithoutStartingPython) {
    // The power host started through a python that counts its starts: switching the bench
    // off (two runs of the perl script, each running the python script) starts it no more.
    const std::string runs = m_root + "/python_runs";
    const std::string counting = m_root + "/counting-python";
    std::ofstream(counting) << "#!/bin/sh\necho run >> '" << runs << "'\nexec '" << khlab::python3()
                            << "' \"$@\"\n";
    fs::permissions(counting, fs::perms::owner_all);
    ::setenv("KHBENCH_POWER_PYTHON", counting.c_str(), 1);
    ASSERT_EQ(khlab::start(khlab::options{}, m_lab), "");
    khlab::apply_settings(m_lab);
    khlab::control control;
    ASSERT_TRUE(control.connect(m_lab.ports.at("control")));
    ASSERT_TRUE(control.run("powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5"));
    const std::string cwd = fs::current_path().string();
    fs::current_path(m_root);
    const bool switched = PGMD_KH_ENGINE().powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8");
    fs::current_path(cwd);
    EXPECT_TRUE(switched);
    EXPECT_EQ(control.state()["supply.rail.1"].rfind("off", 0), 0u);
    std::ifstream in(runs);
    std::string line;
    int starts = 0;
    while (std::getline(in, line)) {
        ++starts;
    }
    EXPECT_EQ(starts, 1) << "only the power host's own start";
}

TEST_F(KHLAB, ThePowerHostHoldsNeitherItsStartersNorItsLastClientsFolder) {
    // Started from one folder, switched from another: the host, which outlives both
    // (a kept lab), holds neither of them as its working folder.
    const std::string starter = m_root + "/starter";
    const std::string client = m_root + "/client";
    fs::create_directories(starter);
    fs::create_directories(client);
    const std::string cwd = fs::current_path().string();
    fs::current_path(starter);
    const std::string started = khlab::start(khlab::options{}, m_lab);
    fs::current_path(cwd);
    ASSERT_EQ(started, "");
    khlab::apply_settings(m_lab);
    const auto host_folder = [&] {
        return fs::read_symlink("/proc/" + std::to_string(m_lab.power_pid) + "/cwd");
    };
    EXPECT_EQ(host_folder(), "/");
    fs::current_path(client);
    const bool switched = PGMD_KH_ENGINE().powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8");
    fs::current_path(cwd);
    EXPECT_TRUE(switched);
    EXPECT_EQ(host_folder(), "/");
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
    EXPECT_EQ(found.power_pid, m_lab.power_pid);
    EXPECT_EQ(found.python, m_lab.python);
    khlab::stop(found);
    EXPECT_FALSE(khlab::read_running(found));
    EXPECT_EQ(run_folders(), 0u);
}

} // namespace
