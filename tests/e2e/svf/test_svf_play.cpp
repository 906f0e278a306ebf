// khbench svf as a user runs it: SVF files written by hand from the format's published
// description (every statement of the subset, header and trailer scans, state paths,
// long scans) against the simulated bench; a TDO mismatch with its line and values;
// every refused statement and syntax error with its file and line, before the bench is
// touched; --dry-run; --device on a chain of three.
#include "svf_cli.h"

namespace {

using namespace svf_cli;

// Adds nothing to SvfCli: each test starts the kept lab itself (or, in the refusal test, never
// does) and reads the bench through the control socket.
class SvfPlay : public SvfCli {};

TEST_F(SvfPlay, HandWrittenFilesPlayOnTheSimulatedBench) {
    start_lab();
    // One corpus file played on the hub cable: `args` follow the file name, and `cable_text` is
    // the cable as the summary line must name it.
    struct CASE {
        const char* file;
        std::vector<std::string> args; // after the file
        const char* cable_text;
    };
    const CASE hub_files[] = {
        {"hub_idcode_bypass.svf", {}, "the hub cable 'KH-Hub'"},
        {"state_paths.svf", {}, "the hub cable 'KH-Hub'"},
        {"runtest_notes.svf", {}, "the hub cable 'KH-Hub'"},
        {"long_scans.svf", {"--cable", "hub"}, "the hub cable 'KH-Hub'"},
    };
    // Each file must exit 0, with a summary that starts with its path and cable and counts no TDO
    // mismatch; the two ifs below add checks for two of the files.
    for (const CASE& c : hub_files) {
        std::vector<std::string> args = {"svf", k_corpus + c.file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PROCESS_RESULT played = run(args);
        EXPECT_EQ(played.status, 0) << c.file << "\n" << played.err;
        EXPECT_EQ(played.out.rfind(k_corpus + c.file + ": played on " + c.cable_text + ": ", 0), 0u)
            << played.out;
        EXPECT_NE(played.out.find(" cycles, 0 TDO mismatches\n"), std::string::npos) << played.out;
        if (std::string(c.file) == "state_paths.svf") {
            EXPECT_EQ(state()["controller.tap"], "PIR"); // where the file ends
        }
        // Notes do not fail the play (status 0 is still checked above); standard error must hold
        // exactly the kept-lab line followed by the two notes, each naming its line in the file.
        if (std::string(c.file) == "runtest_notes.svf") {
            const std::string where = "khbench: " + k_corpus + c.file + ":";
            EXPECT_EQ(played.err,
                      k_kept_lab + where +
                          "2: note: FREQUENCY 1e+06 HZ noted: the hub cable 'KH-Hub' keeps the TCK "
                          "the JTAG server sets\n" +
                          where +
                          "3: note: TRST ON ignored: the hub cable 'KH-Hub' has no TRST pin "
                          "(STATE RESET resets the TAPs through TMS)\n");
        }
    }

    // The DUT chain of three (slot 0 nearest TDI, slot 2 nearest TDO).
    ASSERT_EQ(run({"setup-jtag", "1230"}).status, 0);
    // Runs after setup-jtag so that the DUT cable sees the chain of three the next plays rely on.
    PROCESS_RESULT played = run({"svf", k_corpus + "dut_chain_header_trailer.svf", "--cable", "dut"});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.out.find("played on the DUT cable 'KH-DUT': 15 statements"), std::string::npos)
        << played.out;
    // A single-device file on the middle device, BYPASS made for the others.
    played = run({"svf", k_corpus + "single_device_idcode.svf", "--cable", "dut", "--device", "2",
                  "--ir-lengths", "10,10,10"});
    // With `--device 2`, the other two devices are put in BYPASS, so the file's single-device
    // scans reach only the middle one.
    EXPECT_EQ(played.status, 0) << played.err;
    // The first device has another IDCODE.
    played = run({"svf", k_corpus + "single_device_idcode.svf", "--cable", "dut", "--device", "1",
                  "--ir-lengths", "10,10,10"});
    // Exit status 1 marks a TDO mismatch, as in the mismatch test below; the read value is device
    // 1's IDCODE, which differs from the one the file expects.
    EXPECT_EQ(played.status, 1);
    EXPECT_NE(played.err.find("  read     02A156B5\n"), std::string::npos) << played.err;
}

TEST_F(SvfPlay, DeviceAndIrLengthsMustFitTheChain) {
    start_lab();
    ASSERT_EQ(run({"setup-jtag", "1230"}).status, 0);
    const std::string file = k_corpus + "single_device_idcode.svf";
    struct CASE {
        std::vector<std::string> args;
        // The cases without the kept-lab prefix are refused from their arguments alone, so the
        // lab's line never appears.
        std::string error; // the bench is opened only for what needs the chain
    };
    const CASE cases[] = {
        {{"--device", "2"},
         k_kept_lab +
         "khbench: the JTAG server cannot tell the instruction lengths of the 3 devices of the chain of the "
         "DUT "
         "cable 'KH-DUT' apart: give them with --ir-lengths, from the device nearest TDI (for example "
         "--ir-lengths 10,10,10)\n"},
        {{"--device", "4", "--ir-lengths", "10,10,10"},
         k_kept_lab + "khbench: --device 4: the chain of the DUT cable 'KH-DUT' has 3 devices (1 to 3, 1 nearest TDI)\n"},
        {{"--device", "1", "--ir-lengths", "10,10"},
         k_kept_lab + "khbench: --ir-lengths names 2 devices; the chain of the DUT cable 'KH-DUT' has 3\n"},
        {{"--ir-lengths", "10,10,10"}, "khbench: --ir-lengths goes with --device\n"},
        {{"--device", "1", "--ir-lengths", "10,x"},
         "khbench: --ir-lengths takes the instruction lengths of the chain's devices, from the one nearest "
         "TDI, "
         "e.g. 10,10,10\n"},
    };
    // Every case must exit with status 4, print nothing on standard output and give exactly its
    // message on standard error.
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"svf", file, "--cable", "dut"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PROCESS_RESULT played = run(args);
        EXPECT_EQ(played.status, 4) << c.error;
        EXPECT_EQ(played.err, c.error);
        EXPECT_EQ(played.out, "");
    }
}

TEST_F(SvfPlay, ATdoMismatchStopsThePlayWithItsLineAndValues) {
    start_lab();
    const std::string file = write("idcode.svf", "SIR 10 TDI (006);\n"
                                                 "SDR 32 TDI (0) TDO (0310D6B5);\n"
                                                 "SDR 32 TDI (0)\n"
                                                 "  TDO (0310D6B6) MASK (FFFF00FF);\n"
                                                 "SIR 10 TDI (3FF);\n"
                                                 "SDR 8 TDI (0) TDO (01);\n");
    // Without --keep-going the play stops after the failing third statement, so the last two
    // statements are never played.
    PROCESS_RESULT played = run({"svf", file});
    EXPECT_EQ(played.status, 1);
    EXPECT_EQ(played.err, k_kept_lab + "khbench: " + file +
                              ":3: TDO mismatch\n"
                              "  expected 0310D6B6\n"
                              "  read     0310D6B5\n"
                              "  mask     FFFF00FF\n");
    // The play stopped there: three statements.
    EXPECT_EQ(played.out.rfind(file + ": played on the hub cable 'KH-Hub': 3 statements, ", 0), 0u)
        << played.out;
    // The summary uses the singular form for a count of one.
    EXPECT_NE(played.out.find(" cycles, 1 TDO mismatch\n"), std::string::npos) << played.out;

    played = run({"svf", file, "--keep-going"});
    EXPECT_EQ(played.status, 1);
    EXPECT_EQ(played.err, k_kept_lab + "khbench: " + file +
                              ":3: TDO mismatch\n"
                              "  expected 0310D6B6\n"
                              "  read     0310D6B5\n"
                              "  mask     FFFF00FF\n"
                              "khbench: " +
                              file +
                              ":6: TDO mismatch\n"
                              "  expected 01\n"
                              "  read     00\n"
                              "  mask     FF\n");
    // The file has five statements spread over six lines.
    EXPECT_NE(played.out.find(": 5 statements, "), std::string::npos) << played.out;
    EXPECT_NE(played.out.find(", 2 TDO mismatches\n"), std::string::npos) << played.out;
}

TEST_F(SvfPlay, RefusedStatementsAndSyntaxErrorsNameFileAndLineBeforeTheBenchIsTouched) {
    // A bench that cannot be reached: a command that touched it would end with exit status 6.
    ::setenv("KHBENCH_JTAG_SERVER", "unix:/nonexistent/khjtagserver.sock", 1);
    struct CASE {
        const char* text;
        const char* error; // after "khbench: FILE:"
    };
    // In several cases the faulty statement follows a valid one, so the whole file must be checked
    // before anything is played.
    const CASE cases[] = {
        {"SIR 10 TDI (006);\nPIO (HLX);\n",
         "2: PIO is not supported: the bench's cables have no parallel test pins"},
        {"PIOMAP (IN A\n OUT B);\n",
         "1: PIOMAP is not supported: the bench's cables have no parallel test pins"},
        {"SIR 10 TDI (006);\nSDR 32 TDI (0) TDO (0310D6B5)\n",
         "2: the file ends inside this SDR statement (a ';' "
         "is missing)"},
        {"SIR 10 TDI (006);\n\nSDR 32 TDI (0) TDO (0310D6XB5);\n",
         "3: SDR: 'X' in the TDO value is not a hex digit"},
        {"SDR 8 TDI (100);\n", "1: SDR 8: the TDI value does not fit in 8 bits"},
        {"ENDDR DREXIT1;\n", "1: ENDDR: DREXIT1 is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)"},
        {"STATE IDLE;\nSTATE DRSELECT DRSHIFT DRPAUSE;\n",
         "2: STATE: DRSHIFT cannot follow DRSELECT in one TCK"},
        {"RUNTEST 10 SCK;\n",
         "1: RUNTEST: counts of the system clock (SCK) cannot be played: the bench's cables "
         "have no system clock (give TCK or a time in SEC)"},
        {"SDR 8 TDI (00);\nSDR 16;\n",
         "2: SDR 16 gives no TDI, and no SDR of 16 bits before it gives one to carry over"},
        {"SIR 10 TDI (006);\nLOOP 10;\n", "2: unknown statement 'LOOP'"},
    };
    for (const CASE& c : cases) {
        // Every case overwrites the same bad.svf, so the file name in the expected message is the
        // same for all of them.
        const std::string file = write("bad.svf", c.text);
        // Each file is run both played and dry-run. Both runs must fail the same way, which shows
        // the checks do not depend on the bench.
        for (const bool dry_run : {false, true}) {
            std::vector<std::string> args = {"svf", file};
            if (dry_run) {
                args.push_back("--dry-run");
            }
            const PROCESS_RESULT played = run(args);
            EXPECT_EQ(played.status, 4) << c.text;
            // No kept-lab line precedes the message, since this test never starts the lab.
            EXPECT_EQ(played.err, "khbench: " + file + ":" + c.error + "\n");
            EXPECT_EQ(played.out, "");
        }
    }
    // A missing file is refused with status 4 even in a dry run.
    const PROCESS_RESULT missing = run({"svf", "nothing.svf", "--dry-run"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_EQ(missing.err, "khbench: nothing.svf: no such file\n");
    // A good file checks without a bench; played, it needs one.
    const std::string good = k_corpus + "hub_idcode_bypass.svf";
    // A dry run only parses the file, so it succeeds with the bench unreachable.
    PROCESS_RESULT checked = run({"svf", good, "--dry-run"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, good + ": 19 statements, no errors (dry run: nothing played)\n");
    checked = run({"svf", good});
    // Played for real, the same file tries to reach the unreachable server and ends with status 6.
    EXPECT_EQ(checked.status, 6) << checked.err;
}

} // namespace
