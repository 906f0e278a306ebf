// khbench's main jobs end to end on the simulated bench: the example regression
// passes and its JUnit report parses back; PFL tests reuse the flash until the
// memory changes; super mode, design security and a reported-but-skipped request
// through 'configure'; a short remote-update test.
#include "bench_cli.h"
#include "text_lines.h"

#include <regex>

using namespace bench_cli;

namespace {

// Reads a JUnit report with python's XML parser and prints, per testcase, its
// name, outcome and properties in a fixed order.
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
print("suite", suite.get("tests"), suite.get("failures"), suite.get("errors"))
for case in suite.iter("testcase"):
    props = {p.get("name"): p.get("value") for p in case.iter("property")}
    outcome = "failure" if case.find("failure") is not None else "error" if case.find("error") is not None else "pass"
    output = case.find("system-out")
    print(case.get("name"), outcome, props.get("DUT"), props.get("scheme"), props.get("VCCPGM"),
          props.get("memory"), props.get("clock"), "output" if output is not None and output.text else "no-output")
)";

using RunJobs = BenchCli;

TEST_F(RunJobs, ExampleRegressionPassesAndItsJunitReportParsesBack) {
    const PROCESS_RESULT r =
        run({"run", k_source + "/examples/regression.txt", "--junit", "report.xml", "--work-dir", "files"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> results = result_lines(r.out);
    ASSERT_EQ(results.size(), 11u) << r.out;
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].rfind("RESULT " + std::to_string(i) + " ==> CMD ", 0), 0u) << results[i];
        EXPECT_EQ(results[i].substr(results[i].size() - 7), " - Pass") << results[i];
    }
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("11 passed, 0 failed, 0 bench errors, 0 skipped") + "$")))
        << r.out;

    const PROCESS_RESULT parsed =
        run_process({KHBENCH_TEST_PYTHON3, "-c", k_junit_reader, m_root + "/work/report.xml"});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    std::istringstream lines(parsed.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "suite 11 0 0");
    int cases = 0;
    while (std::getline(lines, line)) {
        ++cases;
        EXPECT_NE(line.find(" pass "), std::string::npos) << line;
        EXPECT_EQ(line.find("None"), std::string::npos) << "a property is missing: " << line;
        EXPECT_NE(line.find(" output"), std::string::npos) << line;
    }
    EXPECT_EQ(cases, 11);
    EXPECT_NE(
        parsed.out.find("\nas_x4_ext pass QV5GXA5N1F35C2 Active Serial x4 1.8 V QFM External CLKUSR output"),
        std::string::npos)
        << parsed.out;
}

// What a CI server shows of a report: the suite's start, host and properties, one
// testcase per test named uniquely (a repeated label gets its list line), the DUT
// as classname, the fields and line as properties, and the run's recordings
// attached in the form CI servers read. Read back with python's XML parser.
TEST_F(RunJobs, JunitReportDescribesTheRunAndNamesEveryTestUniquely) {
    const std::string list = write(
        "named.txt", "# two tests share a label\n" + k_active_test +
                         "CMD as1 @VV5GXB7N2F40C2 @Active Serial x4 @3.0 V @QFM @Internal 100.0 Mhz\n"
                         "CMD r2 @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @3.3 V @P30 2Gb 16-bits CFI flash "
                         "@DCLK\n");
    const PROCESS_RESULT r =
        run({"run", list, "--work-dir", "w", "--junit", "named.xml", "--record-jtag", "rec"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const char* const k_reader = R"(
import sys, re, datetime, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
datetime.datetime.strptime(suite.get("timestamp"), "%Y-%m-%dT%H:%M:%S")
print("host", bool(suite.get("hostname")))
props = {p.get("name"): p.get("value") for p in suite.find("properties").iter("property")}
print("version", bool(re.match(r"khbench [0-9]+\.[0-9]+\.[0-9]+", props["khbench_version"])))
print("bench", re.sub(r"[0-9]+", "N", props["bench"]))
print("list", props["test_list"] == sys.argv[2])
names = [c.get("name") for c in suite.iter("testcase")]
print("unique", len(names) == len(set(names)))
for case in suite.iter("testcase"):
    p = {x.get("name"): x.get("value") for x in case.find("properties").iter("property")}
    out = case.find("system-out").text
    files = re.findall(r"^\[\[ATTACHMENT\|(.*)\]\]$", out, re.M)
    print(case.get("classname"), case.get("name"), "line", p["line"], "DUT", p["DUT"],
          "skipped" if case.find("skipped") is not None else "ran", "attachments", len(files))
)";
    const PROCESS_RESULT parsed =
        run_process({KHBENCH_TEST_PYTHON3, "-c", k_reader, m_root + "/work/named.xml", list});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("host True\nversion True\n"
                              "bench simulated lab (the default healthy bench), JTAG server "),
              std::string::npos)
        << parsed.out;
    EXPECT_NE(parsed.out.find(", hub cable 'KH-Hub', DUT cable 'KH-DUT'\nlist True\nunique True\n"),
              std::string::npos)
        << parsed.out;
    // The refused test (Invalid VCCPGM) is named and attached like the others.
    for (const char* testcase : {"VV5GXB7N2F40C2 as1 [line 2] line 2 DUT VV5GXB7N2F40C2 ran attachments 4\n",
                                 "VV5GXB7N2F40C2 as1 [line 3] line 3 DUT VV5GXB7N2F40C2 ran attachments 4\n",
                                 "VV5GXB7N2F40C2 r2 line 4 DUT VV5GXB7N2F40C2 skipped attachments 4\n"}) {
        EXPECT_NE(parsed.out.find(testcase), std::string::npos) << testcase << parsed.out;
    }
}

// Two PFL tests on one DUT and memory: the second finds the flash already
// programmed; the third, on another memory, programs again. Blank lines and
// comments between tests take no sequence number.
TEST_F(RunJobs, PflTestsReuseTheFlashUntilTheMemoryChanges) {
    const std::string list = write(
        "pfl.txt", "CMD a @QV5GXA5N1F35C2 @Fast Passive Parallel x16 @3.3 V @Micron QSPI 256Mb @DCLK\n"
                   "\n# same DUT and memory\n\n"
                   "CMD b @QV5GXA5N1F35C2 @Fast Passive Parallel x8 @3.3 V @Micron QSPI 256Mb @DCLK\n"
                   "CMD c @QV5GXA5N1F35C2 @Fast Passive Parallel x8 @3.3 V @2 x Micron QSPI 256Mb @DCLK\n");
    const PROCESS_RESULT r = run({"run", list, "--work-dir", "files", "-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> results = result_lines(r.out);
    ASSERT_EQ(results.size(), 3u) << r.out;
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].rfind("RESULT " + std::to_string(i) + " ==> ", 0), 0u) << results[i];
        EXPECT_EQ(results[i].substr(results[i].size() - 7), " - Pass") << results[i];
    }
    // The flash is programmed for the first and the third test only.
    const std::string programmed = "Succefullly program flash memory -- program flash as defined in ";
    const std::string kept =
        "Succefullly program flash memory -- does not program flash because the flash content "
        "already same as defined in ";
    const size_t second = r.out.find(results[1]);
    const size_t third = r.out.find(results[2]);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    const std::string first_block = r.out.substr(0, second);
    const std::string second_block = r.out.substr(second, third - second);
    const std::string third_block = r.out.substr(third);
    EXPECT_EQ(count_of(first_block, programmed), 1u) << first_block;
    EXPECT_EQ(count_of(second_block, programmed), 0u) << second_block;
    EXPECT_EQ(count_of(third_block, programmed), 1u) << third_block;
    EXPECT_EQ(count_of(third_block, kept), 0u) << third_block;
}

TEST_F(RunJobs, SuperModeRunsEveryPassiveVariantOfTamrinV) {
    const PROCESS_RESULT r = run({"configure", "tv5gxa3", "--super"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "configure: Pass\n") << r.out;
    // Three passive schemes x four VCCPGM rails x plain and compressed.
    EXPECT_EQ(count_of(r.err, "Successfully detect usermode string or JTAG ID - 0x02C076B5"), 24u) << r.err;
    EXPECT_EQ(count_of(r.err, "error["), 0u) << r.err;
}

TEST_F(RunJobs, DesignSecurityFailsTwiceThenPasses) {
    const PROCESS_RESULT r = run({"configure", "vv5gxb7", "ps", "1_8v", "--design-security"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string banner :
         {"* Testing Design Security\n",
          "1. Configure DUT with encrypted configuration data but without programming EKP\n",
          "2. Configure DUT with encrypted configuration data but with a faked EKP programmed\n",
          "3. Configure DUT with encrypted configuration data but with EKP programmed\n",
          "configure: Pass\n"}) {
        EXPECT_NE(r.out.find(banner), std::string::npos) << banner << r.out;
    }
    EXPECT_EQ(
        count_of(r.err, "error[208021]: Hub (Passive) configuration failed -- CONDONE failed to go high"), 2u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "Successfully detect usermode string or JTAG ID - 0x02A156B5"), 1u) << r.err;
}

// A combination the DUT row does not support is reported and skipped, not failed: nothing ran.
TEST_F(RunJobs, InvalidVccpgmForActiveX4OnVelmorIsReportedAndSkipped) {
    const PROCESS_RESULT r = run({"configure", "vv5gxb7", "asx4", "1_8v"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.err, k_private_lab + "error[208016]: Configuration not started - Invalid VCCPGM\n");
    EXPECT_EQ(r.out, "configure: Skipped - Invalid VCCPGM\n");
}

// A user's RBF that the bench cannot send is invalid input, refused before the bench is opened:
// missing, empty, or with more extra 0xFF bytes than one shift can count. The extension's case
// does not matter.
TEST_F(RunJobs, UserRbfThatCannotBeSentIsInvalidInput) {
    write("empty.RBF", "");
    write("small.rbf", "0123456789");
    struct CASE {
        std::vector<std::string> options;
        std::string err;
    };
    const CASE cases[] = {
        {{"--rbf", "empty.RBF"}, "khbench: empty.RBF: the file is empty\n"},
        {{"--rbf", "missing.rbf"}, "khbench: missing.rbf: cannot be read (No such file or directory)\n"},
        {{"--rbf", "small.rbf", "--extra-ff", "536870902"},
         "khbench: small.rbf: 10 bytes with 536870902 extra 0xFF bytes are more than one configuration can "
         "send (536870911 bytes)\n"},
        {{"--extra-ff", "536870912"},
         "khbench: --extra-ff 536870912 is more than one configuration can send (536870911 bytes)\n"},
        {{"--sof", "small.txt"}, "khbench: small.txt: the file name must end with .sof\n"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"configure", "tv5gxa3", "fppx8", "1_8v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, 4) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }

    // An RBF whose extension is written in capitals configures like any other.
    const PROCESS_RESULT converted = run_process(
        {std::string(KHBENCH_BINARY_DIR) + "/suite/bin/orvant_cpf", "-c",
         std::string(KHBENCH_DATA_DIR) + "/pgm_db/dut_TV5GXA3N2F27C3.sof", m_root + "/work/user.RBF"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const PROCESS_RESULT r = run({"configure", "tv5gxa3", "fppx8", "1_8v", "--rbf", "user.RBF"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("RBF: " + m_root + "/work/user.RBF\n"), std::string::npos) << r.out;
}

TEST_F(RunJobs, RemoteUpdateRunsAShortLoop) {
    const PROCESS_RESULT r = run({"remote-update", "--attempts", "3", "--status-dir", "status"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string status = read_text(m_root + "/work/status/status_with_pulse_nconfig_no_jtag.txt");
    EXPECT_EQ(
        count_of(status, "Remote update success (Now try to revert back to Factory by pulsing nconfig)\n"),
        3u)
        << status;
    EXPECT_EQ(count_of(status, "\t\tRemote update success (Factory reverted)\n"), 3u) << status;
    EXPECT_NE(r.out.find(status), std::string::npos) << r.out;
}

} // namespace
