// Runs that are stopped, end to end through khbench on the simulated lab: SIGINT and
// SIGTERM at several moments leave no power script (it holds the power password) in
// the work folder or the script folder, exit 2 and leave the summary and a valid JUnit
// report with the tests not run; SIGKILL of the whole process group, on a private and on
// a kept lab, leaves no file holding the password anywhere and frees the bench; a power
// host that stops answering gives bench errors, then "bench down" after three, with no
// test passed; a hung tool and a test that runs too long are stopped at their time limits
// as bench errors.
#include "bench_cli.h"

#include "khlab.h"

#include <signal.h>

#include <regex>

using namespace bench_cli;

namespace {

const std::string k_second_test =
    "CMD as2 @VV5GXB7N2F40C2 @Active Serial x4 @3.0 V @QFM @Internal 100.0 Mhz\n";

// Reads a JUnit report with python's XML parser: "suite TESTS FAILURES ERRORS SKIPPED",
// then per testcase "NAME OUTCOME MESSAGE".
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
print("suite", suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped"))
for case in suite.iter("testcase"):
    for tag in ("failure", "error", "skipped"):
        node = case.find(tag)
        if node is not None:
            print(case.get("name"), tag, node.get("message"))
            break
    else:
        print(case.get("name"), "pass")
)";

// The power scripts and capture file that must never outlive a run.
const char* const k_power_files[] = {"powercntl.pl", "powercntl_on.py", "powercntl_off.py", "debug.txt"};

class StoppedRuns : public BenchCli {
protected:
    std::string junit(const std::string& name) const { return python_on(k_junit_reader, name); }
    // Power files left anywhere below the test's folder (work folders, the kept lab's scripts).
    std::vector<std::string> power_files_left() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            for (const char* name : k_power_files) {
                if (entry.path().filename() == name) {
                    left.push_back(entry.path().string());
                }
            }
        }
        return left;
    }
};

TEST_F(StoppedRuns, SignalsAtSeveralMomentsLeaveNoPowerScriptAndAValidReport) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    const std::string scripts = kept_lab("folder") + "/scripts/";
    const std::string list = write("two.txt", k_active_test + k_second_test);
    enum MOMENT { WAITING, GENERATING, SECOND_TEST };
    struct CASE {
        const char* name;
        int signal_number;
        MOMENT moment;
        bool whole_group; // as a terminal's Ctrl-C: khbench, its test worker and what they run
        int done;         // tests that ran before the signal
    };
    const CASE cases[] = {
        {"term-waiting", SIGTERM, WAITING, false, 0},
        {"int-generating", SIGINT, GENERATING, false, 0},
        {"term-second", SIGTERM, SECOND_TEST, false, 1},
        {"int-group-second", SIGINT, SECOND_TEST, true, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = m_root + "/work/" + c.name;
        pid_t holder = 0;
        if (c.moment == WAITING) {
            holder = start({"run", list, "--work-dir", work + "-holder"}, std::string(c.name) + "-holder");
            ASSERT_TRUE(wait_until([&] { return run({"bench", "status"}).out.find("bench held by") == 0; }));
        }
        const pid_t pid = start({"run", list, "--work-dir", work, "--junit", std::string(c.name) + ".xml"},
                                c.name, c.whole_group);
        const bool reached = wait_until([&] {
            switch (c.moment) {
            case WAITING:
                return contains(output(c.name, ".err"), "khbench: waiting for the bench");
            case GENERATING:
                return fs::exists(work + "/powercntl.pl");
            case SECOND_TEST:
                return contains(output(c.name), "RESULT 0 ==> ") && fs::exists(work + "/powercntl.pl");
            }
            return false;
        });
        ASSERT_TRUE(reached) << output(c.name) << output(c.name, ".err");
        ::kill(c.whole_group ? -pid : pid, c.signal_number);
        EXPECT_EQ(finish(pid), 2);
        if (holder > 0) {
            EXPECT_EQ(finish(holder), 0);
        }
        EXPECT_EQ(power_files_left(), std::vector<std::string>{});
        const std::string out = output(c.name);
        const std::string not_run = std::to_string(2 - c.done);
        EXPECT_TRUE(std::regex_search(
            out, std::regex("Run folder: [^\n]+\n" +
                            summary_pattern(std::to_string(c.done) +
                                            " passed, 0 failed, 0 bench errors, 0 skipped, " + not_run +
                                            " not run") +
                            "$")))
            << out;
        EXPECT_TRUE(std::regex_search(output(c.name, ".err"), std::regex("khbench: interrupted\n$")))
            << output(c.name, ".err");
        const std::string report = junit(std::string(c.name) + ".xml");
        EXPECT_EQ(report.substr(0, report.find('\n')), "suite 2 0 0 " + not_run);
        EXPECT_TRUE(contains(report, c.done == 1 ? "\nas1 pass\nas2 skipped not run\n"
                                                 : "\nas1 skipped not run\nas2 skipped not run\n"))
            << report;
        EXPECT_TRUE(fs::is_empty(scripts)) << scripts;
    }
}

// The power password of the perl script while it exists: the run's own (a fresh one per command).
std::string password_in(const std::string& perl_script) {
    static const std::regex k_login("\\$t->login\\(\"tstuser\", \"([^\"]+)\"\\);");
    std::smatch found;
    const std::string text = read_text(perl_script);
    return std::regex_search(text, found, k_login) ? found[1].str() : "";
}

// Every file below `folder` whose content holds `secret`, and the power scripts by name.
std::vector<std::string> files_holding(const std::string& folder, const std::string& secret) {
    std::vector<std::string> found;
    std::error_code failed;
    for (auto it =
             fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, failed);
         it != fs::recursive_directory_iterator(); it.increment(failed)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (name == "powercntl.pl" || name == "powercntl_on.py" || name == "powercntl_off.py" ||
            (it->is_regular_file(failed) && contains(read_text(path.string()), secret))) {
            found.push_back(path.string());
        }
    }
    return found;
}

// SIGKILL of the run's whole process group (a CI time-out, the out-of-memory killer) runs no
// handler: the file guardian removes the power scripts all the same. Nothing in the test's
// folder (the work folder, the lab folder and the temporary folder are all below it) holds
// the password afterwards, and the bench's lease is free again.
TEST_F(StoppedRuns, SigkillOfTheWholeGroupLeavesNoFileWithThePassword) {
    const std::string list = write("two.txt", k_active_test + k_second_test);
    enum MOMENT { GENERATING, SECOND_TEST, AFTER_3_4_S };
    struct CASE {
        const char* name;
        bool kept_lab;
        MOMENT moment;
    };
    const CASE cases[] = {
        {"private-generating", false, GENERATING}, {"private-second", false, SECOND_TEST},
        {"private-3.4s", false, AFTER_3_4_S},      {"kept-generating", true, GENERATING},
        {"kept-second", true, SECOND_TEST},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept_lab) {
            ASSERT_EQ(run({"lab", "start"}).status, 0);
        }
        const std::string work = m_root + "/work/" + c.name;
        const std::string perl_script = work + "/powercntl.pl";
        const auto started = std::chrono::steady_clock::now();
        // Repeated, so that no moment comes after the run's end however fast the bench is.
        const pid_t pid = start({"run", list, "--work-dir", work, "--repeat", "50"}, c.name, true);
        // The password is read from the perl script while it exists, then the moment is awaited.
        std::string password;
        const bool reached = wait_until([&] {
            if (password.empty() && fs::exists(perl_script)) {
                password = password_in(perl_script);
            }
            switch (c.moment) {
            case GENERATING:
                return !password.empty() && fs::exists(perl_script);
            case SECOND_TEST:
                return !password.empty() && contains(output(c.name), "RESULT 0 ==> ") &&
                       fs::exists(perl_script);
            case AFTER_3_4_S:
                return !password.empty() &&
                       std::chrono::steady_clock::now() - started > std::chrono::milliseconds(3400);
            }
            return false;
        });
        ASSERT_TRUE(reached) << output(c.name) << output(c.name, ".err");
        ::kill(-pid, SIGKILL);
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        EXPECT_TRUE(wait_until([&] { return files_holding(m_root, password).empty(); }, 20))
            << ::testing::PrintToString(files_holding(m_root, password));
        if (c.kept_lab) {
            // The guardian held the lease until the scripts were gone; then the bench is free.
            EXPECT_TRUE(wait_until(
                [&] {
                    return run({"bench", "status"}).out.find("bench held by") != 0;
                },
                20))
                << run({"bench", "status"}).out;
            ASSERT_EQ(run({"lab", "stop"}).status, 0);
        }
        EXPECT_TRUE(wait_until([&] { return lab_folders().empty(); }, 20))
            << ::testing::PrintToString(lab_folders());
    }
}

// A power host that stops answering: no test runs on slots that could not be switched on, so
// none passes; the bench errors say what was being done, and after three the run stops as
// "bench down". Dead from the start, the slot survey before the file generation fails, and
// with it every test's files; dead after it (14 commands: the survey's off, on and off, each
// perl run sending its command and the bare report), each test's own survey fails.
TEST_F(StoppedRuns, APowerHostThatStopsAnsweringGivesBenchErrorsThenBenchDown) {
    const std::string regression = k_source + "/examples/regression.txt";
    const std::string switched_on = "the slots could not be switched on (Power control failed -- the "
                                    "power-control script powercntl.pl exited with status 1)";
    struct CASE {
        const char* name;
        const char* fault;
        std::string cause;
        const char* warnings; // ", N bench warnings" of the summary
    };
    const CASE cases[] = {
        {"dead", "fault power_script\n",
         "Bench error: programming files could not be generated: the slot survey before the file "
         "generation failed: " +
             switched_on,
         ""},
        {"dying", "fault power_script 14\n", "Bench error: Slot survey failed: " + switched_on,
         ", 3 bench warnings"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bench =
            write(std::string(c.name) + ".khs", read_text(k_source + "/sim/scenarios/default.khs") + c.fault);
        const std::string report = std::string(c.name) + ".xml";
        const PROCESS_RESULT r =
            run({"run", regression, "--sim", bench, "--work-dir", "w", "--junit", report});
        EXPECT_EQ(r.status, 6) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, " - Pass")) << r.out;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)RESULT " + std::to_string(i) +
                                                            " ==> CMD [^\n]* - Fail\n" +
                                                            regex_escape(c.cause) + "\n")))
                << r.out;
        }
        EXPECT_FALSE(contains(r.out, "RESULT 3 ==> ")) << r.out;
        EXPECT_TRUE(contains(r.err, "\nkhbench: bench down: 3 bench errors in a row; 8 tests not run\n"))
            << r.err;
        EXPECT_TRUE(std::regex_search(
            r.out, std::regex("\n" +
                              summary_pattern(std::string("0 passed, 0 failed, 3 bench errors, 0 skipped") +
                                              c.warnings + ", 8 not run") +
                              "$")))
            << r.out;
        // The run record has its end after a bench-down stop too.
        EXPECT_TRUE(contains(read_text(m_root + "/work/w/runs/latest/run.txt"), "\nexit status:  6\n"));
        const std::string junit_text = junit(report);
        EXPECT_EQ(junit_text.substr(0, junit_text.find('\n')), "suite 11 0 3 8");
        EXPECT_EQ(count_of(junit_text, " error " + c.cause + "\n"), 3u) << junit_text;
        EXPECT_EQ(power_files_left(), std::vector<std::string>{});
    }
}

TEST_F(StoppedRuns, AHungToolIsStoppedWithItsProcessGroupAtItsTimeLimit) {
    // A passive test's PFL design is compiled through a script run under the first perl on PATH:
    // this one hangs, with a child. The power scripts keep the real perl: slots that could not be
    // switched on would end the slot survey before the file generation.
    const std::string passive_test =
        "CMD ps1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK";
    const std::string bin = m_root + "/bin";
    fs::create_directories(bin);
    const std::string pids = m_root + "/hung.pids";
    std::ofstream(bin + "/perl") << "#!/bin/sh\nsleep 300 &\necho $$ $! >> " << pids << "\nwait\n";
    fs::permissions(bin + "/perl", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("KHBENCH_POWER_PERL", khlab::perl().c_str(), 1);
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    ::setenv("KHBENCH_TOOL_TIMEOUT_S", "1", 1);
    const PROCESS_RESULT r =
        run({"run", write("one.txt", passive_test + "\n"), "--work-dir", "w", "--junit", "hung.xml"});
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("KHBENCH_TOOL_TIMEOUT_S");
    ::unsetenv("KHBENCH_POWER_PERL");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The test is not run on the bench: its programming file could not be made.
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("(^|\n)RESULT 0 ==> " + passive_test +
                   " - Fail\nBench error: programming files could not be generated: Process [0-9]+ : Fail to "
                   "geenerate file - [^\n]* \\(the tool perl [^ ]+\\.pl did not finish within 1 s "
                   "\\(tool_timeout_s\\) and was stopped\\)\n")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "powercntl 1 ")) << "the test reached the bench:\n" << r.out;
    EXPECT_TRUE(contains(r.err,
                         "khbench: generating the programming files failed (see the messages above); tests "
                         "that need them are not run on the bench\n"))
        << r.err;
    EXPECT_TRUE(
        contains(junit("hung.xml"), "\nps1 error Bench error: programming files could not be generated"));
    std::ifstream in(pids);
    int stopped = 0;
    for (pid_t pid = 0; in >> pid; ++stopped) {
        EXPECT_TRUE(wait_until([pid] { return ::kill(pid, 0) != 0; }, 5)) << "pid " << pid << " survived";
    }
    EXPECT_GT(stopped, 0);
}

TEST_F(StoppedRuns, ATestPastItsTimeLimitIsStoppedAndTheBenchSwitchedOff) {
    // The DUT never raises CONDONE and the polls are a minute apart: the test would take half an hour.
    ASSERT_EQ(run({"lab", "start", "--sim", k_source + "/examples/faulty_bench.khs"}).status, 0);
    ::setenv("KHBENCH_CONDONE_POLL_MS", "60000", 1);
    ::setenv("KHBENCH_TEST_TIMEOUT_S", "5", 1);
    const auto start_time = std::chrono::steady_clock::now();
    const PROCESS_RESULT r = run({"run", write("one.txt", k_active_test), "--work-dir", "w"});
    const auto took = std::chrono::steady_clock::now() - start_time;
    ::unsetenv("KHBENCH_CONDONE_POLL_MS");
    ::unsetenv("KHBENCH_TEST_TIMEOUT_S");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        contains(r.out, "RESULT 0 ==> " + k_active_test.substr(0, k_active_test.size() - 1) +
                            " - Fail\nBench error: the test did not finish within 5 s (test_timeout_s) and "
                            "was stopped\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("0 passed, 0 failed, 1 bench errors, 0 skipped") + "$")))
        << r.out;
    EXPECT_LT(took, std::chrono::seconds(50));
    EXPECT_EQ(power_files_left(), std::vector<std::string>{});
    khlab::control control;
    ASSERT_TRUE(control.connect(std::stoi(kept_lab("port.control"))));
    EXPECT_EQ(control.state()["supply.rail.1"].rfind("off", 0), 0u) << control.state()["supply.rail.1"];
}

} // namespace
