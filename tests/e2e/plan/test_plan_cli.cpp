// khbench plan, run as a user would: the example list against its golden
// output, standard input, and the rejection of lists the planner would refuse.
#include "run_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const std::string k_exe = KHBENCH_EXE;
const std::string k_source = KHBENCH_SOURCE_DIR;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares with a golden file; KHBENCH_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = k_source + "/tests/golden/plan/" + name;
    // Any value of KHBENCH_UPDATE_GOLDEN, even 0 or empty, switches to rewriting. A rewrite
    // compares nothing, so the test passes whatever khbench printed.
    if (std::getenv("KHBENCH_UPDATE_GOLDEN")) {
        std::ofstream(path) << actual;
        return;
    }
    EXPECT_EQ(actual, read_text(path)) << "golden file " << path;
}

const std::string D0 = "VV5GXB7N2F40C2";
// A valid command line: the name a, then the five @ fields DUT, scheme, VCCPGM, memory and clock.
// The bad lines in later tests change one part of this shape.
const std::string GOOD = "CMD a @" + D0 + " @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK\n";

TEST(PlanCommand, ExampleRegressionMatchesGoldenOutput) {
    const PROCESS_RESULT r = run_process({k_exe, "plan", k_source + "/examples/regression.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_golden("regression.out", r.out);
}

TEST(PlanCommand, ReadsStandardInputAndSkipsCommentsAndBlankLines) {
    // The trailing spaces and \r on both commands must not reach the output. There each command
    // comes back followed by a !-marker chosen by the planner.
    const std::string list = "# header\n\n" + GOOD + "   \r\n" + "CMD b @" + D0 +
                             " @Active Serial @3.0 V @QFM @Internal 25.0 Mhz   \r\n";
    const PROCESS_RESULT r = run_process({k_exe, "plan", "-"}, list);
    EXPECT_EQ(r.status, 0) << r.err;
    // GOOD without its newline, so the marker lands on the same line. After the echoed commands, a
    // blank line comes before the PROCESS steps the planner derives from them.
    EXPECT_EQ(r.out, GOOD.substr(0, GOOD.size() - 1) + " !Start new\n" + "CMD b @" + D0 +
                         " @Active Serial @3.0 V @QFM @Internal 25.0 Mhz !Reprogram memory\n\n"
                         "PROCESS -Generate SOF @" +
                         D0 +
                         "\n"
                         "PROCESS +Generate JIC @" +
                         D0 +
                         " @Active Serial @3.0 V @Internal 25.0 Mhz\n"
                         "PROCESS +Generate PFL IP @" +
                         D0 +
                         " @Passive Serial @P30 2Gb 16-bits CFI flash\n"
                         "PROCESS +Generate PFL POF @" +
                         D0 + "\n");
}

TEST(PlanCommand, RejectsBadListsWithFileLineAndProblem) {
    struct CASE {
        std::string list;
        std::string message;
    };
    const CASE cases[] = {
        {GOOD + "RUN x @a @b @c @d @e\n",
         "khbench: -:2: not a test command (a test command starts with \"CMD\")\n"},
        {"\n" + GOOD + "CMD x @" + D0 + " @Passive Serial @1.8 V @DCLK\n",
         "khbench: -:3: expected five fields \" @DUT @SCHEME @VCCPGM @MEMORY @CLOCK\", found 4\n"},
        {"CMD x @" + D0 + " @ps @1.8 V @QFM @DCLK\n",
         "khbench: -:1: scheme \"ps\" is not a scheme name (write it as \"Passive Serial\")\n"},
        {"CMD x @" + D0 + " @Passive Serial @1.8 @QFM @DCLK\n",
         "khbench: -:1: VCCPGM \"1.8\" is not a VCCPGM name; valid names: \"1.8 V\", \"2.5 V\", \"3.0 V\", "
         "\"3.3 V\"\n"},
        {"CMD x @NOPE @Passive Serial @1.8 V @QFM @DCLK @more\n",
         "khbench: -:1: more than five \" @\" fields (found 6)\n"},
        {"CMD x! @" + D0 + " @Passive Serial @1.8 V @QFM @DCLK\n",
         "khbench: -:1: '!' before the fifth field ends the command early\n"},
        {GOOD + "# c\n" + "CMD again @" + D0 +
             " @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK !old\n",
         "khbench: -:3: the same test as line 1 (DUT, scheme, VCCPGM, memory and clock all equal)\n"},
    };
    for (const auto& c : cases) {
        const PROCESS_RESULT r = run_process({k_exe, "plan", "-"}, c.list);
        // Every refused list exits with status 4 and prints nothing on standard output, so no part
        // of a plan is printed.
        EXPECT_EQ(r.status, 4) << c.list;
        EXPECT_EQ(r.out, "") << c.list;
        EXPECT_EQ(r.err, c.message);
    }
}

// Every bad line of a list is reported, so that one edit fixes them all: up to 20, then
// how many more; a line with a control character is shown escaped and never reaches the
// terminal as it is.
TEST(PlanCommand, ReportsEveryBadLineUpToTwenty) {
    // Each copy of this line fails on its scheme alone. So 25 copies give 25 messages that differ
    // only in their line number.
    const std::string bad = "CMD x @" + D0 + " @ps @1.8 V @QFM @DCLK\n";
    std::string many;
    std::string reported;
    for (int line = 1; line <= 25; ++line) {
        many += bad;
        if (line <= 20) {
            reported += "khbench: -:" + std::to_string(line) +
                        ": scheme \"ps\" is not a scheme name (write it as \"Passive Serial\")\n";
        }
    }
    struct CASE {
        std::string list;
        std::string message;
    };
    const CASE cases[] = {
        {"RUN x\n" + GOOD + "# fine\n" + bad + GOOD + "CMD \x1b]0;owned\x07 @" + D0 +
             " @Passive Serial @1.8 V @QFM @DCLK\n",
         "khbench: -:1: not a test command (a test command starts with \"CMD\")\n"
         "khbench: -:4: scheme \"ps\" is not a scheme name (write it as \"Passive Serial\")\n"
         "khbench: -:5: the same test as line 2 (DUT, scheme, VCCPGM, memory and clock all equal)\n"
         "khbench: -:6: a control character in the line (shown escaped): CMD \\x1b]0;owned\\x07 @" +
             D0 + " @Passive Serial @1.8 V @QFM @DCLK\n"},
        {"CMD a\x7f\x01 @" + D0 + " @Passive Serial @1.8 V @QFM @DCLK\r\n",
         "khbench: -:1: a control character in the line (shown escaped): CMD a\\x7f\\x01 @" + D0 +
             " @Passive Serial @1.8 V @QFM @DCLK\n"},
        {many, reported + "khbench: -: 5 more bad lines (25 in all)\n"},
        {many.substr(0, 21 * bad.size()), reported + "khbench: -: 1 more bad line (21 in all)\n"},
    };
    for (const CASE& c : cases) {
        const PROCESS_RESULT r = run_process({k_exe, "plan", "-"}, c.list);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

// plan, generate and run read and check their list the same way, before any bench is touched.
TEST(PlanCommand, PlanGenerateAndRunReadTheirListAlike) {
    const std::pair<const char*, const char*> commands[] = {
        {"plan", "plan"}, {"generate", "generate files for"}, {"run", "run"}};
    for (const auto& [command, what] : commands) {
        // A list with only a comment and a blank line exits 5, and the verb in the message follows
        // the command. A list with a bad line exits 4 with the same message for all three
        // commands.
        PROCESS_RESULT r = run_process({k_exe, command, "-"}, "# only a comment\n\n");
        EXPECT_EQ(r.status, 5) << command;
        EXPECT_EQ(r.err, std::string("khbench: -: no test commands to ") + what + "\n");
        r = run_process({k_exe, command, "-"}, "RUN x @a @b @c @d @e\n");
        EXPECT_EQ(r.status, 4) << command;
        EXPECT_EQ(r.err, "khbench: -:1: not a test command (a test command starts with \"CMD\")\n");
        EXPECT_EQ(r.out, "") << command;
    }
}

TEST(PlanCommand, MissingFileEmptyListAndHelp) {
    // A list that cannot be opened is refused with status 4, with the system's error text after
    // the path.
    PROCESS_RESULT r = run_process({k_exe, "plan", "/nonexistent/list.txt"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: /nonexistent/list.txt: cannot be read: No such file or directory\n");
    r = run_process({k_exe, "plan", "-"}, "# only a comment\n\n");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
    r = run_process({k_exe, "plan", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("CMD t1 @VV5GXB7N2F40C2 @Passive Serial"), std::string::npos);
    r = run_process({k_exe, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("plan"), std::string::npos);
    // With no command at all khbench exits 4, unlike the --help runs above, which exit 0.
    r = run_process({k_exe});
    EXPECT_EQ(r.status, 4);
}

} // namespace
