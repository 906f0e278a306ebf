// Bench trouble is never a DUT's verdict, end to end through khbench on the simulated lab: a
// switch-off that fails after a test leaves the test's verdict alone and is a bench warning on
// it (under its RESULT line, on the summary line, in JUnit and on the page) naming the slots
// that may still be powered; a cable lost while the programmer writes a flash card is a bench
// error, which --retries runs again; a DUT missing from its slot is a bench error whatever the
// scheme; and the doctor, after a run left the supply off, switches it on for its kestrel check.
#include "bench_cli.h"

#include "khlab.h"

#include <regex>

using namespace bench_cli;

namespace {

const std::string k_pfl_test =
    "CMD ps_cfi1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK";

// Reads a JUnit report: "NAME|OUTCOME|MESSAGE|ATTEMPTS|WARNINGS" per testcase (ATTEMPTS: the
// tags and messages of its earlier attempts; WARNINGS: its bench_warning properties).
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
for case in suite.iter("testcase"):
    outcome, message = "pass", ""
    for tag in ("failure", "error", "skipped"):
        node = case.find(tag)
        if node is not None:
            outcome, message = tag, node.get("message")
            break
    attempts = ",".join(n.tag + ":" + n.get("message") for n in case if n.tag in ("flakyError", "rerunError"))
    warnings = ",".join(p.get("value") for p in case.iter("property") if p.get("name") == "bench_warning")
    print("|".join((case.get("name"), outcome, message, attempts, warnings)))
)";

class BenchTrouble : public BenchCli {
protected:
    std::string junit(const std::string& name) const { return python_on(k_junit_reader, name); }
    // The default bench with these scenario lines added.
    std::string scenario(const std::string& name, const std::string& lines) const {
        return write(name, read_text(k_source + "/sim/scenarios/default.khs") + lines);
    }
};

// The supply's controller stops answering just after the test's power-up: the DUT configured
// at the voltage it asked for and passed, and the switch-off after it failed. The test keeps its
// pass and carries the warning, with the slots and the voltages they were switched on with (the
// flash card in slot 3 has its own; slot 0 holds the DUT under test at 3.0 V).
TEST_F(BenchTrouble, AFailedSwitchOffIsABenchWarningOnAPassedTest) {
    // Commands of the run up to the end of the test's last switch-on: the slot survey before the
    // file generation and the test's own (off, on, off: 7 perl runs each), the test's power-up
    // (off, on: 5) and the active configuration's power cycle (5); each perl run sends its command
    // and the bare report. Should the library's power sequence change, count the powercntl
    // lines of a run again.
    const std::string bench = scenario("off_fails.khs", "fault power_script 48\n");
    const PROCESS_RESULT r = run({"run", write("one.txt", k_active_test), "--sim", bench, "--work-dir", "w",
                                  "--junit", "warned.xml", "--html", "warned.html"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string warning =
        "slots 0 (VV5GXB7N2F40C2 at 3.0 V), 1 (QV5GXA5N1F35C2 at 1.8 V), 2 (TV5GXA3N2F27C3 at 1.8 V) and 3 "
        "(Flash Card 1 at 1.8 V) may still be powered: the switch-off after the test failed (Power control "
        "failed -- the power-control script powercntl.pl exited with status 1)";
    const std::string label = k_active_test.substr(0, k_active_test.size() - 1);
    EXPECT_TRUE(contains(r.out, "RESULT 0 ==> " + label + " - Pass\n")) << r.out;
    EXPECT_EQ(count_of(r.out, "Bench warning: " + warning + "\n"), 1u) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" + summary_pattern("1 passed, 0 failed, 0 bench errors, 0 skipped, 1 bench warnings") +
                   "$")))
        << r.out;
    EXPECT_EQ(junit("warned.xml"), "as1|pass|||" + warning + "\n");
    EXPECT_TRUE(
        contains(read_text(m_root + "/work/warned.html"), "may still be powered: the switch-off after"))
        << "the page shows the warning";
}

// khsim's hub cable fails once while the programmer writes the flash card: the programmer
// names the cable and the JTAG client's error and exits with the bench's status, so the test
// is a bench error, not a failure of its DUT, and --retries runs it again; the retry passes.
TEST_F(BenchTrouble, ACableLostWhileProgrammingIsABenchErrorThatIsRetried) {
    const std::string bench = scenario("drop.khs", "fault pfl_write_drop\n");
    const std::string list = write("pfl.txt", k_pfl_test + "\n");
    const std::string cause =
        "Bench error: Flash programming failed -- the programmer orvant_pgm could not use the cable 'KH-Hub";
    // The lost write is reported by the call that meets it: the write itself, or, when the
    // server queued it, the read of the flash's status after it.
    const std::string tool_line =
        "orvant_pgm: Error: (writing the flash failed|the flash did not accept the data): cable 'KH-Hub";
    PROCESS_RESULT r = run({"run", list, "--sim", bench, "--work-dir", "w"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "RESULT 0 ==> " + k_pfl_test + " - Fail\n" + cause)) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(tool_line + "[^\n]*' not available: [^\n]*\\(JTAG client error 86: the "
                                      "JTAG server cannot reach the cable\\)\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("0 passed, 0 failed, 1 bench errors, 0 skipped") + "$")))
        << r.out;

    r = run({"run", list, "--sim", bench, "--work-dir", "w", "--retries", "1", "--junit", "retried.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "attempt 1: RESULT 0 ==> " + k_pfl_test + " - Fail\n" + cause)) << r.out;
    EXPECT_TRUE(contains(r.out, "retrying after the bench error (attempt 2 of 2)\nRESULT 0 ==> " +
                                    k_pfl_test + " - Pass\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" + summary_pattern("1 passed, 0 failed, 0 bench errors, 0 skipped, 1 flaky") + "$")))
        << r.out;
    EXPECT_TRUE(contains(junit("retried.xml"), "ps_cfi1|pass||flakyError:" + cause)) << junit("retried.xml");
}

// The DUT under test is not on the bench: an active test and a passive one both end as bench
// errors (the passive one's PFL design names the slots, so its files cannot be made).
TEST_F(BenchTrouble, ADutMissingFromItsSlotIsABenchErrorForEveryScheme) {
    const std::string bench = scenario("no_vv5.khs", "slot 0 empty\n");
    const PROCESS_RESULT r = run({"run", write("two.txt", k_active_test + k_pfl_test + "\n"), "--sim", bench,
                                  "--work-dir", "w", "--junit", "missing.xml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string missing = "Bench error: VV5GXB7N2F40C2 is in none of the slots (slots: 0 No card "
                                "attached, 1 QV5GXA5N1F35C2, 2 TV5GXA3N2F27C3, 3 Flash Card 1)";
    EXPECT_TRUE(contains(r.out, " - Fail\n" + missing + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, " - Fail\nBench error: programming files could not be generated")) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("0 passed, 0 failed, 2 bench errors, 0 skipped") + "$")))
        << r.out;
    const std::string report = junit("missing.xml");
    EXPECT_TRUE(contains(report, "as1|error|" + missing + "|")) << report;
    EXPECT_TRUE(contains(report, "ps_cfi1|error|Bench error: programming files could not be generated"))
        << report;
}

// A run leaves the kept lab's supply off, and the kestrel needs it: the doctor switches the slots on
// for its check, says so, and leaves the supply off again.
TEST_F(BenchTrouble, TheDoctorChecksTheKestrelOfABenchARunLeftSwitchedOff) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    ASSERT_EQ(run({"run", write("one.txt", k_active_test), "--work-dir", "w"}).status, 0);
    khlab::control control;
    ASSERT_TRUE(control.connect(std::stoi(kept_lab("port.control"))));
    ASSERT_EQ(control.state()["supply.rail.1"].rfind("off", 0), 0u) << control.state()["supply.rail.1"];
    const PROCESS_RESULT r = run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n\u2713 kestrel node found on the hub; slots: [^\n]* \\(the bench supply was off: "
                   "switched on at 1\\.8 V for the check and off again\\)\n")))
        << r.out;
    EXPECT_EQ(control.state()["supply.rail.1"].rfind("off", 0), 0u) << control.state()["supply.rail.1"];
}

} // namespace
