// What khbench run shows, end to end on the simulated bench: a failing test says why (the
// programmer's own error line is its JUnit failure message, and its messages end with the
// tools' lines), a passing PFL test shows no error anywhere, a secret a tool prints is masked,
// and on a terminal (a pseudo-terminal here) standard error is one status line drawn in place
// with warnings and errors above it, the information messages and the tools' lines only
// under -v, while the RESULT lines on the same terminal stay whole and the status line
// follows the terminal's width.
#include "bench_cli.h"
#include "text_lines.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>

using namespace bench_cli;

namespace {

// A PFL test whose POF does not fit the single 32 MiB quad-SPI memory: its page 1 lies past it.
const std::string k_no_fit = "CMD no_fit @VV5GXB7N2F40C2 @Passive Serial @1.8 V @Micron QSPI 256Mb @DCLK";
// A PFL test that passes: the programmer finds the flash to differ, then programs it.
const std::string k_pfl_pass =
    "CMD pfl_ok @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK";

// Prints the failure message of every failing testcase of a JUnit report, then its system-out.
const char* const k_failure_reader = R"(
import sys, xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    failure = case.find("failure")
    if failure is not None:
        print("message:", failure.get("message"))
        print(case.find("system-out").text, end="")
)";

// The lines of `text` from the one starting with `first` up to the next RESULT line, empty line
// or summary.
std::vector<std::string> block_of(const std::string& text, const std::string& first) {
    std::vector<std::string> block;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!block.empty() &&
            (line.rfind("RESULT ", 0) == 0 || line.empty() || line.rfind("Run folder: ", 0) == 0 ||
             line.find(" passed, ") != std::string::npos)) {
            break;
        }
        if (!block.empty() || line.rfind(first, 0) == 0) {
            block.push_back(line);
        }
    }
    return block;
}

size_t index_of(const std::vector<std::string>& lines, const std::string& start) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(start, 0) == 0) {
            return i;
        }
    }
    return lines.size();
}

// What a terminal shows after `bytes`: carriage return, erase to the end of the line and
// new lines applied (a pseudo-terminal turns "\n" into "\r\n").
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string& line = lines.back();
        if (bytes[i] == '\r') {
            column = 0;
        } else if (bytes[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else {
            if (column < line.size()) {
                line[column] = bytes[i];
            } else {
                line += bytes[i];
            }
            ++column;
        }
    }
    return lines;
}

using RunOutput = BenchCli;

TEST_F(RunOutput, AFailingTestSaysWhyInItsMessagesAndJunit) {
    const std::string list = write("no_fit.txt", k_no_fit + "\n");
    const PROCESS_RESULT r = run({"run", list, "--work-dir", "files", "--junit", "report.xml"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"RESULT 0 ==> " + k_no_fit + " - Fail"});
    const std::string pof = m_root + "/work/files/pof_VV5GXB7N2F40C2/pof_VV5GXB7N2F40C2.pof";
    const std::string why = "orvant_pgm: Error: page 1 of " + pof + " does not fit into the 32 MiB memory";

    // The library's messages first, then every line of the tools, in order.
    const std::vector<std::string> block = block_of(r.out, "RESULT 0 ");
    const size_t failed =
        index_of(block, "Fail to program flash memory -- fail to program flash as defined in ");
    const size_t first_tool = index_of(block, "orvant_pgm: ");
    ASSERT_LT(failed, block.size()) << r.out;
    ASSERT_LT(first_tool, block.size()) << r.out;
    EXPECT_LT(failed, first_tool) << r.out;
    EXPECT_EQ(index_of(block, why), first_tool + 3) << r.out; // after the cable, the design, the memory
    for (size_t i = first_tool; i < block.size(); ++i) {
        EXPECT_EQ(block[i].rfind("orvant_pgm: ", 0), 0u)
            << "a library message after the tools' lines: " << block[i];
    }
    // No tool writes into khbench's own output: it starts with the RESULT line.
    EXPECT_EQ(r.out.rfind("RESULT 0 ", 0), 0u) << r.out;
    // The error line is the test's reason, said once under its RESULT line and once in the list
    // of the tests that did not pass; standard error does not repeat it.
    EXPECT_EQ(block.at(1), "Reason: " + why) << r.out;
    EXPECT_NE(r.out.find("\nDid not pass:\n  FAILED       no_fit (line 1): " + why + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find(why), std::string::npos) << r.err;

    const PROCESS_RESULT junit =
        run_process({KHBENCH_TEST_PYTHON3, "-c", k_failure_reader, m_root + "/work/report.xml"});
    ASSERT_EQ(junit.status, 0) << junit.err;
    EXPECT_EQ(junit.out.rfind("message: " + why + "\n", 0), 0u) << junit.out;
    EXPECT_NE(junit.out.find("\n" + why + "\n"), std::string::npos) << junit.out;
}

// A PFL design is compiled through a perl script; a perl that refuses it with an error line
// says why the test could not run: its line ends the test's bench error.
TEST_F(RunOutput, AFileThatCouldNotBeGeneratedSaysWhichToolFailedAndWhy) {
    const PROCESS_RESULT which = run_process({"/bin/sh", "-c", "command -v perl"});
    const std::string perl = which.out.substr(0, which.out.find('\n'));
    ASSERT_FALSE(perl.empty());
    const std::string bin = m_root + "/bin";
    fs::create_directories(bin);
    // The power scripts still run; everything else is refused.
    std::ofstream(bin + "/perl") << "#!/bin/sh\ncase \"$1\" in *powercntl*) exec " << perl
                                 << " \"$@\";; esac\necho 'compiling...'\n"
                                    "echo 'Error: no licence for the design suite' >&2\nexit 1\n";
    fs::permissions(bin + "/perl", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    const PROCESS_RESULT r =
        run({"run", write("pfl.txt", k_pfl_pass + "\n"), "--work-dir", "files", "--junit", "report.xml"});
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> block = block_of(r.out, "RESULT 0 ");
    ASSERT_GE(block.size(), 2u) << r.out;
    EXPECT_EQ(block[0], "RESULT 0 ==> " + k_pfl_pass + " - Fail");
    const std::string project = "pfl_4_at3_cfi1_VV5GXB7N2F40C2_at0_ps";
    EXPECT_EQ(block[1],
              "Bench error: programming files could not be generated: Process 2 : Fail to geenerate "
              "file - failed to start perling " +
                  m_root + "/work/files/" + project + ".pl (perl " + project +
                  ".pl: Error: no licence for the design suite)");
    EXPECT_NE(r.err.find("\nperl " + project + ".pl: Error: no licence for the design suite\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("compiling..."), std::string::npos) << "a tool's information without -v:\n" << r.err;
}

// The check before programming finds the flash to differ: that is information, and nothing in
// the run of a passing PFL test says "Error" or "error".
TEST_F(RunOutput, APassingPflTestShowsNoErrorAnywhere) {
    const std::string list = write("pfl.txt", k_pfl_pass + "\n");
    const PROCESS_RESULT r = run({"run", list, "--work-dir", "files", "-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"RESULT 0 ==> " + k_pfl_pass + " - Pass"});
    // The summary's count of bench errors (0) is the one word allowed.
    std::string out = r.out;
    out.replace(out.find(", 0 bench errors, "), 18, ", ");
    for (const std::string& text : {out, r.err}) {
        EXPECT_EQ(text.find("rror"), std::string::npos) << text;
    }
    const std::string pof = m_root + "/work/files/pof_VV5GXB7N2F40C2/pof_VV5GXB7N2F40C2.pof";
    EXPECT_NE(r.out.find("\norvant_pgm: Info: flash content differs from " + pof +
                         " at 0x00000010: the flash will be programmed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\norvant_pgm: Info: programmed " + pof + "\n"), std::string::npos) << r.out;
}

// A power-control perl that shows the script it runs (as perl's own warnings do) would print
// the password: it is masked in the test's messages, and shown nowhere.
TEST_F(RunOutput, ASecretAToolPrintsIsMasked) {
    fs::create_directories(m_root + "/work/bin");
    const std::string perl = write("bin/perl", "#!/bin/sh\n"
                                               "printf '%s' \"$KHLAB_POWER_PASSWORD\" > " +
                                                   m_root +
                                                   "/work/password\n"
                                                   "grep -h login \"$1\"\n"
                                                   "exec perl \"$@\"\n");
    fs::permissions(perl, fs::perms::owner_all);
    ::setenv("KHBENCH_POWER_PERL", perl.c_str(), 1);
    const PROCESS_RESULT r =
        run({"run", write("one.txt", k_active_test), "--work-dir", "files", "--junit", "report.xml", "-v"});
    ::unsetenv("KHBENCH_POWER_PERL");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string password = read_text(m_root + "/work/password");
    ASSERT_GE(password.size(), 8u) << "the lab's power password did not reach the tool";
    EXPECT_NE(r.out.find("\nperl powercntl.pl: $t->login(\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\", \"********\");\n"), std::string::npos) << r.out;
    for (const std::string& text : {r.out, r.err, read_text(m_root + "/work/report.xml")}) {
        EXPECT_EQ(text.find(password), std::string::npos) << "the password is shown";
    }
}

// A change of the terminal's size while khbench runs: once `after` has been shown, the
// terminal gets `columns` columns; `settled_at` is how much had been shown a second later.
struct RESIZE {
    std::string after;      // what khbench shows before the change
    unsigned short columns; // the new width
    size_t settled_at;      // set by run_on_terminal (std::string::npos when it never came)
};

// Runs khbench on a pseudo-terminal of 100 columns (standard output and error both) and
// returns all it wrote.
std::string run_on_terminal(const std::vector<std::string>& args, int& status, RESIZE* resize = nullptr) {
    int master = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 40;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        exec_khbench(args);
    }
    std::string bytes;
    if (pid < 0) {
        status = -1;
        return bytes;
    }
    std::optional<std::chrono::steady_clock::time_point> resized;
    if (resize != nullptr) {
        resize->settled_at = std::string::npos;
    }
    for (;;) {
        if (resize != nullptr && !resized && bytes.find(resize->after) != std::string::npos) {
            size.ws_col = resize->columns;
            ::ioctl(master, TIOCSWINSZ, &size); // the terminal's programs get SIGWINCH
            resized = std::chrono::steady_clock::now();
        }
        if (resized && resize->settled_at == std::string::npos &&
            std::chrono::steady_clock::now() - *resized > std::chrono::seconds(1)) {
            resize->settled_at = bytes.size();
        }
        pollfd entry{master, POLLIN, 0};
        if (::poll(&entry, 1, 120000) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // EIO once khbench and its children have closed the terminal
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    int wait_status = 0;
    status = ::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return bytes;
}

TEST_F(RunOutput, OnATerminalOneStatusLineIsDrawnInPlaceAboveWholeResultLines) {
    const std::string list = write("pfl.txt", k_pfl_pass + "\n");
    // An empty file of an earlier run is not reused: a warning, shown on every terminal.
    fs::create_directories(m_root + "/work/files/dut_VV5GXB7N2F40C2");
    write("files/dut_VV5GXB7N2F40C2/dut_VV5GXB7N2F40C2.sof", "");
    const std::string warning = "warning[209002]: Process ";
    struct CASE {
        const char* name;
        bool verbose;
    };
    for (const CASE c : {CASE{"quiet", false}, CASE{"verbose", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", list, "--work-dir", "files"};
        if (c.verbose) {
            args.push_back("-v");
            fs::remove_all(m_root + "/work/files/pof_VV5GXB7N2F40C2"); // the warning once more
            fs::create_directories(m_root + "/work/files/pof_VV5GXB7N2F40C2");
            write("files/pof_VV5GXB7N2F40C2/pof_VV5GXB7N2F40C2.pof", "");
        }
        int status = -1;
        const std::string bytes = run_on_terminal(args, status);
        EXPECT_EQ(status, 0) << bytes;
        // The status line: drawn with "\r" and erased to the end of the line, test i of n, phase, time.
        EXPECT_NE(bytes.find("\r\033[Ktest 1 of 1: CMD pfl_ok @VV5GXB7N2F40C2 @Passive Serial"),
                  std::string::npos)
            << bytes;
        EXPECT_NE(bytes.find(" | programming flash | 0:"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\r\033[Kgenerating "), std::string::npos) << bytes;
        EXPECT_NE(bytes.find(warning), std::string::npos) << bytes;
        EXPECT_NE(bytes.find(" : Existing file not reused - "), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("info[") != std::string::npos, c.verbose) << bytes;
        // A test's messages come with its RESULT line, not as they are posted: once, and for a
        // passing test only under -v.
        EXPECT_EQ(bytes.find("info[208017]"), std::string::npos) << bytes;
        EXPECT_EQ(count_of(bytes, "Successfully detect usermode string or JTAG ID - CONST-0\r\n"),
                  c.verbose ? 1u : 0u)
            << bytes;
        // The tools' lines: in the test's messages, so only under -v for a passing test.
        EXPECT_EQ(count_of(bytes, "orvant_pgm: Info: cable KH-Hub"), c.verbose ? 2u : 0u) << bytes;

        // What the terminal shows in the end: the RESULT line whole on a line of its own, its
        // messages below it under -v, the run folder, the summary last, and no status line left over.
        const std::vector<std::string> lines = screen(bytes);
        const size_t result = index_of(lines, "RESULT 0 ");
        ASSERT_LT(result, lines.size()) << bytes;
        EXPECT_EQ(lines[result], "RESULT 0 ==> " + k_pfl_pass + " - Pass");
        EXPECT_EQ(lines[result + 1].rfind(c.verbose ? "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5"
                                                    : "Run folder: " + m_root + "/work/files/runs/",
                                          0),
                  0u)
            << bytes;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "");
        EXPECT_NE(lines[lines.size() - 2].find(" passed, 0 failed, 0 bench errors, 0 skipped in "),
                  std::string::npos)
            << bytes;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("test 1 of 1"), std::string::npos) << "a status line was left: " << line;
        }
    }
}

// A terminal made narrower during a run gets status lines that fit it (they would wrap
// into new lines on every redraw otherwise), also while the run folder's log keeps a copy.
TEST_F(RunOutput, TheStatusLineFollowsTheTerminalsWidth) {
    const std::string status_start = "\r\033[Ktest ";
    RESIZE resize{status_start, 50, 0};
    int status = -1;
    const std::string bytes = run_on_terminal(
        {"run", k_source + "/examples/regression.txt", "--work-dir", "files"}, status, &resize);
    EXPECT_EQ(status, 0) << bytes;
    ASSERT_NE(resize.settled_at, std::string::npos) << "the run ended within a second of the change";
    // Every status line drawn from a second after the change on: what follows the erase up to
    // the next control character.
    size_t drawn = 0;
    for (size_t at = bytes.find(status_start, resize.settled_at); at != std::string::npos;
         at = bytes.find(status_start, at + 1)) {
        const size_t start = at + 4;
        const size_t end = bytes.find_first_of("\r\n\033", start);
        const std::string line =
            bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LT(line.size(), 50u) << line;
        ++drawn;
    }
    EXPECT_GT(drawn, 0u) << bytes.substr(resize.settled_at);
}

} // namespace

namespace {

// Every line of `text` that appears more than once ("" when none does).
std::string repeated_line(const std::string& text) {
    std::map<std::string, int> seen;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && ++seen[line] == 2) {
            return line;
        }
    }
    return "";
}

// The example regression as a user reads it, piped into one file as a CI log is and on a
// terminal: one line per test, no line twice, no passing test's messages, the run folder and
// then the summary last; with -v every message is there once, in its test's block.
TEST_F(RunOutput, TheExampleRegressionReadsLikeAVerdict) {
    const std::string list = k_source + "/examples/regression.txt";
    const PROCESS_RESULT piped =
        run_process({"/bin/sh", "-c", "\"$0\" run \"$1\" --work-dir files 2>&1", k_exe, list});
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(repeated_line(piped.out), "") << piped.out;
    EXPECT_EQ(result_lines(piped.out).size(), 11u) << piped.out;
    for (const char* absent :
         {"powercntl ", "orvant_pgm: ", "info[", "Successfully detect usermode", "10921"}) {
        EXPECT_FALSE(contains(piped.out, absent)) << absent << "\n" << piped.out;
    }
    EXPECT_TRUE(std::regex_search(
        piped.out, std::regex("\nRun folder: " + regex_escape(m_root) + "/work/files/runs/[^\n]+\n" +
                              summary_pattern("11 passed, 0 failed, 0 bench errors, 0 skipped") + "$")))
        << piped.out;
    // 11 RESULT lines, the run record and simulated bench lines, the run folder and the summary.
    EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 15) << piped.out;

    int status = -1;
    const std::vector<std::string> lines =
        screen(run_on_terminal({"run", list, "--work-dir", "files"}, status));
    EXPECT_EQ(status, 0);
    std::vector<std::string> shown;
    for (const std::string& line : lines) {
        if (!line.empty()) {
            shown.push_back(line);
        }
    }
    ASSERT_EQ(shown.size(), 15u) << ::testing::PrintToString(lines);
    EXPECT_EQ(shown[2].rfind("RESULT 0 ==> CMD ps_cfi1 ", 0), 0u) << shown[2];
    EXPECT_EQ(shown[13].rfind("Run folder: ", 0), 0u) << shown[13];
    EXPECT_TRUE(std::regex_match(
        shown[14] + "\n", std::regex(summary_pattern("11 passed, 0 failed, 0 bench errors, 0 skipped"))))
        << shown[14];

    // -v: the messages come once, under their RESULT lines, as the JUnit report keeps them.
    const PROCESS_RESULT verbose = run_process(
        {"/bin/sh", "-c", "\"$0\" run \"$1\" --work-dir files --junit v.xml -v 2>&1", k_exe, list});
    EXPECT_EQ(verbose.status, 0) << verbose.out;
    const std::string report = read_text(m_root + "/work/v.xml");
    for (const char* line :
         {"orvant_pgm: Info: cable KH-Hub\n", "Successfully detect usermode string or JTAG ID - CONST-0\n",
          "SFL detected - QFM256\n"}) {
        EXPECT_EQ(count_of(verbose.out, line), count_of(report, line)) << line << verbose.out;
        EXPECT_GT(count_of(verbose.out, line), 0u) << line;
    }
    EXPECT_EQ(count_of(verbose.out, "info[10921]: Kestrel Hub Test -- RESULT "), 11u) << verbose.out;
    EXPECT_TRUE(std::regex_search(
        verbose.out,
        std::regex("\n" + summary_pattern("11 passed, 0 failed, 0 bench errors, 0 skipped") + "$")))
        << verbose.out;
}

} // namespace
