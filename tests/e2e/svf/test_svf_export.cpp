// SVF export proved with independent players: the hub cable's SVF exported from
// 'khbench configure' of a passive configuration, played by OpenOCD (its 'svf' command
// over khsim's remote_bitbang port) and by khbench itself on a kept lab whose bench the
// test has powered, leaves the DUT in user mode with the configured design; an exported
// IDCODE check passes on the DUT it came from and fails on a DUT with another IDCODE;
// --svf-check compares the reads the flow checked; 'khbench trace --svf' writes the
// same file from the recording's trace table and its VCD. OpenOCD's part is skipped
// with a message where it is not installed (CI installs it).
#include "svf_cli.h"

#include <algorithm>

namespace {

using namespace svf_cli;

class SvfExport : public SvfCli {
protected:
    // Configures slot 0's DUT passively on the kept lab, exporting the cables' traffic
    // into `folder` (more options after it); then switches the bench off and on, so that
    // the DUT and the controller FPGA are unconfigured again and the slot is powered.
    void configure_and_power_cycle(const std::string& folder, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"configure", "vv5gxb7", "ps", "1_8v", "--record-svf", folder};
        args.insert(args.end(), more.begin(), more.end());
        const PROCESS_RESULT configured = run(args);
        ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
        ASSERT_NE(configured.out.find("configure: Pass"), std::string::npos) << configured.out;
        power_cycle();
        expect_unconfigured();
    }
    void expect_unconfigured() {
        std::map<std::string, std::string> bench = state();
        EXPECT_EQ(bench["controller.design"], "none");
        EXPECT_EQ(bench["slot.0.powered"], "1");
        EXPECT_NE(bench["slot.0.config"], "usermode");
    }
    void expect_configured() {
        std::map<std::string, std::string> bench = state();
        EXPECT_EQ(bench["controller.design"], "kestrel_default");
        EXPECT_EQ(bench["slot.0.config"], "usermode");
        EXPECT_EQ(bench["slot.0.design"], "dut_test");
    }
    std::string rec(const std::string& name) const { return m_root + "/work/rec/" + name; }
};

TEST_F(SvfExport, KhbenchReplaysTheConfigurationItExportedToTheSameEndState) {
    start_lab();
    configure_and_power_cycle("rec");
    // Only the SVF files are left: the pin recording they came from went with its scratch folder.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(m_root + "/work/rec")) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"dut.svf", "hub.svf"}));
    const std::string hub = read_text(rec("hub.svf"));
    EXPECT_EQ(hub.rfind("! SVF written by khbench from the hub cable during 'khbench configure'\n", 0), 0u);
    EXPECT_EQ(hub.find(" TDO ("), std::string::npos); // nothing compared without --svf-check

    const PROCESS_RESULT played = run({"svf", rec("hub.svf")});
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.out.find(", 0 TDO mismatches\n"), std::string::npos) << played.out;
    expect_configured();
}

TEST_F(SvfExport, OpenocdPlaysTheExportedConfigurationToUserMode) {
    if (find_program("openocd").empty()) {
        GTEST_SKIP() << "openocd is not installed (apt-get install -y openocd, or tools/install-deps peers)";
    }
    start_lab();
    configure_and_power_cycle("rec");
    const PROCESS_RESULT played = openocd(false, {"svf -quiet " + rec("hub.svf")});
    const std::string out = played.out + played.err;
    EXPECT_EQ(played.status, 0) << out;
    EXPECT_NE(out.find("svf file programmed successfully"), std::string::npos) << out;
    expect_configured();
}

TEST_F(SvfExport, AnExportedIdcodeCheckPassesOnItsDutAndFailsOnAnother) {
    start_lab();
    // Slot 0 alone in the DUT chain: its IDCODE is the flow's check.
    const PROCESS_RESULT setup = run({"setup-jtag", "1000", "--record-svf", "rec", "--svf-check"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    const std::string dut = read_text(rec("dut.svf"));
    EXPECT_NE(dut.find("! --svf-check: IDCODE\nSDR 32 TDI (00000000) TDO (02A156B5) MASK (FFFFFFFF);\n"),
              std::string::npos)
        << dut;
    const bool have_openocd = !find_program("openocd").empty();
    if (have_openocd) {
        const PROCESS_RESULT passed = openocd(true, {"svf " + rec("dut.svf")});
        EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
        EXPECT_NE((passed.out + passed.err).find("svf file programmed successfully"), std::string::npos);
    }
    PROCESS_RESULT played = run({"svf", rec("dut.svf"), "--cable", "dut"});
    EXPECT_EQ(played.status, 0) << played.err;

    // The same slot with a DUT of another IDCODE.
    control("fault unknown_idcode 0 0x02C076B5");
    played = run({"svf", rec("dut.svf"), "--cable", "dut"});
    EXPECT_EQ(played.status, 1);
    EXPECT_NE(played.err.find(".svf:14: TDO mismatch\n  expected 02A156B5\n  read     02C076B5\n  mask     "
                              "FFFFFFFF\n"),
              std::string::npos)
        << played.err;
    if (!have_openocd) {
        GTEST_SKIP() << "openocd is not installed (apt-get install -y openocd, or tools/install-deps peers): "
                        "only khbench played the IDCODE check";
    }
    const PROCESS_RESULT failed = openocd(true, {"svf " + rec("dut.svf")});
    const std::string out = failed.out + failed.err;
    EXPECT_NE(failed.status, 0) << out;
    EXPECT_NE(out.find("tdo check error"), std::string::npos) << out;
}

TEST_F(SvfExport, SvfCheckComparesWhatTheConfigurationFlowChecked) {
    start_lab();
    configure_and_power_cycle("rec", {"--svf-check"});
    const std::string hub = read_text(rec("hub.svf"));
    const auto count = [&hub](const std::string& text) {
        size_t n = 0;
        for (size_t at = hub.find(text); at != std::string::npos; at = hub.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // The NSTATUS wait after the NCONFIG pulse and the CONDONE wait after the data (their
    // last reads only), the CONST string and the JTAG atom value; never the oscillator.
    EXPECT_EQ(
        count("! --svf-check: configuration status (NSTATUS, CONDONE)\nSDR 2 TDI (0) TDO (1) MASK (3);"), 1u)
        << hub;
    EXPECT_EQ(
        count("! --svf-check: configuration status (NSTATUS, CONDONE)\nSDR 2 TDI (0) TDO (3) MASK (3);"), 1u);
    EXPECT_EQ(count("! --svf-check: user-mode CONST string\n"), 1u);
    EXPECT_EQ(count("! --svf-check: user-mode JTAG atom value\n"), 1u);
    EXPECT_EQ(count(" TDO ("), 4u);

    PROCESS_RESULT played = run({"svf", rec("hub.svf")});
    EXPECT_EQ(played.status, 0) << played.err;
    expect_configured();

    // A test design whose CONST string comes back inverted fails the replay there.
    power_cycle();
    control("fault usermode_wrong 0 0");
    played = run({"svf", rec("hub.svf")});
    EXPECT_EQ(played.status, 1);
    EXPECT_NE(played.err.find(": TDO mismatch\n  expected 00302D54534E4F43\n  read     FFCFD2ABACB1B0BC\n"),
              std::string::npos)
        << played.err;
}

TEST_F(SvfExport, TraceSvfWritesTheSameFileFromTheTraceTableAndTheVcd) {
    start_lab();
    const PROCESS_RESULT slots =
        run({"slots", "--record-jtag", "pins", "--record-svf", "rec", "--svf-check"});
    ASSERT_EQ(slots.status, 0) << slots.err;
    const std::string pins = m_root + "/work/pins/";
    const PROCESS_RESULT from_csv = run({"trace", pins + "hub.csv", "--svf", "--svf-check"});
    const PROCESS_RESULT from_vcd = run({"trace", pins + "hub.vcd", "--svf", "--svf-check", "-o", "vcd.svf"});
    ASSERT_EQ(from_csv.status, 0) << from_csv.err;
    ASSERT_EQ(from_vcd.status, 0) << from_vcd.err;
    EXPECT_EQ(from_vcd.out, "");
    const std::vector<std::string> statements = svf_statements(from_csv.out);
    EXPECT_GT(statements.size(), 20u);
    EXPECT_EQ(svf_statements(read_text(m_root + "/work/vcd.svf")), statements);
    EXPECT_EQ(svf_statements(read_text(rec("hub.svf"))), statements);
    // With both options the pin recordings stay where --record-jtag put them.
    EXPECT_TRUE(fs::exists(pins + "hub.vcd"));

    const PROCESS_RESULT misused = run({"trace", pins + "hub.csv", "--svf-check"});
    EXPECT_EQ(misused.status, 4);
    EXPECT_EQ(misused.err, "khbench: --svf-check goes with --svf\n");
    const std::string bad = write("bad.csv", "TMS TCK TDI TDO\n0 0 0 0\n0 1 0 0\n0 1 0 2\n");
    const PROCESS_RESULT broken = run({"trace", bad, "--svf", "-o", "bad.svf"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "khbench: " + bad + ":4: expected four values 0 or 1 (TMS, TCK, TDI and TDO)\n");
    EXPECT_FALSE(fs::exists(m_root + "/work/bad.svf"));
}

} // namespace
