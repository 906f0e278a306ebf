// khbench remote-update as a user runs it on the simulated remote-update bench: every attempt is
// tried and measured (an update that lands in neither image is followed by the recovery pulse and
// the next attempt updates again), the attempts are counted per outcome, any failed attempt makes
// the exit status 1, and --junit writes one testcase per outcome with its attempts and status lines.
#include "bench_cli.h"

#include <algorithm>
#include <regex>

namespace {

using namespace bench_cli;

size_t count_lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RemoteUpdateCli : public BenchCli {
protected:
    // A scenario file of the remote-update bench with `faults` added.
    std::string scenario(const std::string& faults) const {
        return write("ru.khs",
                     read_text(k_source + "/sim/scenarios/remote_update.khs") + "\n" + faults + "\n");
    }
    std::string status() const {
        return read_text(m_root + "/work/status/status_with_pulse_nconfig_no_jtag.txt");
    }
};

TEST_F(RemoteUpdateCli, AnUpdateInNeitherImageIsTriedAgainAtEveryAttempt) {
    const PROCESS_RESULT r = run({"remote-update", "--attempts", "5", "--status-dir", "status", "--sim",
                                  scenario("fault ru_app_version 31"), "--junit", "ru.xml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string lines;
    for (int n = 0; n < 5; ++n) {
        lines += "Attempt " + std::to_string(n) +
                 " -- Remote update failed, critical --> Pulse NConfig on Unknown\n";
    }
    EXPECT_EQ(status(), lines);
    EXPECT_NE(r.out.find("remote update (nconfig-no-jtag): 5 attempts: 0 succeeded, 5 failed (5 recovered)\n"
                         "  failed, critical: the update landed in neither image: 5 (attempts 0-4)\n"
                         "remote update (nconfig-no-jtag): failed: 5 of 5 attempts failed; the last attempt "
                         "left the test able to go on\n"),
              std::string::npos)
        << r.out;

    // One testcase per outcome: here only the critical one, with every attempt's status line.
    const std::string junit = python_on(R"(
import sys, xml.etree.ElementTree as ET
suite = next(ET.parse(sys.argv[1]).getroot().iter('testsuite'))
print(suite.get('name'), suite.get('tests'), suite.get('failures'))
for case in suite.iter('testcase'):
    failure = case.find('failure')
    print(case.get('name'), '|', failure.get('message') if failure is not None else 'pass')
    print(case.find('system-out').text, end='')
)",
                                        "ru.xml");
    EXPECT_EQ(junit,
              "remote-update nconfig-no-jtag 1 1\n"
              "critical | failed, critical: the update landed in neither image in 5 attempts (5 recovered)\n"
              "5 attempts: 0-4\n" +
                  lines);
}

// Three of five updates do nothing: the recovery lets the test go on, yet the run failed.
TEST_F(RemoteUpdateCli, FailedAttemptsAreCountedAndFailTheRun) {
    const PROCESS_RESULT r = run({"remote-update", "--attempts", "5", "--status-dir", "status", "--sim",
                                  scenario("fault ru_fail_after 2"), "--junit", "ru.xml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("remote update (nconfig-no-jtag): 5 attempts: 2 succeeded, 3 failed (3 recovered)\n"
                         "  succeeded: 2 (attempts 0-1)\n"
                         "  failed, still in the factory image: 3 (attempts 2-4)\n"
                         "remote update (nconfig-no-jtag): failed: 3 of 5 attempts failed; the last attempt "
                         "left the test able to go on\n"),
              std::string::npos)
        << r.out;
    const std::string junit = python_on(R"(
import sys, xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter('testcase'):
    print(case.get('name'), len(case.findall('failure')), case.find('system-out').text.splitlines()[0])
)",
                                        "ru.xml");
    EXPECT_EQ(junit, "succeeded 0 2 attempts: 0-1\nstill factory 1 3 attempts: 2-4\n");
}

TEST_F(RemoteUpdateCli, AHealthyRunSucceedsAndAnUnwritableReportIsRefusedFirst) {
    PROCESS_RESULT r = run({"remote-update", "--attempts", "2", "--status-dir", "status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("remote update (nconfig-no-jtag): 2 attempts: 2 succeeded, 0 failed\n"
                         "  succeeded: 2 (attempts 0-1)\n"
                         "remote update (nconfig-no-jtag): 2 of 2 attempts succeeded; the last attempt left "
                         "the test able to go on\n"),
              std::string::npos)
        << r.out;

    r = run(
        {"remote-update", "--attempts", "2", "--status-dir", "status", "--junit", "no/such/folder/ru.xml"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("ru.xml: the JUnit report cannot be written"), std::string::npos) << r.err;
}

// Ctrl-C prints the counts so far and exits 2.
TEST_F(RemoteUpdateCli, InterruptPrintsTheCountsSoFar) {
    const pid_t pid = start({"remote-update", "--attempts", "100000", "--status-dir", "status"}, "ru", true);
    ASSERT_TRUE(wait_until([&] {
        return count_lines(read_text(m_root + "/work/status/status_with_pulse_nconfig_no_jtag.txt")) >= 2;
    })) << output("ru", ".err");
    ::kill(-pid, SIGINT);
    EXPECT_EQ(finish(pid), 2);
    EXPECT_TRUE(
        std::regex_search(output("ru"), std::regex("^remote update \\(nconfig-no-jtag\\): [0-9]+ attempts: "
                                                   "[0-9]+ succeeded, 0 failed\n  succeeded: ")))
        << output("ru");
    EXPECT_NE(output("ru", ".err").find("khbench: interrupted\n"), std::string::npos);
}

} // namespace
