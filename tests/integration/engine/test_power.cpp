// Power control through the lab's site-host stand-ins: the generated perl and python
// scripts run under real perl and python 3 and switch khsim's bench supply.
#include "engine_test.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Each test runs power control with power_perl set to a wrapper that logs one line per run to
// m_runs and then runs the lab's perl. That lets a test count how many perl scripts a switch ran,
// and TearDown puts the lab's perl and password back.
class POWER_CONTROL : public ENGINE_TEST {
protected:
    void SetUp() override {
        ENGINE_TEST::SetUp();
        // A perl that counts its runs.
        m_runs = engine_lab().folder() + "/perl_runs";
        // Clears the count left by an earlier test; removing a file that does not exist simply
        // fails.
        std::remove(m_runs.c_str());
        m_counting_perl = engine_lab().folder() + "/counting-perl";
        // The paths are single-quoted, and exec hands the arguments ("$@") and the exit status to
        // perl unchanged.
        std::ofstream(m_counting_perl)
            << "#!/bin/sh\necho run >> '" << m_runs << "'\nexec '" << khlab::perl() << "' \"$@\"\n";
        ::chmod(m_counting_perl.c_str(), 0700);
        site_setting_override("power_perl", m_counting_perl);
    }
    void TearDown() override {
        // The overrides outlast the test, so the next test would otherwise see this one's wrapper
        // or a changed password.
        site_setting_override("power_perl", khlab::perl());
        site_setting_override("power_password", lab_power_password());
        ENGINE_TEST::TearDown();
    }
    // Counts the lines of the run log; a missing log means no run and gives 0.
    int perl_runs() const {
        std::ifstream in(m_runs);
        int runs = 0;
        std::string line;
        while (std::getline(in, line)) {
            ++runs;
        }
        return runs;
    }
    // directory_iterator throws if the folder is missing, so expect_no_script_left needs both
    // folders to exist.
    static std::vector<std::string> files_in(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    static std::vector<std::string> lines_of(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }
    static std::string scripts() { return engine_lab().folder() + "/scripts"; }
    static std::string work() { return engine_lab().folder() + "/work"; }
    // Generated scripts must be gone from both folders after a switch, whether it worked or
    // failed.
    void expect_no_script_left() {
        EXPECT_TRUE(files_in(scripts()).empty()) << ::testing::PrintToString(files_in(scripts()));
        EXPECT_TRUE(files_in(work()).empty()) << ::testing::PrintToString(files_in(work()));
    }

    std::string m_runs;          // one line per perl run
    std::string m_counting_perl; // wrapper that counts and runs perl
};

TEST_F(POWER_CONTROL, SwitchingOnSetsEveryRailAndReportsTheCommand) {
    bench("supply off");
    std::vector<std::string> results;
    // The four voltages land on rails 1, 3, 4 and 5, and rails 2, 6 and 7 take 3.3, 1.2 and 5.
    // That gives "1 1.8 2 3.3 3 3.0 4 1.8 5 1.2 6 1.2 7 5".
    ASSERT_TRUE(m_engine->powercntl_bench(true, &results, "1.8", "3.0", "1.8", "1.2"));
    EXPECT_EQ(results, std::vector<std::string>{"powercntl 1 1.8 2 3.3 3 3.0 4 1.8 5 1.2 6 1.2 7 5"});
    auto bench_state = engine_lab().state();
    const char* expected[] = {"on 1.8", "on 3.3", "on 3.0", "on 1.8", "on 1.2", "on 1.2", "on 5"};
    for (int rail = 1; rail <= 7; ++rail) {
        EXPECT_EQ(bench_state["supply.rail." + std::to_string(rail)], expected[rail - 1]) << "rail " << rail;
    }
    // Switching on takes three perl runs; switching off takes two.
    EXPECT_EQ(perl_runs(), 3);
    expect_no_script_left();
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
}

TEST_F(POWER_CONTROL, ADifferentPythonRunsAsAProcessOfTheHost) {
    // The simulated power-control host runs only scripts given to its own interpreter; a
    // power_python that names another one runs as a process, every time.
    const std::string runs = engine_lab().folder() + "/python_runs";
    const std::string counting_python = engine_lab().folder() + "/counting-python";
    std::ofstream(counting_python) << "#!/bin/sh\necho run >> '" << runs << "'\nexec '"
                                   << engine_lab().python() << "' \"$@\"\n";
    ::chmod(counting_python.c_str(), 0700);
    site_setting_override("power_python", counting_python);
    bench("supply off");
    const bool switched = m_engine->powercntl_bench(true, nullptr, "1.8", "1.8", "1.8", "1.8");
    // The setting is put back right after the call, before any check can stop the test.
    site_setting_override("power_python", engine_lab().python());
    EXPECT_TRUE(switched);
    EXPECT_EQ(state("supply.rail.7"), "on 5");
    // The counting python ran once per perl run, three times, so none of the runs went to the
    // host's own interpreter.
    EXPECT_EQ(lines_of(runs).size(), 3u);
    EXPECT_EQ(perl_runs(), 3);
    expect_no_script_left();
}

TEST_F(POWER_CONTROL, SwitchingOffRunsTwiceAndReportsNothing) {
    std::vector<std::string> results;
    ASSERT_TRUE(m_engine->powercntl_bench(false, &results, "1.8", "1.8", "1.8", "1.8"));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(perl_runs(), 2);
    // rfind at position 0 checks that the state starts with "off", whatever voltage follows.
    EXPECT_EQ(state("supply.rail.1").rfind("off", 0), 0u) << state("supply.rail.1");
    EXPECT_EQ(state("slot.0.powered"), "0");
    expect_no_script_left();
}

TEST_F(POWER_CONTROL, FailedSwitchLeavesNoScriptAndNoPassword) {
    const std::string wrong = "not-the-lab-password";
    site_setting_override("power_password", wrong);
    std::vector<std::string> results;
    EXPECT_FALSE(m_engine->powercntl_bench(true, &results, "1.8", "1.8", "1.8", "1.8"));
    expect_no_script_left();
    // No posted message may echo the wrong password.
    for (const auto& text : texts()) {
        EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    }
}

// A switch that fails keeps its cause for the caller, which says what the failure means (a
// bench fault, or a bench warning after a switch-off that only ends a step): the engine posts
// nothing of its own. A script that hangs is stopped at the tool time limit. Neither leaves a
// script behind, and a switch that works forgets the cause.
TEST_F(POWER_CONTROL, FailedSwitchKeepsItsCauseForTheCaller) {
    const std::string hanging_perl = engine_lab().folder() + "/hanging-perl";
    // The script waits on a child that sleeps for 300 s, so only the 1 s tool time limit can end
    // it.
    std::ofstream(hanging_perl) << "#!/bin/sh\nsleep 300 &\nwait\n";
    ::chmod(hanging_perl.c_str(), 0700);
    struct CASE {
        const char* name;
        std::function<void()> arrange;
        const char* fault;
    };
    const CASE cases[] = {
        {"controller silent", [this] { bench("fault power_script"); },
         "Power control failed -- the power-control script powercntl.pl exited with status 1"},
        {"script hangs",
         [&] {
             site_setting_override("power_perl", hanging_perl);
             site_setting_override("tool_timeout_s", "1");
         },
         "Power control failed -- the power-control script powercntl.pl did not finish within 1 s "
         "(tool_timeout_s) and was stopped"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_FALSE(m_engine->powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8"));
        // Faults and settings go back before the checks, so the switch at the end of the case has
        // to succeed on a healthy bench.
        bench("clear all");
        site_setting_override("power_perl", m_counting_perl);
        site_setting_override("tool_timeout_s", "");
        expect_no_script_left();
        EXPECT_EQ(m_engine->get_power_failure(), c.fault);
        EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
        // A switch that works clears the cause the failed one kept.
        EXPECT_TRUE(m_engine->powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8"));
        EXPECT_EQ(m_engine->get_power_failure(), "");
    }
}

TEST_F(POWER_CONTROL, PasswordWithQuotesAndSigilsReachesTheHostsUnchanged) {
    // Quotes, a backslash, $, @, % and braces are all special inside perl or python strings.
    // KHLAB_POWER_PASSWORD gets the same value so the lab's host expects it, and it is restored
    // right after the call.
    const std::string password = "p@$s\"w'o\\rd%{x}";
    site_setting_override("power_password", password);
    ::setenv("KHLAB_POWER_PASSWORD", password.c_str(), 1);
    const bool switched = m_engine->powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8");
    ::setenv("KHLAB_POWER_PASSWORD", lab_power_password().c_str(), 1);
    EXPECT_TRUE(switched);
    EXPECT_EQ(state("supply.rail.1").rfind("off", 0), 0u);
    expect_no_script_left();
}

// One bad slot voltage and one bad power_host, each holding code. Both are refused before any
// script is written, so perl never runs and both folders stay empty.
TEST_F(POWER_CONTROL, RejectsValuesThatWouldChangeTheScripts) {
    const std::string k_not_written =
        "Power control failed -- the power-control scripts could not be written (see the report above)";
    std::vector<std::string> results;
    EXPECT_FALSE(
        m_engine->powercntl_bench(true, &results, "1.8", "1.8'); import os; os.system('id", "1.8", "1.8"));
    site_setting_override("power_host", "khlab-power\"); system(\"id");
    EXPECT_FALSE(m_engine->powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8"));
    site_setting_override("power_host", "khlab-power");
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(perl_runs(), 0);
    expect_no_script_left();
    EXPECT_EQ(m_engine->get_power_failure(), k_not_written);
    // Each refusal posts its own report, and the failure cause only points to it.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  "Kestrel Hub Test -- Invalid slot supply voltage \"1.8'); import os; os.system('id\"",
                  "Kestrel Hub Test -- Power control setting \"power_host\" is missing or holds characters "
                  "it cannot carry"}));
}

TEST_F(POWER_CONTROL, ScriptsAreOwnerOnlyAndRunUnderPython3) {
    const std::string perl = work() + "/powercntl.pl";
    const std::string python = scripts() + "/powercntl_on.py";
    const std::string capture = scripts() + "/debug.txt";
    std::vector<std::string> results;
    // The script writers are called directly, so the scripts stay on disk for inspection and are
    // removed by hand at the end.
    ASSERT_TRUE(m_probe->perl_script(perl, true));
    ASSERT_TRUE(m_probe->python_script(python, capture, true, &results));
    for (const auto& path : {perl, python}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Masking with 0777 keeps the permission bits; 0600 is read and write for the owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
    const std::vector<std::string> perl_lines = {
        "use Net::Telnet ();",
        "$t = new Net::Telnet (Timeout => 600, Prompt => '/bash-3.2\\$ $/');",
        "$t->open(\"khlab-power\");",
        std::string("$t->login(\"tstuser\", \"") + lab_power_password() + "\");",
        std::string("$t->cmd(\"") + engine_lab().python() + " " + scripts() + "/powercntl_on.py\");",
        "$t->close;",
    };
    EXPECT_EQ(lines_of(perl), perl_lines);
    const std::vector<std::string> python_lines = lines_of(python);
    ASSERT_EQ(python_lines.size(), 16u);
    EXPECT_EQ(python_lines[1], "PROMPT = r\"\\$|\\%|\\>\"");
    EXPECT_EQ(python_lines[8], "   print(\"Do not need password\")");
    EXPECT_EQ(python_lines[9],
              "p.sendline('telnet " + engine_lab().supply_address() + " > " + capture + "')");
    EXPECT_EQ(python_lines[12], "p.sendline('powercntl 1 1.8 2 3.3 3 3.0 4 1.8 5 1.2 6 1.2 7 5')");

    // Python 3 compiles it without a single warning.
    const std::string compile = "'" + khlab::python3() +
                                "' -W error -c \"import pathlib; compile(pathlib.Path('" + python +
                                "').read_text(), 'script', 'exec')\"";
    EXPECT_EQ(std::system(compile.c_str()), 0);

    // A host that asks for no password takes the other branch.
    const std::string command = "env -u KHLAB_POWER_PASSWORD '" + khlab::python3() + "' '" + python + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    // At most 255 bytes are read into the zeroed buffer, and only the n bytes read are compared.
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, pipe);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(buffer, n), "Do not need password\n");
    // Seven lines, one per rail, reached the capture file instead of the script's own output.
    EXPECT_EQ(lines_of(capture).size(), 7u) << "the rail report went to the capture file";
    // The fixture folders are shared, so these files must go before a later expect_no_script_left
    // looks at them.
    std::remove(perl.c_str());
    std::remove(python.c_str());
    std::remove(capture.c_str());
}

TEST_F(POWER_CONTROL, RemoteUpdateBenchPowerCycle) {
    bench("supply off");
    EXPECT_TRUE(m_engine->powercycle_kestrel(false, false));
    EXPECT_EQ(state("supply.rail.7"), "on 5");
    bench("supply off");
    EXPECT_TRUE(m_engine->powercycle_kestrel(true, false));
    EXPECT_EQ(state("supply.rail.1"), "on 1.8");
    const std::string power_off = site_setting("remote_update_power_off");
    site_setting_override("remote_update_power_off", "false");
    // With the power-off setting set to "false", that run fails, and the cycle fails with it.
    EXPECT_FALSE(m_engine->powercycle_kestrel(true, true)) << "a failing run ends the cycle before the pause";
    site_setting_override("remote_update_power_off", power_off);
}

} // namespace
