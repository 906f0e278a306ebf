// Names a user can find: 'list' shows every row's number, long name and short name
// (the forms configure takes); a mistyped subcommand or option is answered with the
// nearest one; each help describes only the options its command takes; configure
// works in its work folder and says how to make files that were never generated.
#include "bench_cli.h"

#include "pgmd_kh_generator.h"

#include <gtest/gtest.h>

#include <regex>

using namespace bench_cli;

namespace {

// Every list output ends with this text, so each expected listing below is built with it as its
// last part.
const std::string k_names_help =
    "A row is named by its long name (test lists write it so), its [short name] or its row\n"
    "number: configure takes any of the three, in any case.\n";

TEST_F(BenchCli, ListShowsEachRowsNumberLongAndShortName) {
    PROCESS_RESULT r = run({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The bare listing gives one line per DUT as "row) long name [short name]", with a blank line
    // before and after the rows.
    EXPECT_EQ(r.out, "\nSupported DUT list:\n  0) VV5GXB7N2F40C2 [vv5gxb7]\n  1) QV5GXA5N1F35C2 [qv5gxa5]\n"
                     "  2) TV5GXA3N2F27C3 [tv5gxa3]\n\n" +
                         k_names_help);
    // The library's listing (row, long name, kind of test; tests/unit/manager), each row with
    // its short name beside the long name.
    const std::string velmor =
        "\nSelected DUT is VV5GXB7N2F40C2 [vv5gxb7]\n"
        "  Supported Scheme (s):\n"
        "    0) Passive Serial [ps]\n    1) Fast Passive Parallel x8 [fppx8]\n"
        "    2) Fast Passive Parallel x16 [fppx16]\n    3) Fast Passive Parallel x32 [fppx32]\n"
        "    4) Active Serial [asx1]\n    5) Active Serial x4 [asx4]\n\n"
        "  Supported VCCPGM (g):\n"
        "    0) 1.8 V [1_8v] (passive scheme)\n    1) 2.5 V [2_5v] (passive scheme)\n"
        "    2) 3.0 V [3_0v] (passive scheme & active)\n\n"
        "  Supported Memory (m):\n"
        "    0) P30 2Gb 16-bits CFI flash [cfi1] (passive scheme)\n"
        "    1) 2 x P30 2Gb 16-bits CFI flash [cfi2] (passive scheme)\n"
        "    2) Micron QSPI 256Mb [qspi1] (passive scheme)\n    3) 2 x Micron QSPI 256Mb [qspi2] (passive "
        "scheme)\n"
        "    4) 4 x Micron QSPI 256Mb [qspi3] (passive scheme)\n"
        "    5) Micron 1Gb 16-bits NAND flash [nand1] (passive scheme)\n    6) QFM [qfm1] (active scheme)\n\n"
        "  Supported Freq (q):\n"
        "    0) Internal 12.5 Mhz [int12_5] (active scheme)\n    1) Internal 25.0 Mhz [int25] (active "
        "scheme)\n"
        "    2) Internal 50.0 Mhz [int50] (active scheme)\n    3) Internal 100.0 Mhz [int100] (active "
        "scheme)\n"
        "    4) External CLKUSR [ext] (active scheme)\n    5) DCLK [dclk] (passive scheme)\n\n" +
        k_names_help;
    // Each form names DUT 0: its long name, its short name, its short name in upper case (names
    // are matched in any case) and its row number. All four must print the same listing.
    for (const char* form : {"VV5GXB7N2F40C2", "vv5gxb7", "VV5GXB7", "0"}) {
        r = run({"list", form});
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.out, velmor) << form;
    }
    // Every row shown, for every DUT: its short name is a name the tables resolve to that row
    // (what configure accepts), beside the row's long name.
    const std::pair<std::string, DWORD> sections[] = {{"Scheme", PGMD_KH_SCHEME_INDEX},
                                                      {"VCCPGM", PGMD_KH_VCCPGM_INDEX},
                                                      {"Memory", PGMD_KH_FLASH_INDEX},
                                                      {"Freq", PGMD_KH_FREQ_INDEX}};
    // This matches only the four-space-indented option rows. Group 1 is the row number, group 2
    // the long name, group 3 the short name in brackets, and group 4 an optional parenthesised
    // note such as "(passive scheme)". DUT lines have a two-space indent, so they never match.
    const std::regex row_line("    ([0-9]+)\\) (.+) \\[([^\\]]+)\\]( \\(.*\\))?");
    // The generator's tables are queried directly, so the printed listing is checked against the
    // library's own data rather than against a fixed string.
    PGMD_KH_GENERATOR tables;
    for (const char* dut : {"0", "1", "2"}) {
        r = run({"list", dut});
        std::istringstream lines(r.out);
        // PGMD_KH_DATABASE_COUNT stands for "no section heading seen yet". A row that matched
        // before any heading would fail the ASSERT_LT below.
        DWORD table = PGMD_KH_DATABASE_COUNT;
        size_t rows = 0;
        for (std::string line; std::getline(lines, line);) {
            for (const auto& [title, index] : sections) {
                // rfind(prefix, 0) == 0 is a prefix test. The table changes only on a heading line
                // and is kept otherwise. For example, "  Supported Memory (m):" switches to
                // PGMD_KH_FLASH_INDEX, so the memory rows after it resolve in the flash table.
                table = line.rfind("  Supported " + title + " (", 0) == 0 ? index : table;
            }
            std::smatch match;
            if (!std::regex_match(line, match, row_line)) {
                continue;
            }
            ASSERT_LT(table, PGMD_KH_DATABASE_COUNT) << line;
            DWORD by_short = PGMD_NONE;
            // The short name must resolve in that table. by_short receives the row index it names.
            ASSERT_TRUE(tables.get_database_index(table, match[3].str(), by_short)) << line;
            // The resolved index must be the number printed on the row, and that table row's name
            // must be the printed long name.
            EXPECT_EQ(std::to_string(by_short), match[1].str()) << line;
            EXPECT_EQ(PGMD_KH_DATABASE[table].list[by_short].name, match[2].str()) << line;
            ++rows;
        }
        // This guards against a regex that matches nothing and would make the loop pass vacuously.
        // DUT 0 shows 6 + 3 + 7 + 6 = 22 rows.
        EXPECT_GT(rows, 15u) << r.out;
    }
    // "vv5" is a prefix of a short name but is not itself a name, so it is rejected with exit 4.
    // The error lists every DUT's long name, short name and row number.
    r = run({"list", "vv5"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: unknown DUT \"vv5\"; known DUTs: VV5GXB7N2F40C2 (vv5gxb7, 0), QV5GXA5N1F35C2 "
                     "(qv5gxa5, 1), TV5GXA3N2F27C3 (tv5gxa3, 2)\n");
}

TEST_F(BenchCli, UnknownSubcommandsAndOptionsSuggestTheNearest) {
    struct CASE {
        std::vector<std::string> args;
        std::string error;
    };
    // Near misses of subcommands and options get "did you mean". "gen" is offered 'generate' even
    // though it is a prefix rather than a one-letter slip. A word close to nothing, like
    // "frobnicate", points to --help instead. An option that other commands take lists those
    // commands.
    const CASE cases[] = {
        {{"plna", "list.txt"}, "khbench: 'plna' is not a subcommand of 'khbench'; did you mean 'plan'?\n"},
        {{"confgure", "vv5gxb7"},
         "khbench: 'confgure' is not a subcommand of 'khbench'; did you mean 'configure'?\n"},
        {{"gen", "list.txt"}, "khbench: 'gen' is not a subcommand of 'khbench'; did you mean 'generate'?\n"},
        {{"lab", "stpo"}, "khbench: 'stpo' is not a subcommand of 'khbench lab'; did you mean 'stop'?\n"},
        {{"frobnicate"},
         "khbench: 'frobnicate' is not a subcommand of 'khbench'; 'khbench --help' lists them\n"},
        {{"plan", "list.txt", "--jsno"},
         "khbench: 'khbench plan' has no option --jsno; did you mean --json?\n"},
        {{"plan", "--jsno"}, "khbench: 'khbench plan' has no option --jsno; did you mean --json?\n"},
        {{"run", "list.txt", "--junit=r.xml", "--work-dri", "w"},
         "khbench: 'khbench run' has no option --work-dri; did you mean --work-dir?\n"},
        {{"run", "list.txt", "--retries=2", "--maxfial=3"},
         "khbench: 'khbench run' has no option --maxfial; did you mean --maxfail?\n"},
        {{"--verison"}, "khbench: 'khbench' has no option --verison; did you mean --version?\n"},
        // An option of other commands: which take it.
        {{"power", "on", "--record-jtag", "rec"},
         "khbench: 'khbench power' has no option --record-jtag (configure, generate, hw, remote-update, run, "
         "setup-jtag, slots, svf, usermode, xvc take it); 'khbench power --help' lists its options\n"},
        {{"plan", "list.txt", "--work-dir", "w"},
         "khbench: 'khbench plan' has no option --work-dir (configure, generate, run take it); 'khbench plan "
         "--help' lists its options\n"},
        {{"list", "--frobnicate"},
         "khbench: 'khbench list' has no option --frobnicate; 'khbench list --help' lists its options\n"},
    };
    // Every case must exit 4 with nothing on standard output, and the error must match exactly.
    for (const CASE& c : cases) {
        const PROCESS_RESULT r = run(c.args);
        EXPECT_EQ(r.status, 4) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "") << c.error;
    }
    // A value too many is not a name: the parser's own message.
    const PROCESS_RESULT r = run({"plan", "a.txt", "b.txt"});
    // An extra positional value is reported by the argument parser itself, not by the name
    // suggester, and it still exits 4.
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err,
              "The following argument was not expected: b.txt\nRun with --help for more information.\n");
    // No case above may have started a lab.
    EXPECT_TRUE(lab_folders().empty());
}

// A command offers, and its help describes, only the bench options it acts on.
TEST_F(BenchCli, EachHelpDescribesOnlyTheOptionsItTakes) {
    // These are the bench options whose presence or absence is checked in each command's help.
    const std::vector<std::string> every = {"--bench",     "--sim",         "--hub-cable",
                                            "--dut-cable", "--record-jtag", "--wait"};
    struct CASE {
        std::vector<std::string> command;
        std::vector<std::string> takes;    // of `every`
        std::vector<std::string> mentions; // texts its help holds
    };
    // The takes field lists which of every's options the help must contain. Every other option in
    // every must be absent.
    const CASE cases[] = {
        {{"power"}, {"--bench", "--sim", "--wait"}, {"--wait SECONDS"}},
        {{"doctor"}, {"--bench", "--sim", "--hub-cable", "--dut-cable"}, {}},
        {{"hw"}, {"--bench", "--sim", "--hub-cable", "--dut-cable", "--record-jtag"}, {"DIR/dut.csv"}},
        {{"remote-update"}, {"--bench", "--sim", "--hub-cable", "--record-jtag", "--wait"}, {"DIR/hub.csv"}},
        {{"run"}, every, {"DIR/dut.csv", "--wait SECONDS"}},
        {{"configure"}, every, {"--work-dir"}},
        {{"generate"}, every, {}},
        {{"slots"}, every, {}},
        {{"setup-jtag"}, every, {}},
        {{"usermode"}, every, {}},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        const PROCESS_RESULT help = run(args);
        ASSERT_EQ(help.status, 0) << c.command[0];
        for (const std::string& option : every) {
            const bool takes = std::find(c.takes.begin(), c.takes.end(), option) != c.takes.end();
            // The check works both ways: an option the command does not take must not appear
            // anywhere in its help text.
            EXPECT_EQ(help.out.find(option) != std::string::npos, takes) << c.command[0] << " " << option;
        }
        for (const std::string& text : c.mentions) {
            EXPECT_NE(help.out.find(text), std::string::npos) << c.command[0] << " " << text;
        }
        // "dut.csv" may appear only when the command takes both --dut-cable and --record-jtag. So
        // hw mentions it, while remote-update (no --dut-cable) and doctor (no --record-jtag) must
        // not.
        EXPECT_EQ(help.out.find("dut.csv") != std::string::npos,
                  std::find(c.takes.begin(), c.takes.end(), "--dut-cable") != c.takes.end() &&
                      std::find(c.takes.begin(), c.takes.end(), "--record-jtag") != c.takes.end())
            << c.command[0];
    }
}

// configure works in its work folder: a converted RBF lands there, and a PFL or active
// request whose files were never generated there is refused before the bench is touched,
// with the command that makes them; that command works, and then so does the request.
TEST_F(BenchCli, ConfigureWorksInItsWorkFolderAndSaysHowToMakeMissingFiles) {
    const std::string work = m_root + "/work/files";
    // An active-serial request at int25 needs a .jic file that has not yet been generated in the
    // work folder, so it is refused with exit 4.
    PROCESS_RESULT r = run({"configure", "vv5gxb7", "asx1", "3_0v", "--clock", "int25", "--work-dir", work});
    EXPECT_EQ(r.status, 4) << r.err;
    // This is the test-list line the refusal echoes back. It is later fed to generate on standard
    // input.
    const std::string test = "CMD configure @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz";
    EXPECT_EQ(r.err, "khbench: the files of this request were never generated in " + work +
                         " (no jic_VV5GXB7N2F40C2_asx1_int25_3_0v/jic_VV5GXB7N2F40C2_asx1_int25_3_0v_*.jic); "
                         "run 'khbench generate' first:\n"
                         "khbench:   echo '" +
                         test + "' | khbench generate - --work-dir " + work + "\n");
    EXPECT_EQ(r.out, "");
    // The refusal comes before the bench is touched, so no lab folder exists.
    EXPECT_TRUE(lab_folders().empty());

    // The DUT, scheme and VCCPGM are given by row number. No --clock is given, yet the echoed line
    // names DCLK. This PFL request needs both a .sof and a .pof, and the message names both globs.
    r = run({"configure", "1", "0", "0", "--memory", "cfi1", "--work-dir", work});
    EXPECT_EQ(r.status, 4);
    // A substring check is used here because the message continues with the work path after the
    // part checked.
    EXPECT_NE(
        r.err.find(" (no pfl_4_at*_cfi1_QV5GXA5N1F35C2_at*_ps/pfl_4_at*_cfi1_QV5GXA5N1F35C2_at*_ps.sof, "
                   "pof_QV5GXA5N1F35C2/pof_QV5GXA5N1F35C2.pof); run 'khbench generate' first:\n"
                   "khbench:   echo 'CMD configure @QV5GXA5N1F35C2 @Passive Serial @1.8 V @P30 2Gb "
                   "16-bits CFI flash @DCLK' | khbench generate - --work-dir "),
        std::string::npos)
        << r.err;

    // The "-" argument makes generate read its test list from standard input, here the single line
    // echoed above.
    r = run({"generate", "-", "--work-dir", work}, test + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // After generation, the same request that was refused now passes.
    r = run({"configure", "vv5gxb7", "asx1", "3_0v", "--clock", "int25", "--work-dir", work});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("configure: Pass\n"), std::string::npos) << r.out;

    // A passive request converts the reference design into the work folder, never into the
    // folder khbench was started in.
    r = run({"configure", "vv5gxb7", "ps", "1_8v", "--work-dir", "passive"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RBF: " + m_root + "/work/passive/dut_VV5GXB7N2F40C2.rbf\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(m_root + "/work/passive/dut_VV5GXB7N2F40C2.rbf"));
    // The converted RBF must not also land in m_root/work itself.
    EXPECT_FALSE(fs::exists(m_root + "/work/dut_VV5GXB7N2F40C2.rbf"));
}

} // namespace
