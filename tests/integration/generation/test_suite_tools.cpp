// Contracts of the simulated design suite's tools as other programs rely on
// them: orvant_sh compiles a project folder into <project>.sof or fails with
// exit status 1 and an "Error:" line on standard output; orvant_cpf checks the
// page layout of flash images and the option codes of user ini variable 93;
// a tool stopped while writing (a full disk, a kill) leaves no partial file
// under the output's name.
#include "orvant_formats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder named from the pid and test name, holding an empty user.ini for
// the tools to read.
class SuiteTools : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("khsuite_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // An empty ini file gives each tool a user ini with no variables set unless a test writes
        // one.
        write("user.ini", "");
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }
    // Runs a tool in the test folder; returns its exit status, output in m_output.
    int run(const std::string& arguments) {
        // The tool runs from the test folder with KHBENCH_USER_INI set for this command only;
        // standard output and error both go to out.txt.
        const std::string command = "cd '" + m_dir.string() + "' && KHBENCH_USER_INI='" +
                                    (m_dir / "user.ini").string() + "' " + KHBENCH_SUITE_BIN_DIR + "/" +
                                    arguments + " > out.txt 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(m_dir / "out.txt");
        std::ostringstream text;
        text << in.rdbuf();
        m_output = text.str();
        // A tool killed by a signal did not exit normally and gives -1, which differs from every
        // expected status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A one-module Verilog source with a parameter and two placed ports.
    static std::string verilog(const std::string& extra = "") {
        return "module p #(parameter DESIGN_KIND = \"dut_test\", parameter [3:0] W = 4'd3) (\n"
               "    (* location = \"@A1\" *) input wire a,\n"
               "    (* location = \"@B2\" *) output wire b\n"
               ");\n" +
               extra + "endmodule\n";
    }

    fs::path m_dir;       // folder the tools run in
    std::string m_output; // standard output and error of the last run
};

// Each case pairs a project script and source with the exit status and the exact line orvant_sh
// must print; a SOF must exist after success and only then.
TEST_F(SuiteTools, ShellCompilesAProjectOrSaysWhyNot) {
    const std::string good_tcl =
        "project_new p -overwrite\nset_global_assignment -name DEVICE TV5GXA3N2F27C3\n";
    struct CASE {
        std::string tcl;
        std::string verilog;
        int status;
        std::string line;
    };
    const CASE cases[] = {
        {good_tcl, verilog(), 0, "Info: orvant_sh was successful. 0 errors"},
        {"project_new p\n", verilog(), 1, "Error: p.tcl:1: project p already exists (use -overwrite)"},
        {"project_new p -overwrite\n", verilog(), 1, "Error: project p has no DEVICE assignment"},
        {good_tcl + "set_global_assignment -name FAMILY \"Quenda V\"\n", verilog(), 1,
         "Error: device TV5GXA3N2F27C3 is not a member of family Quenda V"},
        {good_tcl + "frobnicate\n", verilog(), 1, "Error: p.tcl:3: invalid command name \"frobnicate\""},
        {good_tcl, verilog("assign b = &KH_AUTO_OSC_CLK&;\n"), 1,
         "Error: p.v:5: template marker \"&KH_AUTO_\" left in the source"},
        {good_tcl + "set_location_assignment PIN_A1 -to c\n", verilog(), 1,
         "Error: pin A1 is assigned to both a and c"},
        {good_tcl + "set_global_assignment -name TOP_LEVEL_ENTITY q\n", verilog(), 1,
         "Error: top-level module q not found"},
        {good_tcl, "module p (a;\nendmodule\n", 1, "Error: p.v: unbalanced brackets"},
        {good_tcl + "set_global_assignment -name VERILOG_FILE none.v\n", verilog(), 1,
         "Error: source file none.v: cannot be read: No such file or directory"},
    };
    for (const CASE& c : cases) {
        // Removing the SOF first means its existence afterwards reflects this run only.
        fs::remove(m_dir / "p.sof");
        write("p.tcl", c.tcl);
        write("p.v", c.verilog);
        EXPECT_EQ(run("orvant_sh -t p.tcl"), c.status) << c.line;
        EXPECT_NE(m_output.find(c.line + "\n"), std::string::npos) << m_output;
        EXPECT_EQ(fs::exists(m_dir / "p.sof"), c.status == 0) << c.line;
    }
    orvant::object_file sof;
    std::string error;
    write("p.tcl", good_tcl);
    write("p.v", verilog());
    // A good compile is read back: parameter W keeps its Verilog literal, pin b takes the location
    // from its attribute without the "@".
    ASSERT_EQ(run("orvant_sh -t p.tcl"), 0);
    ASSERT_TRUE(orvant::read_object_file((m_dir / "p.sof").string(), sof, error)) << error;
    EXPECT_EQ(sof.field("param.W"), "4'd3");
    EXPECT_EQ(sof.field("pin.b"), "B2");
    EXPECT_EQ(sof.field("idcode"), "0x02C076B5");
    // orvant_sh with no arguments exits with status 2, unlike the status 1 of a failed compile.
    EXPECT_EQ(run("orvant_sh"), 2);
}

// Builds one SOF, then converts it with JIC setups that differ in second-page address, scheme,
// device and ini variable 93; each case expects a status and a message line.
TEST_F(SuiteTools, ConverterChecksPageLayoutAndOptionCodes) {
    write("p.tcl", "project_new p -overwrite\nset_global_assignment -name DEVICE VV5GXB7N2F40C2\n");
    write("p.v", verilog());
    ASSERT_EQ(run("orvant_sh -t p.tcl"), 0);
    const std::string head = "output_type = JIC\noutput_file = x.jic\nconfiguration_device = QFM128\n"
                             "device = VV5GXB7N2F40C2\npage0_sof = p.sof\npage0_address = 0\n";
    struct CASE {
        std::string cof;
        std::string ini;
        int status;
        std::string line;
    };
    const CASE cases[] = {
        {head + "scheme = 7\npage1_sof = p.sof\npage1_address = 00D50000\n", "93=65546\n", 0,
         "Info: Wrote x.jic"},
        {head + "scheme = 7\npage1_sof = p.sof\npage1_address = 00FFFFF0\n", "93=0\n", 1,
         "Error: page 1 does not fit into QFM128"},
        {head + "scheme = 7\npage1_sof = p.sof\npage1_address = 00000010\n", "93=0\n", 1,
         "Error: page 1 at 0x00000010 overlaps page 0"},
        {head + "scheme = 7\n", "93=7\n", 1,
         "Error: user ini variable 93 holds an unsupported option code 0x00000007"},
        {head + "scheme = 9\n", "93=0\n", 1,
         "Error: x.cof: scheme must be 7 (active serial x1) or 13 (active serial x4)"},
        {"output_type = JIC\noutput_file = x.jic\nconfiguration_device = SFM128\nscheme = 13\npage0_sof = "
         "p.sof\n"
         "page0_address = 0\n",
         "93=0\n", 1, "Error: SFM128 does not support active serial x4"},
    };
    for (const CASE& c : cases) {
        write("x.cof", c.cof);
        // The ini file is rewritten per case, since variable 93 is read from it by the converter.
        write("user.ini", c.ini);
        EXPECT_EQ(run("orvant_cpf -c x.cof"), c.status) << c.line;
        EXPECT_NE(m_output.find(c.line), std::string::npos) << m_output;
    }
    // Rerun of the first case: the setup gives no voltage or clock, yet the JIC carries "1.8 V"
    // and "Internal 25.0 Mhz".
    write("x.cof", cases[0].cof);
    write("user.ini", cases[0].ini);
    ASSERT_EQ(run("orvant_cpf -c x.cof"), 0);
    orvant::object_file jic;
    std::string error;
    ASSERT_TRUE(orvant::read_object_file((m_dir / "x.jic").string(), jic, error)) << error;
    EXPECT_EQ(jic.field("vccpgm"), "1.8 V");
    EXPECT_EQ(jic.field("clock"), "Internal 25.0 Mhz");
    // A SOF given to -c with no output file exits with status 2.
    EXPECT_EQ(run("orvant_cpf -c p.sof"), 2);
}

TEST_F(SuiteTools, ToolStoppedWhileWritingLeavesNoFileUnderTheOutputName) {
    // A large design, so that every output is far above the shell's file size limit
    // (8 blocks); the tool is killed by SIGXFSZ in the middle of its write.
    write("orvant.ini", "bitstream_size = 200000\n");
    write("p.tcl", "project_new p -overwrite\nset_global_assignment -name DEVICE TV5GXA3N2F27C3\n");
    write("p.v", verilog());
    ASSERT_EQ(run("orvant_sh -t p.tcl"), 0) << m_output;
    ASSERT_GT(fs::file_size(m_dir / "p.sof"), 200000u);
    // Renamed so the first limited case starts with no p.sof and the second has an input that the
    // limit cannot touch.
    fs::rename(m_dir / "p.sof", m_dir / "good.sof");
    struct CASE {
        const char* command; // run with the limit
        const char* output;  // file it writes
    };
    const CASE cases[] = {
        {"orvant_sh -t p.tcl", "p.sof"},
        {"orvant_cpf -c good.sof p.rbf", "p.rbf"},
    };
    for (const CASE& c : cases) {
        // ulimit applies inside the subshell only, and exec makes the tool itself the limited
        // process, so SIGXFSZ stops it in mid-write.
        const std::string command = "cd '" + m_dir.string() + "' && (ulimit -f 8; KHBENCH_USER_INI='" +
                                    (m_dir / "user.ini").string() + "' exec " + KHBENCH_SUITE_BIN_DIR + "/" +
                                    c.command + ") >/dev/null 2>&1";
        EXPECT_NE(std::system(command.c_str()), 0) << c.command;
        EXPECT_FALSE(fs::exists(m_dir / c.output)) << c.command << " left a partial " << c.output;
    }
    // Without the limit the same conversion succeeds and its RBF decodes, so the failures came
    // from the limit alone.
    ASSERT_EQ(run("orvant_cpf -c good.sof p.rbf"), 0) << m_output;
    std::vector<uint8_t> rbf;
    orvant::bitstream stream;
    std::string error;
    ASSERT_TRUE(orvant::read_file_bytes((m_dir / "p.rbf").string(), rbf));
    EXPECT_TRUE(orvant::decode_bitstream(rbf, stream, error)) << error;
}

} // namespace
