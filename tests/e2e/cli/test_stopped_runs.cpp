// Runs that are stopped, end to end through khbench on the simulated lab: SIGINT and
// SIGTERM at several moments leave no power script (it holds the power password) in
// the work folder or the script folder, exit 2 and leave the summary and a valid JUnit
// report with the tests not run; a power host that stops answering gives bench errors,
// then "bench down" after three; a hung tool and a test that runs too long are stopped
// at their time limits as bench errors.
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

TEST_F(StoppedRuns, APowerHostThatStopsAnsweringGivesBenchErrorsThenBenchDown) {
    const std::string bench =
        write("dead_power.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault power_script\n");
    const std::string list =
        write("four.txt", k_active_test + k_second_test +
                              "CMD as3 @QV5GXA5N1F35C2 @Active Serial x4 @1.8 V @QFM @External CLKUSR\n"
                              "CMD as4 @TV5GXA3N2F27C3 @Active Serial @3.3 V @QFM @Internal 12.5 Mhz\n");
    const PROCESS_RESULT r = run({"run", list, "--sim", bench, "--work-dir", "w", "--junit", "down.xml"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    const std::string cause =
        "Bench error: Power control failed -- the power-control script powercntl.pl exited "
        "with status 1";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)RESULT " + std::to_string(i) +
                                                        " ==> CMD as[0-9] [^\n]* - Fail\n" + cause + "\n")))
            << r.out;
    }
    EXPECT_FALSE(contains(r.out, "RESULT 3 ==> ")) << r.out;
    EXPECT_TRUE(contains(r.err, "\nkhbench: bench down: 3 bench errors in a row; 1 test not run\n")) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" + summary_pattern("0 passed, 0 failed, 3 bench errors, 0 skipped, 1 not run") + "$")))
        << r.out;
    // The run record has its end after a bench-down stop too.
    EXPECT_TRUE(contains(read_text(m_root + "/work/w/runs/latest/run.txt"), "\nexit status:  6\n"));
    const std::string report = junit("down.xml");
    EXPECT_EQ(report.substr(0, report.find('\n')), "suite 4 0 3 1");
    EXPECT_TRUE(contains(report, "\nas1 error " + cause + "\n")) << report;
    EXPECT_TRUE(contains(report, "\nas4 skipped not run\n")) << report;
    EXPECT_EQ(power_files_left(), std::vector<std::string>{});
}

TEST_F(StoppedRuns, AHungToolIsStoppedWithItsProcessGroupAtItsTimeLimit) {
    // A passive test's PFL design is compiled through a script run under the first perl on PATH:
    // this one hangs, with a child.
    const std::string passive_test =
        "CMD ps1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK";
    const std::string bin = m_root + "/bin";
    fs::create_directories(bin);
    const std::string pids = m_root + "/hung.pids";
    std::ofstream(bin + "/perl") << "#!/bin/sh\nsleep 300 &\necho $$ $! >> " << pids << "\nwait\n";
    fs::permissions(bin + "/perl", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    ::setenv("KHBENCH_TOOL_TIMEOUT_S", "1", 1);
    const PROCESS_RESULT r =
        run({"run", write("one.txt", passive_test + "\n"), "--work-dir", "w", "--junit", "hung.xml"});
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("KHBENCH_TOOL_TIMEOUT_S");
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
