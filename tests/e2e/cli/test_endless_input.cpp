// Inputs without end, or of the wrong kind, named where khbench and khsim expect a
// file, as a slip of the keyboard or a script gone wrong gives them: /dev/zero, a
// folder, an endless pipe, a bad or missing scenario. Every reader stops with a
// message naming the file (and the line), exit status 4, before anything starts;
// under a memory limit, so a reader that gathered the input would fail the test.
#include "bench_cli.h"

#include "khlab.h"

using namespace bench_cli;

namespace {

// Each program may use this much address space: far more than a refusal needs, far less
// than the gigabytes a reader that gathers /dev/zero takes in a few seconds.
constexpr const char* k_memory_limit_kib = "1048576";

// Runs `argv` with its memory limited (the limit holds for every process it starts) and
// standard input from `input_file` ("" for none). AddressSanitizer reserves terabytes of
// address space, so under it the limit is left off and the messages and exit statuses
// alone are checked.
PROCESS_RESULT run_limited(const std::vector<std::string>& argv, const std::string& input_file = "",
                           const std::string& environment = "") {
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit = "";
#else
    const std::string limit = std::string("ulimit -v ") + k_memory_limit_kib + " && ";
#endif
    std::vector<std::string> shell = {
        "/bin/sh", "-c",
        limit + environment + " exec \"$@\"" + (input_file.empty() ? "" : " < " + input_file), "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run_process(shell);
}

class EndlessInput : public BenchCli {
protected:
    void SetUp() override {
        BenchCli::SetUp();
        m_list = write("list.txt", k_active_test);
        m_folder = m_root + "/work/folder";
        fs::create_directories(m_folder);
        m_bad = write("bad.khs", "slot 0 empty\nslot 9 empty\n");
    }

    std::string m_list;   // a good test list
    std::string m_folder; // a folder given where a file belongs
    std::string m_bad;    // a scenario khsim refuses
};

TEST_F(EndlessInput, EveryReaderRefusesDevZeroAFolderAndABadScenarioWithExitStatus4) {
    const std::string too_long = "/dev/zero:1: line longer than 1048576 bytes";
    const std::string no_xml = "/dev/zero:1: a NUL byte, which no XML report holds";
    const std::string folder = m_folder + ": a folder, not a file";
    struct CASE {
        std::vector<std::string> args; // khbench's
        std::string input;             // standard input from this file
        std::string error;             // the one line on standard error, without "khbench: "
    };
    const CASE cases[] = {
        {{"plan", "/dev/zero"}, "", too_long},
        {{"generate", "/dev/zero", "--work-dir", "w"}, "", too_long},
        {{"run", "/dev/zero", "--work-dir", "w"}, "", too_long},
        {{"run", "-", "--work-dir", "w"}, "/dev/zero", "-:1: line longer than 1048576 bytes"},
        {{"plan", m_folder}, "", folder},
        {{"report", "/dev/zero", "-o", "page.html"}, "", no_xml},
        {{"report", m_folder, "-o", "page.html"}, "", folder},
        {{"plan", m_list, "--last-failed", "/dev/zero"}, "", "--last-failed: " + no_xml},
        {{"plan", m_list, "--shard", "1/2", "--durations", "/dev/zero"}, "", "--durations: " + no_xml},
        {{"run", m_list, "--sim", "/dev/zero", "--work-dir", "w"}, "", "--sim: " + too_long},
        {{"run", m_list, "--sim", m_folder, "--work-dir", "w"}, "", "--sim: " + folder},
        {{"lab", "start", "--sim", m_folder}, "", "--sim: " + folder},
        {{"lab", "start", "--sim", "/dev/zero"}, "", "--sim: " + too_long},
        {{"run", m_list, "--sim", m_bad, "--work-dir", "w"},
         "",
         "--sim: " + m_bad +
             ":2: usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>"},
        {{"slots", "--sim", m_root + "/work/none.khs"},
         "",
         "--sim: " + m_root + "/work/none.khs: cannot be read: No such file or directory"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), k_exe);
        const PROCESS_RESULT r = run_limited(argv, c.input);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err, "khbench: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(m_root + "/run/khbench/lab.state")) << "a lab was started";
    EXPECT_FALSE(fs::exists(m_root + "/work/w")) << "a run began";
}

// khsim reads its scenario file the same way, whoever starts it.
TEST_F(EndlessInput, KhsimRefusesDevZeroAndAFolderAsItsScenario) {
    for (const std::string& scenario : {std::string("/dev/zero"), m_folder}) {
        const PROCESS_RESULT r = run_limited({khlab::khsim_executable(), "--check", "--scenario", scenario});
        EXPECT_EQ(r.status, 4) << scenario;
        EXPECT_EQ(r.err, "khsim: " +
                             (scenario == m_folder ? m_folder + ": a folder, not a file"
                                                   : "/dev/zero:1: line longer than 1048576 bytes") +
                             "\n");
    }
}

// An endless stream of lines (a runaway script piped in) stops at 64 MiB; so does a
// settings file that never ends.
TEST_F(EndlessInput, EndlessLinesStopAtTheSizeLimit) {
    PROCESS_RESULT r = run_limited({"/bin/sh", "-c", "yes '# a comment' | \"$0\" plan -", k_exe});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: -: file larger than 67108864 bytes\n");
    r = run_limited({k_exe, "plan", m_list}, "", "KHBENCH_CONFIG=/dev/zero");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("/dev/zero:1: line longer than 1048576 bytes"), std::string::npos) << r.err;
}

} // namespace
