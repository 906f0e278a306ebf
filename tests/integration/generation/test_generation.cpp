// Programming-file generation end to end: generate_raw_file runs the real
// perl drivers and the simulated design suite (orvant_sh, orvant_cpf, put on
// PATH) in a fresh working folder, against the build's data folder. Checks the
// PASS and FAIL texts, the files left behind (decoded with the suite's format
// module) and, against tests/golden/generation, the filled templates, perl
// drivers and conversion setups.
//
// Regenerate the golden files (never edit them by hand):
//   KHBENCH_UPDATE_GOLDEN=1 <build>/tests/integration_generation
#include "cfg/cfg.h"
#include "cfg/site_settings.h"
#include "orvant_formats.h"
#include "pgmd_kh_generator.h"
#include "test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Device names used as the DUT field of process lines and as parts of the expected folder and
// project names; the tests take each one as an opaque exact long name.
const std::string k_velmor = "VV5GXB7N2F40C2";
const std::string k_quenda = "QV5GXA5N1F35C2";
const std::string k_tamrin = "TV5GXA3N2F27C3";
// Prefixes the generator puts before the detail of each result text; pass() and fail() build full
// expected texts from them, so they must match the generator character for character.
const std::string k_pass = "Succesful to generate file - ";
const std::string k_fail = "Fail to geenerate file - ";

// Reads the whole file as raw bytes. A missing file gives an empty string rather than an error, so
// a comparison against it simply fails.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces every occurrence of from with to, scanning left to right; an empty from returns the
// text unchanged, because find("") would match at every position and never end the loop.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The next search starts just past the inserted text, so a replacement that contains from is
    // never scanned again. Example: from "a", to "aa" on "aa" gives "aaa" after the first
    // replacement, then a match at 2 gives "aaaa", then the search from 4 ends.
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Each test runs in its own temporary root holding the working folder and the user ini file, with
// the suite's tools first on PATH; generate() is the usual entry point and collects the posted
// texts for comparison.
class Generation : public ::testing::Test {
protected:
    void SetUp() override {
        // The static lambda runs once per process, so PATH gets the suite's bin folder prepended a
        // single time however many tests run; without PATH set, "/usr/bin:/bin" is kept after it.
        static const bool path_set = [] {
            const char* path = std::getenv("PATH");
            const std::string search =
                std::string(KHBENCH_SUITE_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
            return setenv("PATH", search.c_str(), 1) == 0;
        }();
        ASSERT_TRUE(path_set);
        m_old = fs::current_path();
        // The pid and the test name keep the roots of concurrent test processes and of different
        // tests apart.
        m_root =
            fs::temp_directory_path() / ("khgen_int_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same pid and test name, so every test
        // starts from an empty working folder; several tests assert it stays empty.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "work");
        fs::current_path(m_root / "work");
        // Read back from current_path so m_work matches the form in which the generator reports
        // paths; the trailing '/' lets expected paths be built by plain concatenation.
        m_work = fs::current_path().string() + "/";
        // The library and the suite's tools share the user ini file through the environment.
        m_ini = (m_root / "user.ini").string();
        setenv("KHBENCH_USER_INI", m_ini.c_str(), 1);
        // Reloads so the library reads this test's ini file rather than one cached from before the
        // variable changed.
        cfg_reload_user_ini_file();
        // The build's shared data folder; tests that damage data must use private_data() instead,
        // so this one is never changed.
        m_data = std::string(KHBENCH_DATA_DIR) + "/pgm_db/";
    }
    void TearDown() override {
        // Clears any data_dir override set by private_data(), so the next test reads the build's
        // data folder again.
        site_setting_override("data_dir", "");
        unsetenv("KHBENCH_USER_INI");
        cfg_reload_user_ini_file();
        // The working folder lies inside m_root, so the old one is restored before the root is
        // removed.
        fs::current_path(m_old);
        fs::remove_all(m_root);
    }

    // Runs the process lines and returns generate_raw_file's result; the
    // posted texts are in m_texts.
    bool generate(std::vector<std::string> lines, std::vector<std::string> slots = {"", "", "", ""}) {
        // The capture collects the texts posted during the generator call; they are copied to
        // m_texts before it goes out of scope.
        MESSAGE_CAPTURE capture;
        // lines and slots are passed as pointers into the vectors, so both must outlive the call;
        // slots defaults to four empty slots.
        const bool result =
            m_gen.generate_raw_file(static_cast<DWORD>(lines.size()), lines.data(), slots.data());
        m_texts = capture.texts();
        return result;
    }
    // Builds a process line, for example line("-", "Generate SOF", "@X") gives "PROCESS -Generate
    // SOF @X"; the sign sits directly before the process name.
    static std::string line(const std::string& sign, const std::string& process, const std::string& fields) {
        return "PROCESS " + sign + process + " " + fields;
    }
    // Expected success text of a process, for example pass(1, "copied a") is "Process 1 : " then
    // k_pass then "copied a"; fail() has the same form with k_fail.
    std::string pass(int process, const std::string& text) const {
        return "Process " + std::to_string(process) + " : " + k_pass + text;
    }
    std::string fail(int process, const std::string& text) const {
        return "Process " + std::to_string(process) + " : " + k_fail + text;
    }
    // Expected warning for an existing file the generator declines to reuse, with path and reason
    // as the generator words them.
    std::string not_reused(int process, const std::string& path, const std::string& problem) const {
        return "Process " + std::to_string(process) + " : Existing file not reused - " + path + " " +
               problem + "; generating it again";
    }
    // A private copy of the data folder, to damage for failure cases.
    std::string private_data() {
        const fs::path data = m_root / "data";
        fs::create_directories(data);
        // Copies the whole data folder recursively, so a test can remove or change single files
        // without touching the build's copy.
        fs::copy(m_data, data / "pgm_db", fs::copy_options::recursive);
        // Points the generator at the copy; TearDown clears the override. The returned path ends
        // in '/' like m_data.
        site_setting_override("data_dir", data.string());
        return (data / "pgm_db").string() + "/";
    }
    // Compares a generated file with its golden copy (working and data
    // folders written as <W> and <DATA>).
    void expect_golden(const fs::path& file, const std::string& golden_name) {
        // The working folder is written as "<W>/" because m_work already ends in '/', so the
        // separator after it stays; this keeps golden files free of the per-run temporary path.
        std::string text = replace_all(read_all(file), m_work, "<W>/");
        text = replace_all(text, m_data, "<DATA>/pgm_db/");
        const fs::path golden =
            fs::path(KHBENCH_SOURCE_DIR) / "tests/golden/generation" / (golden_name + ".golden");
        // With KHBENCH_UPDATE_GOLDEN set, the golden file is rewritten from this run before the
        // comparison, so an update run always passes.
        if (std::getenv("KHBENCH_UPDATE_GOLDEN")) {
            std::ofstream(golden, std::ios::binary) << text;
        }
        EXPECT_EQ(text, read_all(golden)) << "golden file " << golden << " differs from " << file;
    }
    orvant::object_file read_object(const std::string& path) {
        orvant::object_file object;
        std::string error;
        // EXPECT rather than ASSERT: on a read failure the error is reported and an empty object
        // is returned, so the test goes on.
        EXPECT_TRUE(orvant::read_object_file(path, object, error)) << error;
        return object;
    }
    orvant::bitstream sof_stream(const std::string& path) {
        const orvant::object_file sof = read_object(path);
        orvant::bitstream stream;
        std::string error;
        // The section is checked first so a missing "bitstream" section fails the expectation
        // instead of dereferencing nothing.
        EXPECT_TRUE(sof.section("bitstream") &&
                    orvant::decode_bitstream(*sof.section("bitstream"), stream, error))
            << path << ": " << error;
        return stream;
    }

    PGMD_KH_GENERATOR m_gen;          // generator under test
    fs::path m_old;                   // working folder before the test
    fs::path m_root;                  // temporary root of the test
    std::string m_work;               // W: working folder with a trailing '/'
    std::string m_ini;                // user ini file of the test
    std::string m_data;               // the build's data folder "<data>/pgm_db/"
    std::vector<std::string> m_texts; // texts posted by the last generate()
};

// A "-" SOF line takes no compile: both ready-made SOFs, plain and "_cmp", are copied from the
// data folder into their own project folders, and a second run reports both as already existing.
TEST_F(Generation, PlannedSofLinesCopyTheReadyMadeSofsThenFindThemExisting) {
    const std::vector<std::string> lines = {line("-", "Generate SOF", "@" + k_velmor)};
    const std::string dir = m_work + "dut_" + k_velmor + "/";
    const std::string cmp_dir = m_work + "dut_" + k_velmor + "_cmp/";
    ASSERT_TRUE(generate(lines));
    EXPECT_EQ(m_texts, (std::vector<std::string>{
                           pass(1, "copied " + m_data + "dut_" + k_velmor + ".sof to " + dir),
                           pass(1, "copied " + m_data + "dut_" + k_velmor + "_cmp.sof to " + cmp_dir)}));
    EXPECT_EQ(read_all(dir + "dut_" + k_velmor + ".sof"), read_all(m_data + "dut_" + k_velmor + ".sof"));
    // No perl driver is written for a "-" line, which shows nothing was compiled.
    EXPECT_FALSE(fs::exists(m_work + "dut_" + k_velmor + ".pl")); // nothing compiled

    ASSERT_TRUE(generate(lines));
    EXPECT_EQ(m_texts,
              (std::vector<std::string>{pass(1, dir + "dut_" + k_velmor + ".sof already exists"),
                                        pass(1, cmp_dir + "dut_" + k_velmor + "_cmp.sof already exists")}));
}

// A "+" SOF line writes a perl driver that fills the templates and compiles the plain and "_cmp"
// projects with the simulated suite; each resulting SOF is decoded to check the device ID and the
// design parameters that tell the two apart.
TEST_F(Generation, PlusSofLineCompilesBothDesignsThroughPerl) {
    ASSERT_TRUE(generate({line("+", "Generate SOF", "@" + k_tamrin)}));
    const std::string project = "dut_" + k_tamrin;
    EXPECT_EQ(m_texts, (std::vector<std::string>{
                           pass(1, "Success to compile project " + m_work + project + "/" + project + ".qpf"),
                           pass(1, "Success to compile project " + m_work + project + "_cmp/" + project +
                                       "_cmp.qpf")}));
    for (const std::string variant : {"", "_cmp"}) {
        const std::string name = project + variant;
        const orvant::bitstream stream = sof_stream(m_work + name + "/" + name + ".sof");
        // Entry 3 of the DUT table is the one whose JTAG ID the compiled bitstream must carry for
        // this device.
        EXPECT_EQ(stream.idcode, PGMD_KH_DUT_INFO_LIST[3].jtag_id);
        EXPECT_EQ(stream.design.at("DUT_DESIGN_TYPE"), variant.empty() ? "0" : "1");
        // The plain design and the "_cmp" design are built with different DUT_RU_ADDR values, so
        // each variant is checked against its own.
        EXPECT_EQ(stream.design.at("DUT_RU_ADDR"), variant.empty() ? "32'h002E0000" : "32'h00000000");
        EXPECT_TRUE(fs::exists(m_work + name + "/orvant.ini"));
        expect_golden(m_work + name + "/" + name + ".v", name + ".v");
        expect_golden(m_work + name + "/" + name + ".tcl", name + ".tcl");
    }
    expect_golden(m_work + project + ".pl", project + ".pl");
}

TEST_F(Generation, PflDesignIsBuiltForTheSlotsOfDutAndCard) {
    // The DUT is named in slots 1 and 3 and the card in slot 2; the project name and pin choice
    // show slot 1 is the DUT slot used, and the name carries "at2" for the card slot and "at1" for
    // the DUT slot.
    const std::vector<std::string> slots = {PGMD_KH_NO_CARD, k_quenda, "Flash Card 1", k_quenda};
    const std::vector<std::string> lines = {
        line("+", "Generate PFL IP", "@" + k_quenda + " @Fast Passive Parallel x16 @2 x Micron QSPI 256Mb")};
    const std::string project = "pfl_4_at2_qspi2_" + k_quenda + "_at1_fppx16";
    const std::string sof = m_work + project + "/" + project + ".sof";
    ASSERT_TRUE(generate(lines, slots));
    EXPECT_EQ(m_texts, (std::vector<std::string>{pass(1, "Success to compile project " + m_work + project +
                                                             "/" + project + ".qpf")}));
    const orvant::object_file design = read_object(sof);
    EXPECT_EQ(design.field("device"), orvant::k_controller_device);
    EXPECT_EQ(design.field("param.FLASH_TYPE"), "QUAD_SPI_FLASH");
    EXPECT_EQ(design.field("param.QSPI_FLASH_COUNT"), "2");
    EXPECT_EQ(design.field("param.FPGA_DATA_WIDTH"), "16");
    EXPECT_EQ(design.field("param.FPGA_MSEL"), "4");
    EXPECT_EQ(design.field("param.FPGA_MSEL_CMP"), "6");
    // A QSPI design has no CFI width parameter at all, not an empty one.
    EXPECT_FALSE(design.has_field("param.CFI_FLASH_DATA_WIDTH"));
    // Card pins from the card's slot (2), DUT signals from the DUT's slot (1).
    EXPECT_EQ(design.field("pin.flash_qspi1_sclk"), PGMD_KH_PIN_LOCATION_LIST[69].slot[2]);
    EXPECT_EQ(design.field("pin.dut_nconfig"), PGMD_KH_PIN_LOCATION_LIST[135].slot[1]);
    EXPECT_FALSE(design.has_field("pin.dut_data16")); // the Quenda V board wires 16 data lines
    expect_golden(m_work + project + "/" + project + ".v", "pfl_qspi2_quenda_fppx16.v");
    expect_golden(m_work + project + "/" + project + ".tcl", "pfl_qspi2_quenda_fppx16.tcl");

    // The same line with the same slots finds the PFL SOF and reports it as existing instead of
    // compiling again.
    ASSERT_TRUE(generate(lines, slots));
    EXPECT_EQ(m_texts, (std::vector<std::string>{pass(1, sof + " already exists")}));
}

// The PFL design needs both the DUT and Flash Card 1 among the slots; the failure text names
// whichever is missing, and nothing is written to the working folder in any case.
TEST_F(Generation, PflDesignNeedsTheDutAndTheCardInTheSlots) {
    struct CASE {
        std::vector<std::string> slots;
        std::string text;
    };
    const CASE cases[] = {
        {{"", "", "", ""}, "failed to detect location of DUT " + k_velmor + " and Flash Card 1"},
        {{"Flash Card 1", "", "", ""}, "failed to detect location of DUT " + k_velmor},
        {{"", "", "", k_velmor}, "failed to detect location of Flash Card 1"},
    };
    for (const CASE& c : cases) {
        EXPECT_FALSE(generate(
            {line("+", "Generate PFL IP", "@" + k_velmor + " @Passive Serial @P30 2Gb 16-bits CFI flash")},
            c.slots));
        EXPECT_EQ(m_texts, (std::vector<std::string>{fail(1, c.text)}));
    }
    EXPECT_TRUE(fs::is_empty(m_work));
}

TEST_F(Generation, PlanOfOnePassiveTestNumbersItsThreeProcesses) {
    std::string test = "CMD t1 @" + k_tamrin + " @Passive Serial @1.8 V @Micron 1Gb 16-bits NAND flash @DCLK";
    // determine_process expands the test command into the planned process lines: SOF copies, the
    // PFL design and the POF, numbered 1 to 3.
    std::vector<std::string> lines = m_gen.determine_process(1, &test);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> slots = {"Flash Card 1", PGMD_KH_NO_CARD, PGMD_KH_NO_CARD, k_tamrin};
    ASSERT_TRUE(generate(lines, slots));
    const std::string pfl = "pfl_4_at0_nand1_" + k_tamrin + "_at3_ps";
    const std::string pof = m_work + "pof_" + k_tamrin + "/pof_" + k_tamrin + ".pof";
    // Four texts: process 1 posts one per copied SOF (plain and "_cmp"), then one each for
    // processes 2 and 3.
    ASSERT_EQ(m_texts.size(), 4u);
    EXPECT_EQ(m_texts[0].rfind(pass(1, "copied "), 0), 0u);
    EXPECT_EQ(m_texts[1].rfind(pass(1, "copied "), 0), 0u);
    EXPECT_EQ(m_texts[2], pass(2, "Success to compile project " + m_work + pfl + "/" + pfl + ".qpf"));
    EXPECT_EQ(m_texts[3], pass(3, "Success to generate " + pof));
    // get_pfl_pof_path(2) must name the same file process 3 just wrote.
    EXPECT_EQ(pof, m_gen.get_pfl_pof_path(2));

    // The POF carries the plain design on page 0 and the "_cmp" design at the DUT's image size.
    const orvant::object_file image = read_object(pof);
    std::vector<orvant::flash_page> pages;
    std::string error;
    ASSERT_TRUE(orvant::flash_pages(image, pages, error)) << error;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].address, 0x00700000u);
    orvant::bitstream page1;
    ASSERT_TRUE(orvant::decode_bitstream(pages[1].data, page1, error)) << error;
    EXPECT_EQ(page1.design.at("DUT_DESIGN_TYPE"), "1");
    expect_golden(m_work + "pof_" + k_tamrin + "/pof_" + k_tamrin + ".cof", "pof_tamrin.cof");

    // CDFs for programming and verifying the card through the PFL design.
    bool dut_found = false, card_found = false;
    // With the same slots, get_pfl_path returns the PFL SOF compiled by process 2; the found flags
    // are outputs of the call.
    const std::string pfl_sof = m_gen.get_pfl_path(2, 0, 5, slots.data(), dut_found, card_found);
    ASSERT_TRUE(fs::exists(pfl_sof));
    // With true, gen_flash_cdf writes prog_flash.cdf into the PFL project folder; with false,
    // verify_flash.cdf in the same folder.
    const std::string cdf =
        m_gen.gen_flash_cdf(pfl_sof, pof, PGMD_KH_FLASH_GEOMETRY_LIST[5].device_name, true);
    EXPECT_EQ(cdf, m_work + pfl + "/prog_flash.cdf");
    expect_golden(cdf, "prog_flash.cdf");
    EXPECT_EQ(m_gen.gen_flash_cdf(pfl_sof, pof, "NAND_512MB", false), m_work + pfl + "/verify_flash.cdf");

    ASSERT_TRUE(generate(lines, slots));
    EXPECT_EQ(m_texts.back(), pass(3, pof + " already exists"));
}

// A JIC line makes one file per serial flash device from the copied SOFs; each is decoded to check
// the page count, the setup fields and the options of page 0.
TEST_F(Generation, JicFilesFollowTheDensityAndSchemeOfEachDevice) {
    ASSERT_TRUE(
        generate({line("-", "Generate SOF", "@" + k_velmor),
                  line("+", "Generate JIC", "@" + k_velmor + " @Active Serial @3.0 V @Internal 50.0 Mhz")}));
    const std::string jic = m_gen.get_sfl_jic(0, 4, 2, 2);
    const std::vector<std::string> devices = {"sfm128", "qfm128", "qfm256", "qfm512"};
    // Six texts: two for the SOF copies, then one per device in the order of devices, which is why
    // the device loop reads m_texts[2 + d].
    ASSERT_EQ(m_texts.size(), 6u);
    for (size_t d = 0; d < devices.size(); ++d) {
        const std::string file = m_gen.hack_jic_file(jic, devices[d]);
        EXPECT_EQ(m_texts[2 + d], pass(2, "Success to generate " + file));
        const orvant::object_file image = read_object(file);
        std::vector<orvant::flash_page> pages;
        std::string error;
        ASSERT_TRUE(orvant::flash_pages(image, pages, error)) << error;
        // Two images of the Velmor V design only fit into 32 MiB and more.
        EXPECT_EQ(pages.size(), d < 2 ? 1u : 2u) << file;
        EXPECT_EQ(image.field("vccpgm"), "3.0 V");
        EXPECT_EQ(image.field("clock"), "Internal 50.0 Mhz");
        EXPECT_EQ(image.field("scheme"), "7");
        orvant::bitstream page0;
        ASSERT_TRUE(orvant::decode_bitstream(pages[0].data, page0, error)) << error;
        EXPECT_EQ(page0.options, 0x14009u);
        if (pages.size() == 2) {
            EXPECT_EQ(pages[1].address, 0x00D50000u);
        }
    }
    // The ".cof" conversion setup sits beside each JIC; the four characters starting three past
    // the base name's length are replaced to name it. A single-page and a double-page setup are
    // each compared with golden copies.
    expect_golden(m_gen.hack_jic_file(jic, "qfm128").replace(jic.size() + 3, 4, ".cof"),
                  "jic_single_page.cof");
    expect_golden(m_gen.hack_jic_file(jic, "qfm256").replace(jic.size() + 3, 4, ".cof"),
                  "jic_double_page.cof");
    // Variable 93 is set for the conversions only.
    cfg_reload_user_ini_file();
    EXPECT_EQ(cfg_get_user_ini_int_value(93, -1), 0);
}

// With active serial x4 the device without quad mode, sfm128, is skipped, so only three JICs
// follow the two copy texts, giving five texts, and no sfm128 file exists.
TEST_F(Generation, ActiveSerialX4SkipsTheDeviceWithoutQuadMode) {
    ASSERT_TRUE(
        generate({line("-", "Generate SOF", "@" + k_quenda),
                  line("+", "Generate JIC", "@" + k_quenda + " @Active Serial x4 @1.8 V @External CLKUSR")}));
    const std::string jic = m_gen.get_sfl_jic(1, 5, 4, 0);
    ASSERT_EQ(m_texts.size(), 5u);
    EXPECT_EQ(m_texts[2], pass(2, "Success to generate " + m_gen.hack_jic_file(jic, "qfm128")));
    EXPECT_FALSE(fs::exists(m_gen.hack_jic_file(jic, "sfm128")));
    const orvant::object_file image = read_object(m_gen.hack_jic_file(jic, "qfm512"));
    EXPECT_EQ(image.field("scheme"), "13");
    EXPECT_EQ(image.field("options"), "0x00010040");
}

// A failing line does not stop later lines: the JIC and POF lines fail for lack of SOFs and the
// SOF line after them still copies; the overall result is false.
TEST_F(Generation, FailuresAreReportedAndGenerationGoesOn) {
    // A JIC without its SOFs, then a POF without its SOFs, then a good SOF line.
    EXPECT_FALSE(
        generate({line("+", "Generate JIC", "@" + k_velmor + " @Active Serial @2.5 V @DCLK"),
                  line("+", "Generate PFL POF", "@" + k_velmor), line("-", "Generate SOF", "@" + k_quenda)}));
    const std::string sof = m_work + "dut_" + k_velmor + "/dut_" + k_velmor + ".sof";
    const std::string cmp = m_work + "dut_" + k_velmor + "_cmp/dut_" + k_velmor + "_cmp.sof";
    // Four texts: one failure each for processes 1 and 2, then the two copy texts of process 3.
    ASSERT_EQ(m_texts.size(), 4u);
    EXPECT_EQ(m_texts[0], fail(1, "SOF source file " + sof + " and/or " + cmp + " does not exists"));
    EXPECT_EQ(m_texts[1], fail(2, "failed to generate " + m_gen.get_pfl_pof_path(0)));
    EXPECT_EQ(m_texts[2].rfind(pass(3, "copied "), 0), 0u);
}

// With the dut.v template removed, both "+" projects fail at filling the source; with the "_cmp"
// ready-made SOF removed, the "-" line copies the plain SOF and fails only the "_cmp" copy.
TEST_F(Generation, UnreadableTemplateAndMissingReadyMadeSof) {
    const std::string data = private_data();
    fs::remove(data + "dut.v");
    fs::remove(data + "dut_" + k_tamrin + "_cmp.sof");
    EXPECT_FALSE(
        generate({line("+", "Generate SOF", "@" + k_tamrin), line("-", "Generate SOF", "@" + k_tamrin)}));
    const std::string project = "dut_" + k_tamrin;
    EXPECT_EQ(m_texts,
              (std::vector<std::string>{
                  fail(1, "failed to generate " + m_work + project + "/" + project + ".v"),
                  fail(1, "failed to generate " + m_work + project + "_cmp/" + project + "_cmp.v"),
                  pass(2, "copied " + data + project + ".sof to " + m_work + project + "/"),
                  fail(2, "failed to copy " + data + project + "_cmp.sof to " + m_work + project + "_cmp/"),
              }));
}

TEST_F(Generation, FailingCompileIsFoundInTheDebugFile) {
    const std::string data = private_data();
    // Appends an unclosed module to the template so the compile fails; the failure must be found
    // in the project's debug file, and no SOF may be left.
    std::ofstream(data + "dut.v", std::ios::app) << "module broken (\n";
    EXPECT_FALSE(generate({line("+", "Generate SOF", "@" + k_velmor)}));
    const std::string project = "dut_" + k_velmor;
    ASSERT_EQ(m_texts.size(), 2u);
    EXPECT_EQ(m_texts[0], fail(1, "failed to compile project " + m_work + project + "/" + project + ".qpf"));
    const std::string debug = read_all(m_work + project + "/" + project + ".debug.txt");
    EXPECT_NE(debug.find("Error: "), std::string::npos);
    EXPECT_NE(debug.find("\nPGMD error in compiling\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_work + project + "/" + project + ".sof"));
}

TEST_F(Generation, FailingConversionAndFailingPerl) {
    const std::string data = private_data();
    // A bad line appended to the double-page conversion setup makes those conversions fail; the
    // JIC texts at positions 2 and 5 (sfm128 and qfm512) are the failures checked.
    std::ofstream(data + "sfl_double_page.cof", std::ios::app) << "not a setting\n";
    EXPECT_FALSE(
        generate({line("-", "Generate SOF", "@" + k_tamrin),
                  line("+", "Generate JIC", "@" + k_tamrin + " @Active Serial @3.3 V @Internal 12.5 Mhz")}));
    const std::string jic = m_gen.get_sfl_jic(2, 4, 0, 3);
    ASSERT_EQ(m_texts.size(), 6u);
    EXPECT_EQ(m_texts[2], fail(2, "Fail to generate " + m_gen.hack_jic_file(jic, "sfm128")));
    EXPECT_EQ(m_texts[5], fail(2, "Fail to generate " + m_gen.hack_jic_file(jic, "qfm512")));
    cfg_reload_user_ini_file();
    EXPECT_EQ(cfg_get_user_ini_int_value(93, -1), 0); // set back after a failed conversion too

    // A perl that cannot run the driver.
    const fs::path bin = m_root / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "perl") << "#!/bin/sh\nexit 3\n";
    fs::permissions(bin / "perl", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const bool result = generate({line("+", "Generate SOF", "@" + k_tamrin)});
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(result);
    ASSERT_EQ(m_texts.size(), 2u);
    EXPECT_EQ(m_texts[0], fail(1, "failed to start perling " + m_work + "dut_" + k_tamrin + ".pl"));
}

// A file left in the work folder by an interrupted run (a full disk, a kill) must
// not be reused: one that is empty or does not read as its format is generated
// again, with a warning that says why.
TEST_F(Generation, UnusableExistingFilesAreGeneratedAgain) {
    const std::vector<std::string> slots = {"Flash Card 1", PGMD_KH_NO_CARD, PGMD_KH_NO_CARD, k_tamrin};
    // Files made by the four lines: the two copied SOFs, the compiled PFL SOF, the POF and one
    // JIC; each case damages one of them and expects only that one to be made again.
    const std::string sof = m_work + "dut_" + k_tamrin + "/dut_" + k_tamrin + ".sof";
    const std::string cmp = m_work + "dut_" + k_tamrin + "_cmp/dut_" + k_tamrin + "_cmp.sof";
    const std::string pfl_project = "pfl_4_at0_nand1_" + k_tamrin + "_at3_ps";
    const std::string pfl = m_work + pfl_project + "/" + pfl_project + ".sof";
    const std::string pof = m_work + "pof_" + k_tamrin + "/pof_" + k_tamrin + ".pof";
    const std::string jic = m_gen.hack_jic_file(m_gen.get_sfl_jic(2, 4, 0, 3), "qfm256");
    const std::vector<std::string> lines = {
        line("-", "Generate SOF", "@" + k_tamrin),
        line("+", "Generate PFL IP", "@" + k_tamrin + " @Passive Serial @Micron 1Gb 16-bits NAND flash"),
        line("+", "Generate PFL POF", "@" + k_tamrin),
        line("-", "Generate JIC", "@" + k_tamrin + " @Active Serial @3.3 V @Internal 12.5 Mhz")};
    // EMPTY truncates to zero bytes; HALF keeps the first half, for example 1000 bytes become 500;
    // FLIPPED_BYTE inverts the lowest bit of the middle byte, for example byte 500 of 1000.
    enum DAMAGE { EMPTY, HALF, FLIPPED_BYTE };
    struct CASE {
        std::string file;      // file damaged after a complete generation
        DAMAGE damage;         // what is done to it
        int process;           // the process that owns it
        std::string problem;   // what the warning says of it
        std::string generated; // the message of its generation
    };
    const CASE cases[] = {
        {sof, EMPTY, 1, "is empty",
         pass(1, "copied " + m_data + "dut_" + k_tamrin + ".sof to " + m_work + "dut_" + k_tamrin + "/")},
        {cmp, HALF, 1, "does not read as an SOF file (bad section bitstream)",
         pass(1, "copied " + m_data + "dut_" + k_tamrin + "_cmp.sof to " + m_work + "dut_" + k_tamrin +
                     "_cmp/")},
        {pfl, EMPTY, 2, "is empty",
         pass(2, "Success to compile project " + m_work + pfl_project + "/" + pfl_project + ".qpf")},
        {pof, FLIPPED_BYTE, 3, "does not read as a POF file (checksum mismatch)",
         pass(3, "Success to generate " + pof)},
        {jic, HALF, 4, "does not read as a JIC file (bad section page0)",
         pass(4, "Success to generate " + jic)},
    };
    // One complete generation first; every case then starts from a full set, since the previous
    // case's run made its damaged file again.
    ASSERT_TRUE(generate(lines, slots)) << ::testing::PrintToString(m_texts);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = read_all(c.file);
        // Files over 100 bytes make halving and flipping damage a real part of the content.
        ASSERT_GT(bytes.size(), 100u);
        if (c.damage == EMPTY) {
            bytes.clear();
        } else if (c.damage == HALF) {
            bytes.resize(bytes.size() / 2);
        } else {
            bytes[bytes.size() / 2] ^= 0x01;
        }
        std::ofstream(c.file, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_TRUE(generate(lines, slots));
        const std::string warning = not_reused(c.process, c.file, c.problem);
        const auto at = std::find(m_texts.begin(), m_texts.end(), warning);
        ASSERT_NE(at, m_texts.end()) << ::testing::PrintToString(m_texts);
        // The file is generated after the warning (a JIC's siblings may be reported between).
        EXPECT_NE(std::find(at + 1, m_texts.end(), c.generated), m_texts.end())
            << ::testing::PrintToString(m_texts);
        // Exactly one warning per run: only the damaged file is refused, and the others are
        // reused.
        EXPECT_EQ(std::count_if(m_texts.begin(), m_texts.end(),
                                [](const std::string& text) {
                                    return text.find(" not reused - ") != std::string::npos;
                                }),
                  1);
        orvant::object_file object;
        std::string error;
        // After the run the damaged file reads as its format again.
        EXPECT_TRUE(orvant::read_object_file(c.file, object, error)) << error;
    }
}

// A copy that stops half way (here a cp that writes part of the file and fails, as
// on a full disk) leaves nothing under the final name, so the next run copies again.
TEST_F(Generation, InterruptedCopyLeavesNoFileUnderTheFinalName) {
    const fs::path bin = m_root / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "cp") << "#!/bin/sh\n"
                                 "to=\"$2\"; [ -d \"$to\" ] && to=\"$to/$(basename \"$1\")\"\n"
                                 "head -c 100 \"$1\" > \"$to\"\n"
                                 "exit 1\n";
    fs::permissions(bin / "cp", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const std::vector<std::string> lines = {line("-", "Generate SOF", "@" + k_quenda)};
    const bool interrupted = generate(lines);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(interrupted);
    const std::string project = "dut_" + k_quenda;
    EXPECT_EQ(
        m_texts,
        (std::vector<std::string>{
            fail(1, "failed to copy " + m_data + project + ".sof to " + m_work + project + "/"),
            fail(1, "failed to copy " + m_data + project + "_cmp.sof to " + m_work + project + "_cmp/")}));
    // The failed copies must leave no file at all in the project folder, so nothing can be
    // mistaken for a finished SOF.
    EXPECT_TRUE(fs::is_empty(m_work + project)) << "a partial file was left in the project folder";

    // With the real cp back on PATH, the next run copies both files anew instead of finding them
    // existing.
    ASSERT_TRUE(generate(lines));
    EXPECT_EQ(m_texts,
              (std::vector<std::string>{
                  pass(1, "copied " + m_data + project + ".sof to " + m_work + project + "/"),
                  pass(1, "copied " + m_data + project + "_cmp.sof to " + m_work + project + "_cmp/")}));
}

// A write that a full disk stops (a file size limit stands in for it; SIGXFSZ ignored,
// so the write fails with EFBIG) leaves neither the file nor a partial copy.
TEST_F(Generation, WriteStoppedByAFullDiskLeavesNoFile) {
    // 100 lines of 99 characters; the expected size of 10000 bytes after a full write shows each
    // line is written with one more byte.
    std::vector<std::string> lines(100, std::string(99, 'x'));
    const std::string target = m_work + "setup.cof";
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Ignoring SIGXFSZ keeps the process alive, so a write past the limit fails with EFBIG instead
    // of killing the test.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // 4096 bytes is below the 10000 the file needs, so the write fails part way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = m_gen.write_file(target, lines.data(), static_cast<DWORD>(lines.size()));
    // The limit and the handler are restored before any assertion, so later tests and the second
    // write run without them.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_TRUE(fs::is_empty(m_work)) << "a partial file was left";
    ASSERT_TRUE(m_gen.write_file(target, lines.data(), static_cast<DWORD>(lines.size())));
    EXPECT_EQ(fs::file_size(target), 100u * 100u);
}

// After a first run of eight texts, a second run reports all eight files as existing; with
// set_regenerate(true) a third run posts exactly the first run's texts, so every file is made
// again.
TEST_F(Generation, RegenerateRebuildsFilesThatWouldBeReused) {
    const std::vector<std::string> slots = {PGMD_KH_NO_CARD, k_quenda, "Flash Card 1", PGMD_KH_NO_CARD};
    const std::vector<std::string> lines = {
        line("-", "Generate SOF", "@" + k_quenda),
        line("+", "Generate PFL IP", "@" + k_quenda + " @Passive Serial @P30 2Gb 16-bits CFI flash"),
        line("+", "Generate PFL POF", "@" + k_quenda),
        line("-", "Generate JIC", "@" + k_quenda + " @Active Serial @2.5 V @DCLK")};
    ASSERT_TRUE(generate(lines, slots));
    const std::vector<std::string> first = m_texts;
    ASSERT_EQ(first.size(), 8u) << ::testing::PrintToString(first);
    ASSERT_TRUE(generate(lines, slots));
    EXPECT_EQ(std::count_if(
                  m_texts.begin(), m_texts.end(),
                  [](const std::string& text) { return text.find(" already exists") != std::string::npos; }),
              8);
    m_gen.set_regenerate(true);
    ASSERT_TRUE(generate(lines, slots));
    EXPECT_EQ(m_texts, first);
}

// Fields must be exact long names. The first line is not a PROCESS line and gets no number, so the
// six process lines are numbered 1 to 6, and each is refused before anything is written.
TEST_F(Generation, FieldsMustBeExactLongNames) {
    const std::vector<std::string> lines = {
        "CMD not a process line @a @b @c @d @e",
        line("-", "Generate SOF", "@vv5gxb7"),
        line("-", "Generate SOF", "@x'; touch pwned; echo '"),
        line("+", "Generate JIC", "@" + k_velmor + " @asx1 @3.0 V @DCLK"),
        line("+", "Generate JIC", "@" + k_velmor + " @Passive Serial @3.0 V @DCLK"),
        line("+", "Generate PFL IP", "@" + k_velmor + " @Passive Serial @QFM"),
        line("+", "Generate PFL POF", "@../" + k_velmor),
    };
    EXPECT_FALSE(generate(lines, {k_velmor, "Flash Card 1", "", ""}));
    EXPECT_EQ(m_texts, (std::vector<std::string>{
                           fail(1, "invalid DUT \"vv5gxb7\" in the process line"),
                           fail(2, "invalid DUT \"x'; touch pwned; echo '\" in the process line"),
                           fail(3, "invalid scheme \"asx1\" in the process line"),
                           fail(4, "invalid scheme \"Passive Serial\" for a JIC (not an active scheme)"),
                           fail(5, "invalid memory \"QFM\" for a PFL design (not on a flash card)"),
                           fail(6, "invalid DUT \"../" + k_velmor + "\" in the process line"),
                       }));
    EXPECT_TRUE(fs::is_empty(m_work));
}

// Runs orvant_cpf directly with the option file and keys on its command line: an RBF and an EKP
// made with the real keys must share the key check, one made with faked keys must not, and a plain
// conversion needs no keys.
TEST_F(Generation, ConverterTakesTheManagersRbfAndEkpCommandLines) {
    const std::string source = m_data + "dut_" + k_quenda + "_cmp.sof";
    // The key argument ends in a space so that "-c" follows as a separate argument.
    const std::string keys = m_data + "real_keys.key:Key1:Key2 ";
    const std::string cpf = "orvant_cpf --option=" + m_data + "cmp_option.txt --key=";
    ASSERT_EQ(std::system((cpf + keys + "-c " + source + " " + m_work + "x.rbf >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((cpf + keys + "-c " + source + " " + m_work + "x.ekp >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((cpf + m_data + "faked_keys.key:Key1:Key2 -c " + source + " " + m_work +
                           "x_faked.ekp >/dev/null")
                              .c_str()),
              0);
    std::vector<uint8_t> rbf;
    ASSERT_TRUE(orvant::read_file_bytes(m_work + "x.rbf", rbf));
    orvant::bitstream stream;
    std::string error;
    ASSERT_TRUE(orvant::decode_bitstream(rbf, stream, error)) << error;
    EXPECT_TRUE(stream.compressed && stream.encrypted);
    // Entry 2 of the DUT table holds the JTAG ID the converted Quenda V bitstream must carry.
    EXPECT_EQ(stream.idcode, PGMD_KH_DUT_INFO_LIST[2].jtag_id);
    EXPECT_EQ(stream.design.at("DUT_DESIGN_TYPE"), "1");
    uint32_t key_check = 0;
    ASSERT_TRUE(orvant::parse_hex(read_object(m_work + "x.ekp").field("key_check"), key_check));
    EXPECT_EQ(key_check, stream.key_check);
    EXPECT_NE(read_object(m_work + "x_faked.ekp").field("key_check"),
              read_object(m_work + "x.ekp").field("key_check"));
    // A plain conversion and a refused one.
    ASSERT_EQ(std::system(("orvant_cpf -c " + source + " " + m_work + "p.rbf >/dev/null").c_str()), 0);
    // Without keys an EKP is refused with a nonzero status, while the RBF above succeeds.
    EXPECT_NE(std::system(("orvant_cpf -c " + source + " " + m_work + "p.ekp 2>/dev/null").c_str()), 0);
}

} // namespace
