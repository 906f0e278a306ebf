// Verdicts a user can trust, end to end through khbench on the simulated bench:
// flash content is reused only after a successful programming; a combination the
// DUT does not support is skipped (never powered, never counted as passed, a list
// of nothing but such tests exits 5); a request naming no VCCPGM row fails; an
// internal error ends its own test only; and a simulated remote-update run keeps
// its status files in the current folder.
#include "bench_cli.h"

#include <regex>

using namespace bench_cli;

namespace {

// Blocks of the output: each RESULT line with the lines up to the next one.
std::vector<std::string> result_blocks(const std::string& out) {
    std::vector<std::string> blocks;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("RESULT ", 0) == 0) {
            blocks.push_back(line + "\n");
        } else if (!blocks.empty() && !std::regex_match(line, std::regex("[0-9]+ passed, .*"))) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

const std::string k_r1 =
    "CMD r1 @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n";
const std::string k_r2 =
    "CMD r2 @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @3.3 V @P30 2Gb 16-bits CFI flash @DCLK\n";
const std::string k_r3 =
    "CMD r3 @VV5GXB7N2F40C2 @Fast Passive Parallel x16 @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n";
const std::string k_skip_text =
    "Skip programming flash because Kestrel Hub determine the content of the memory is "
    "same as previous test case";
const std::string k_attempt = "program flash as defined in ";

using Verdicts = BenchCli;

// r2 is refused between two tests on one DUT and memory. After a successful programming r3 reuses the
// flash; after a failed one it must program again.
TEST_F(Verdicts, FlashIsReusedOnlyAfterASuccessfulProgramming) {
    const std::string list = write("reuse.txt", k_r1 + k_r2 + k_r3);
    const std::string faulty =
        write("card.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault card_program 3\n");
    struct CASE {
        const char* name;
        std::vector<std::string> bench;
        int status;
        const char* summary;
        bool reused;
    };
    const CASE cases[] = {
        {"healthy card", {}, 0, "2 passed, 0 failed, 0 bench errors, 1 skipped", true},
        {"card that ignores programming",
         {"--sim", faulty},
         1,
         "0 passed, 2 failed, 0 bench errors, 1 skipped",
         false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", list, "--work-dir", "files", "--junit", "report.xml", "-v"};
        args.insert(args.end(), c.bench.begin(), c.bench.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::vector<std::string> blocks = result_blocks(r.out);
        ASSERT_EQ(blocks.size(), 3u) << r.out;
        EXPECT_TRUE(contains(blocks[0], k_attempt)) << blocks[0];
        EXPECT_EQ(blocks[1].rfind("RESULT 1 ==> " + k_r2.substr(0, k_r2.size() - 1) +
                                      " - Pass\nSkipped: Invalid VCCPGM\n"
                                      "Configuration not started - Invalid VCCPGM\n",
                                  0),
                  0u)
            << blocks[1];
        EXPECT_EQ(contains(blocks[2], k_skip_text), c.reused) << blocks[2];
        EXPECT_EQ(contains(blocks[2], k_attempt), !c.reused) << blocks[2];
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + summary_pattern(c.summary) + "$"))) << r.out;
        const std::string xml = read_text(m_root + "/work/report.xml");
        EXPECT_TRUE(contains(xml, "skipped=\"1\"")) << xml;
        EXPECT_TRUE(contains(xml, "<skipped message=\"Invalid VCCPGM\"/>")) << xml;
    }
}

// A list in which the bench refuses every test ran nothing: it must not look green. The refused
// combination never reaches the bench's supply or cables.
TEST_F(Verdicts, AListOfRefusedTestsExitsFiveWithoutPoweringTheBench) {
    ASSERT_EQ(run({"lab", "start"}).status, 0);
    const PROCESS_RESULT status = run({"lab", "status"});
    std::smatch port;
    ASSERT_TRUE(std::regex_search(status.out, port, std::regex("port control: ([0-9]+)"))) << status.out;
    const auto switches = [&] {
        const PROCESS_RESULT s = run_process({KHBENCH_TEST_PYTHON3, "-c",
                                              "import socket,sys\n"
                                              "c=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                                              "c.sendall(b'state\\n'); d=b''\n"
                                              "while not d.endswith(b'ok\\n'): d+=c.recv(65536)\n"
                                              "print(d.decode())",
                                              port[1].str()});
        std::smatch m;
        std::regex_search(s.out, m,
                          std::regex("supply.switches ([0-9]+)\n[\\s\\S]*hub_cable.cycles ([0-9]+)"));
        return m.size() == 3 ? m[1].str() + "/" + m[2].str() : s.out;
    };
    const std::string before = switches();
    const std::string list =
        write("refused.txt", k_r2 + "CMD r4 @QV5GXA5N1F35C2 @Fast Passive Parallel x32 @1.8 V "
                                    "@P30 2Gb 16-bits CFI flash @DCLK\n");
    const PROCESS_RESULT r = run({"run", list, "--work-dir", "files", "--junit", "report.xml"});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("0 passed, 0 failed, 0 bench errors, 2 skipped") + "$")))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Skipped: Invalid Scheme\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "powercntl ")) << r.out;
    // No file to generate, no survey, no power switched, not a cycle on the hub cable.
    EXPECT_EQ(switches(), before);
    const std::string xml = read_text(m_root + "/work/report.xml");
    EXPECT_TRUE(contains(xml, "tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"2\"")) << xml;
}

// Super mode with an active scheme and no VCCPGM names no VCCPGM row: a bad request, not a success.
TEST_F(Verdicts, ARefusedSingleRequestIsNoSuccess) {
    const PROCESS_RESULT r = run({"configure", "vv5gxb7", "asx1", "--super", "-q", "int25"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "configure: Fail\n");
    EXPECT_EQ(r.err, k_private_lab + "error[208016]: Configuration not started - Invalid VCCPGM\n");
}

// An installation whose PFL verification template names an unknown keyword: every PFL test ends in an
// internal error, which ends that test only. The active test after it still runs and passes.
TEST_F(Verdicts, AnInternalErrorEndsOnlyItsOwnTest) {
    const std::string data = m_root + "/data";
    fs::copy(KHBENCH_DATA_DIR, data, fs::copy_options::recursive);
    std::ofstream(data + "/pgm_db/pfl_verify.cdf", std::ios::app) << "broken = &KH_AUTO_NO_SUCH_KEYWORD&\n";
    ::setenv("KHBENCH_DATA_DIR", data.c_str(), 1);
    const std::string list = write("two.txt", k_r1 + k_active_test);
    const PROCESS_RESULT r = run({"run", list, "--work-dir", "files", "--junit", "report.xml"});
    ::unsetenv("KHBENCH_DATA_DIR");
    EXPECT_EQ(r.status, 1) << r.out << r.err; // an error of one test, not of the run
    const std::vector<std::string> blocks = result_blocks(r.out);
    ASSERT_EQ(blocks.size(), 2u) << r.out;
    EXPECT_EQ(blocks[0].rfind("RESULT 0 ==> " + k_r1.substr(0, k_r1.size() - 1) + " - Fail\n", 0), 0u)
        << blocks[0];
    EXPECT_TRUE(std::regex_search(blocks[0], std::regex("\ninternal error: found \\(component PGMD_COMMON, "
                                                        "[^\n]*pgmd_kh_generator_templates.cpp:[0-9]+\\)\n")))
        << blocks[0];
    // The supplies went off and the cables were released: the next test runs and passes.
    EXPECT_EQ(
        blocks[1].rfind("RESULT 1 ==> " + k_active_test.substr(0, k_active_test.size() - 1) + " - Pass\n", 0),
        0u)
        << blocks[1];
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" +
                   summary_pattern("1 passed, 0 failed, 0 bench errors, 0 skipped, 1 internal errors") +
                   "$")))
        << r.out;
    const std::string xml = read_text(m_root + "/work/report.xml");
    EXPECT_TRUE(
        contains(xml, "<error type=\"internal\" message=\"internal error: found (component PGMD_COMMON"))
        << xml;
    EXPECT_TRUE(contains(xml, "failures=\"0\" errors=\"1\"")) << xml;
}

TEST_F(Verdicts, ASimulatedRemoteUpdateKeepsItsStatusFilesInTheCurrentFolder) {
    const PROCESS_RESULT r = run({"remote-update", "--attempts", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(m_root + "/work/remote_update/status_with_pulse_nconfig_no_jtag.txt")) << r.out;
    EXPECT_TRUE(contains(r.out, "status file " + m_root + "/work/remote_update/")) << r.out;
}

} // namespace
