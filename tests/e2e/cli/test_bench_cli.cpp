// khbench's bench commands, run as a user would on a machine without a site
// configuration: each command starts its own simulated lab and removes it again,
// 'lab start|status|stop' keeps one, configure rejects bad requests, run plans
// without the bench (--dry-run), reports failing tests with exit 1 and a JUnit
// report, and an interrupted run ends with exit 2 and leaves nothing behind.
#include "bench_cli.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

using namespace bench_cli;

namespace {

// Each of the eleven bench commands must exit 0 on --help and print the word "Example" on standard
// output; the failure message names the command and shows what it printed.
TEST_F(BenchCli, EveryBenchCommandHasHelpWithAnExample) {
    for (const std::string command : {"run", "generate", "configure", "slots", "hw", "setup-jtag", "usermode",
                                      "remote-update", "lab", "bench", "svf"}) {
        const PROCESS_RESULT r = run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("Example"), std::string::npos) << command << ":\n" << r.out;
    }
}

// Reads plan --json (argument 1) against a work folder (argument 2): per file object, its
// kind, whether it stands beside its own process line with that line's fields and nulls
// elsewhere, and how many files of the folder its path names.
const char* const k_file_reader = R"(
import sys, json, glob, os
plan = json.load(open(sys.argv[1]))
print(len(plan["files"]), len(plan["file_details"]))
names = ("DUT", "scheme", "VCCPGM", "memory", "clock")
for line, f in zip(plan["files"], plan["file_details"]):
    given = [f[n] for n in names if f[n] is not None]
    fields = "".join("1" if f[n] is not None else "-" for n in names)
    beside = f["process"] == line and given == line.split(" @")[1:]
    print(f["kind"], fields, beside, len(glob.glob(os.path.join(sys.argv[2], f["path"]))))
)";

TEST_F(BenchCli, GenerateProducesEveryFileOfThePlanAndReusesReadyMadeSofs) {
    const std::string list = k_source + "/examples/regression.txt";
    // The first generate builds every file of the list into a fresh folder, so none of them can be
    // reused yet.
    PROCESS_RESULT r = run({"generate", list, "--work-dir", m_root + "/work/files"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("error["), std::string::npos) << r.err;
    for (const char* folder : {"dut_VV5GXB7N2F40C2", "jic_VV5GXB7N2F40C2_asx4_int100_3_0v"}) {
        EXPECT_TRUE(fs::is_directory(m_root + "/work/files/" + folder)) << folder;
    }
    // plan --json names each of those files with its kind, fields and path.
    write("plan.json", run({"plan", list, "--json"}).out);
    // The reader prints a header line and then one line per file of the plan, so the output can be
    // compared with one regular expression.
    const PROCESS_RESULT files = run_process(
        {KHBENCH_TEST_PYTHON3, "-c", k_file_reader, m_root + "/work/plan.json", m_root + "/work/files"});
    ASSERT_EQ(files.status, 0) << files.err;
    // "17 17" is the length of "files" and "file_details" alike: 3 SOF + 5 JIC + 6 PFL IP + 6 is
    // 17 with the 3 PFL POF.
    std::string expected = "17 17\n";
    // Each tuple gives a kind, its field mask (1 for a given field, - for a null one, in the order
    // DUT, scheme, VCCPGM, memory, clock), how many files of that kind the plan lists, and how
    // many files its path may match. "[1-4]" stays a character class in the regex, so a JIC path
    // may name one to four files.
    for (const auto& [kind, fields, count, matches] :
         {std::tuple{"SOF", "1----", 3, "1"}, std::tuple{"JIC", "111-1", 5, "[1-4]"},
          std::tuple{"PFL IP", "11-1-", 6, "1"}, std::tuple{"PFL POF", "1----", 3, "1"}}) {
        for (int i = 0; i < count; ++i) {
            expected += std::string(kind) + " " + fields + " True " + matches + "\n";
        }
    }
    // regex_match must cover the whole output, so the kinds must come in this order and no extra
    // line may appear.
    EXPECT_TRUE(std::regex_match(files.out, std::regex(expected))) << files.out;
    // The second generate into the same folder must report the existing files instead of
    // rebuilding them.
    r = run({"generate", list, "--work-dir", m_root + "/work/files"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" already exists"), std::string::npos) << r.err;
}

TEST_F(BenchCli, UnusableFilesAreGeneratedAgainAndRegenerateRebuildsEverything) {
    const std::string list = write("one.txt", k_active_test);
    const std::string work = m_root + "/work/files";
    PROCESS_RESULT r = run({"generate", list, "--work-dir", work});
    ASSERT_EQ(r.status, 0) << r.err;
    // An interrupted run (a full disk, a kill) left the SOF empty.
    const std::string sof = work + "/dut_VV5GXB7N2F40C2/dut_VV5GXB7N2F40C2.sof";
    // Truncating and closing at once leaves a zero-byte SOF in place of the generated one.
    std::ofstream(sof, std::ios::trunc).close();
    r = run({"generate", list, "--work-dir", work});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning[209002]: Process 1 : Existing file not reused - " + sof +
                         " is empty; generating it again\n"),
              std::string::npos)
        << r.err;
    // A non-empty SOF shows the warning was followed by a real regeneration, not only reported.
    EXPECT_GT(fs::file_size(sof), 0u);
    for (const char* command : {"generate", "run"}) {
        std::vector<std::string> args = {command, list, "--work-dir", work, "--regenerate"};
        if (std::string(command) == "run") {
            // The generation's information messages reach standard error for run only with -v, and
            // the copy message checked below is one of them.
            args.push_back("-v"); // the generation's information messages
        }
        r = run(args);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        // With --regenerate no file may be reused, so the reuse message must be absent for both
        // commands.
        EXPECT_EQ(r.err.find(" already exists"), std::string::npos) << command << ": " << r.err;
        EXPECT_NE(r.err.find("Succesful to generate file - copied "), std::string::npos)
            << command << ": " << r.err;
    }
}

TEST_F(BenchCli, SlotsSurveysTheDefaultBenchInAPrivateLab) {
    // No lab is kept, so slots starts a private lab with the default bench and removes it again
    // before it exits.
    const PROCESS_RESULT r = run({"slots"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The flash names end in a space, so the comparison is exact down to those trailing blanks.
    EXPECT_EQ(r.out, "slot 0: VV5GXB7N2F40C2\n"
                     "slot 1: QV5GXA5N1F35C2\n"
                     "slot 2: TV5GXA3N2F27C3\n"
                     "slot 3: Flash Card 1\n"
                     "\t0) P30 2Gb 16-bits CFI flash \n"
                     "\t1) 2 x P30 2Gb 16-bits CFI flash \n"
                     "\t2) Micron QSPI 256Mb \n"
                     "\t3) 2 x Micron QSPI 256Mb \n"
                     "\t4) 4 x Micron QSPI 256Mb \n"
                     "\t5) Micron 1Gb 16-bits NAND flash \n");
    // Run folders appear under the test's TMPDIR, so an empty folder list shows the private lab
    // was removed.
    EXPECT_TRUE(lab_folders().empty());
}

TEST_F(BenchCli, LabStartStatusStop) {
    PROCESS_RESULT r = run({"lab", "status"});
    // status reports a missing lab through exit 1, not an error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no lab is running\n");

    r = run({"lab", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Exactly one run folder shows that 'lab start' made its lab and left it running.
    ASSERT_EQ(lab_folders().size(), 1u);
    const std::string folder = lab_folders().front();

    r = run({"lab", "status"});
    EXPECT_EQ(r.status, 0);
    // The socket must sit in that same run folder.
    EXPECT_NE(r.out.find("socket: " + folder + "/jtag.sock\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("port xvc_hub: [0-9]+\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("port control: [0-9]+\n"))) << r.out;

    // A second start while one lab is kept fails with exit 1.
    EXPECT_EQ(run({"lab", "start"}).status, 1); // one lab at a time

    // Commands use the kept lab: no second run folder appears.
    r = run({"hw"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The simulated lab offers its cables under ids 101 and 102; the later cable tests depend on
    // these ids and names.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("101 +KH-Hub")));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("102 +KH-DUT")));
    // Still one run folder: hw used the kept lab instead of starting a private one.
    EXPECT_EQ(lab_folders().size(), 1u);

    r = run({"lab", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    // stop removes the run folder itself. Afterwards status and stop both find no lab and exit 1.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(run({"lab", "status"}).status, 1);
    EXPECT_EQ(run({"lab", "stop"}).status, 1);
}

// A state file naming a folder that is not a lab run folder never makes
// 'lab stop' remove that folder.
TEST_F(BenchCli, LabStopRemovesOnlyLabRunFolders) {
    const std::string keep = m_root + "/keep";
    fs::create_directories(keep);
    std::ofstream(keep + "/data") << "precious\n";
    fs::create_directories(m_root + "/run/khbench");
    fs::permissions(m_root + "/run/khbench", fs::perms::owner_all);
    // The forged state file names a folder outside TMPDIR and pid 1. stop must treat it as no lab
    // at all and leave the folder's data in place.
    std::ofstream(m_root + "/run/khbench/lab.state")
        << "folder=" << keep << "\nsocket=" << keep
        << "/jtag.sock\nsim_pid=1\nserver_pid=1\nport.control=1\n";
    const PROCESS_RESULT r = run({"lab", "stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "khbench: no lab is running\n");
    EXPECT_TRUE(fs::exists(keep + "/data"));
}

TEST_F(BenchCli, HwRefusesOneCableForBothRoles) {
    // 101 is the id of KH-Hub, so the two options name one cable, once by id and once by name.
    const PROCESS_RESULT r = run({"hw", "--select", "--hub-cable", "101", "--dut-cable", "KH-Hub"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("khbench: the hub cable and the DUT cable must be two different cables"),
              std::string::npos)
        << r.err;
    const PROCESS_RESULT missing = run({"hw", "--select", "--dut-cable", "999"});
    EXPECT_EQ(missing.status, 1);
    // The whole of standard error is matched: the private-lab line, escaped because it holds
    // parentheses, then the one error line listing the cables that do exist.
    EXPECT_TRUE(std::regex_match(
        missing.err, std::regex(regex_escape(k_private_lab) +
                                "khbench: DUT cable '999' \\(--dut-cable\\) is not on the JTAG server at "
                                "unix:/[^ ]+/jtag\\.sock \\(its cables: KH-Hub \\(id 101\\), KH-DUT "
                                "\\(id 102\\)\\)\n")))
        << missing.err;
}

TEST_F(BenchCli, ConfigureRejectsBadRequests) {
    struct CASE {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    // The file exists but lacks the .rbf suffix, so only the name check can reject it.
    const std::string rbf = write("user.bin", "data");
    // Bad arguments end with exit 4 before any lab starts, so their standard error holds no lab
    // line. A missing scheme or VCCPGM gets past that and fails after a private lab started, with
    // exit 1.
    const CASE cases[] = {
        {{"nosuch", "ps", "1_8v"}, 4, "khbench: unknown DUT 'nosuch' (see 'khbench list')\n"},
        {{"vv5gxb7", "ps", "1_8v", "--memory", "cfi9"},
         4,
         "khbench: unknown memory 'cfi9' (see 'khbench list')\n"},
        {{"vv5gxb7", "ps", "1_8v", "--rbf", rbf},
         4,
         "khbench: " + rbf + ": the file name must end with .rbf\n"},
        {{"vv5gxb7", "ps", "1_8v", "--sof", "a.sof", "--design-security"},
         4,
         "khbench: --design-security always uses the reference design; drop --rbf/--sof\n"},
        {{"vv5gxb7"}, 1, k_private_lab + "error[208016]: Configuration not started - Invalid Scheme\n"},
        {{"vv5gxb7", "ps"}, 1, k_private_lab + "error[208016]: Configuration not started - Invalid VCCPGM\n"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"configure"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, c.status) << c.error << r.err;
        EXPECT_EQ(r.err, c.error);
        // Only a configuration that actually ran prints its verdict on standard output.
        if (c.status == 1) {
            EXPECT_EQ(r.out, "configure: Fail\n");
        }
    }
}

TEST_F(BenchCli, DryRunPlansWithoutTheBench) {
    ::setenv("KHBENCH_LIBEXEC", "/nonexistent", 1); // a lab could not start
    const PROCESS_RESULT r = run({"run", k_source + "/examples/regression.txt", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    const PROCESS_RESULT plan = run({"plan", k_source + "/examples/regression.txt"});
    // The plan's first blank line separates its tests from its files.
    const size_t gap = plan.out.find("\n\n");
    ASSERT_NE(gap, std::string::npos);
    // gap + 1 keeps the newline that ends the last test line. gap + 2 skips the blank line, which
    // the dry run replaces with its own blank line and heading.
    EXPECT_EQ(r.out, "Tests in bench order:\n" + plan.out.substr(0, gap + 1) + "\nFiles to generate:\n" +
                         plan.out.substr(gap + 2));
    EXPECT_TRUE(lab_folders().empty());
}

TEST_F(BenchCli, RunRejectsBadListsWithTheirOwnExitCodes) {
    const std::string empty = write("empty.txt", "# nothing\n\n");
    PROCESS_RESULT r = run({"run", empty});
    // A list with only a comment and a blank line has no commands and ends with exit 5.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "khbench: " + empty + ": no test commands to run\n");
    const std::string bad = write("bad.txt", k_active_test + "CMD x @nosuch\n");
    r = run({"run", bad});
    EXPECT_EQ(r.status, 4);
    // The bad command is the list's second line, after k_active_test, and the error must begin
    // with that file:line prefix.
    EXPECT_EQ(r.err.rfind("khbench: " + bad + ":2: ", 0), 0u) << r.err;
    EXPECT_TRUE(lab_folders().empty());
}

// The DUT in slot 0 never raises CONDONE: the test fails, the run says so in
// its RESULT line, summary, exit status and JUnit report.
TEST_F(BenchCli, FailingTestIsReportedWithExitOneAndInJunit) {
    const std::string list = write("one.txt", k_active_test);
    // The report and work folder are relative, so they land in the work folder that SetUp made
    // current.
    const PROCESS_RESULT r = run({"run", list, "--sim", k_source + "/examples/faulty_bench.khs", "--junit",
                                  "report.xml", "--work-dir", "files"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Standard output is the run's own: the RESULT line comes first.
    EXPECT_EQ(
        r.out.rfind(
            "RESULT 0 ==> CMD as1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz - Fail\n", 0),
        0u)
        << r.out;
    // The summary must be the last line, after a newline, and carry the simulated-bench mark.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n" + summary_pattern("0 passed, 1 failed, 0 bench errors, 0 skipped") + "$")))
        << r.out;
    EXPECT_TRUE(fs::is_directory(m_root + "/work/files"));

    const std::string xml = read_text(m_root + "/work/report.xml");
    // The suite is named after the list path, with one test and one failure.
    EXPECT_NE(xml.find("<testsuite name=\"" + list + "\" tests=\"1\" failures=\"1\" errors=\"0\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"VV5GXB7N2F40C2\" name=\"as1\""), std::string::npos) << xml;
    // Each field of the process line becomes one JUnit property.
    for (const std::string property : {"\"DUT\" value=\"VV5GXB7N2F40C2\"",
                                       "\"scheme\" value=\"Active Serial\"", "\"VCCPGM\" value=\"3.0 V\"",
                                       "\"memory\" value=\"QFM\"", "\"clock\" value=\"Internal 25.0 Mhz\""}) {
        EXPECT_NE(xml.find("<property name=" + property + "/>"), std::string::npos) << property;
    }
    // The failure says why: the library's first error, as no tool failed.
    EXPECT_NE(xml.find("<failure message=\"Active configuration failed -- CONDONE failed to go high\">"),
              std::string::npos)
        << xml;
}

TEST_F(BenchCli, UnreachableBenchMakesEveryTestAJunitError) {
    ::setenv("KHBENCH_JTAG_SERVER", ("unix:" + m_root + "/no-server.sock").c_str(), 1);
    const std::string list =
        write("two.txt", k_active_test + "CMD as2 @VV5GXB7N2F40C2 @Active Serial x4 @3.0 V @QFM "
                                         "@Internal 100.0 Mhz\n");
    const PROCESS_RESULT r = run({"run", list, "--junit", "report.xml"});
    ::unsetenv("KHBENCH_JTAG_SERVER");
    // An unreachable configured server ends the run with exit 6, and standard error suggests how
    // to fix it.
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(
        r.err.find("khbench: cannot reach the JTAG server at unix:" + m_root +
                   "/no-server.sock (jtag_server, from the environment variable KHBENCH_JTAG_SERVER): no "
                   "such socket (JTAG client error 81: no JTAG server at the configured address)\n"
                   "khbench: start khjtagserver with this socket in its configuration, or set jtag_server "
                   "to the socket it serves\n"),
        std::string::npos)
        << r.err;
    // Every test a bench error naming the address, in the report and the summary alike.
    const std::string xml = read_text(m_root + "/work/report.xml");
    EXPECT_NE(xml.find("tests=\"2\" failures=\"0\" errors=\"2\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error type=\"bench\" message=\"Bench error: the JTAG server at unix:" + m_root +
                       "/no-server.sock could not be reached\">"),
              std::string::npos)
        << xml;
    // The server was configured, so the summary carries no simulated-bench mark.
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" + summary_pattern("0 passed, 0 failed, 2 bench errors, 0 skipped", false) + "$")))
        << r.out;
    // No folder appears because a configured server means no simulated lab is started.
    EXPECT_TRUE(lab_folders().empty());
}

TEST_F(BenchCli, InterruptedRunExitsTwoAndRemovesItsLab) {
    const std::string list = write("one.txt", k_active_test);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child keeps the parent's process group, so the SIGINT below reaches khbench alone; its
    // output is thrown away.
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(k_exe.c_str(), k_exe.c_str(), "run", list.c_str(), "--work-dir", "files", nullptr);
        _exit(127);
    }
    // Wait until the lab runs (its JTAG server socket exists), then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool lab_up = false;
    // Polls every 20 ms for up to 20 s until a run folder under TMPDIR holds the JTAG server
    // socket.
    while (!lab_up && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& folder : lab_folders()) {
            lab_up = lab_up || fs::exists(folder + "/jtag.sock");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(lab_up);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // khbench must catch SIGINT and exit with status 2, not die from the signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The lab may be removed after khbench has exited, so this waits up to 300 × 10 ms = 3 s for
    // the run folder to go.
    for (int i = 0; i < 300 && !lab_folders().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(lab_folders().empty());
}

} // namespace
