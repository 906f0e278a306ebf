// SFL images made for real: the installation's templates, device data and part
// list, compiled by the simulated design suite (orvant_sh on PATH). Checks the
// images the suite writes, the scan over the sample part list, and the outcome
// texts when the suite cannot compile or cannot be run.
#include "test_support.h"

#include "pgmd_sfl_images_checker.h"

#include "cfg/site_settings.h"
#include "dev/dev.h"

#include "orvant_formats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class SFL_SUITE : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "khbench-sfl-suite-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        fs::create_directories(m_root + "/net");
        fs::create_directories(m_root + "/common/helper_sofs");
        m_saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (std::string(KHBENCH_SUITE_BIN_DIR) + ":" + m_saved_path).c_str(), 1);
        setenv("KHBENCH_CONFIG", "/dev/null", 1);
        unsetenv("KHBENCH_MAIL_COMMAND");
        site_settings_reload();
        site_setting_override("data_dir", KHBENCH_DATA_DIR);
        site_setting_override("pgm_common_dir", m_root + "/common");
        site_setting_override("sfl_network_dir", m_root + "/net/");
        site_setting_override("mail_outbox_dir", m_root + "/outbox");
        DMGR_UTILITY::destroy_device();
    }
    void TearDown() override {
        if (m_root.empty()) {
            return;
        }
        setenv("PATH", m_saved_path.c_str(), 1);
        for (const char* key : {"data_dir", "pgm_common_dir", "sfl_network_dir", "mail_outbox_dir"}) {
            site_setting_override(key, "");
        }
        DMGR_UTILITY::destroy_device();
        fs::remove_all(m_root);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs one generation; keeps what was printed.
    bool generate(const std::string& part, bool auto_gen, std::string& message) {
        PGMD_SFL_IMAGES_CHECKER checker;
        testing::internal::CaptureStdout();
        const bool result = checker.generate_sfl_image(part, auto_gen, nullptr, nullptr, &message);
        m_out = testing::internal::GetCapturedStdout();
        return result;
    }

    std::string m_root;       // private folders
    std::string m_saved_path; // PATH before the test
    std::string m_out;        // standard output of the last run
};

// Reads a SOF written by the suite; the test fails when it is not one.
orvant::object_file read_sof(const std::string& path) {
    orvant::object_file sof;
    std::string error;
    EXPECT_TRUE(orvant::read_object_file(path, sof, error)) << path << ": " << error;
    EXPECT_EQ(sof.kind, "SOF");
    return sof;
}

TEST_F(SFL_SUITE, ManualGenerationCompilesTheBenchDut) {
    std::string message;
    ASSERT_TRUE(generate("VV5GXB7N2F40C2", false, message)) << m_out;
    const std::string project = m_root + "/net/sfl_enhanced_41_02a156b5";
    EXPECT_NE(m_out.find("Info: orvant_sh was successful. 0 errors\n"), std::string::npos) << m_out;
    const orvant::object_file sof = read_sof(project + "/sfl_enhanced_41_02a156b5.sof");
    EXPECT_EQ(sof.field("device"), "VV5GXB7N2F40C2");
    EXPECT_EQ(sof.field("family"), "Velmor V");
    EXPECT_EQ(stl_toupper(sof.field("idcode")), "0X02A156B5");
    EXPECT_EQ(sof.field("top"), "sfl_enhanced_41_02a156b5");
    EXPECT_EQ(sof.field("assignment.CONFIGURATION_SCHEME"), "ACTIVE SERIAL X1");
    EXPECT_EQ(sof.field("assignment.DEVICE_IO_STANDARD"), "2.5 V");
    EXPECT_EQ(sof.field("param.SFL_DEVICE_FAMILY"), "VELMORV");
    EXPECT_EQ(sof.field("param.SFL_NCSO_WIDTH"), "1");
    EXPECT_EQ(sof.field("param.SFL_QUAD"), "1");
    // The manual run enables the advanced devices in the project's settings.
    EXPECT_EQ(read(project + "/sfl_enhanced_41_02a156b5.settings"),
              "SFL_PROJECT=ON\nASM_ENABLE_ADVANCED_DEVICES=ON\n");
}

TEST_F(SFL_SUITE, ScanOfTheSamplePartListGeneratesEveryMissingImage) {
    // The Quenda V image is in the programmer's folder already.
    std::ofstream(m_root + "/common/helper_sofs/sfl_enhanced_31_02b126b5.sof") << "image";
    PGMD_SFL_IMAGES_CHECKER checker;
    testing::internal::CaptureStdout();
    bool missing = false;
    const std::string error = internal_error_of([&] { missing = checker.check_sfl_images(); });
    m_out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, "") << m_out;
    EXPECT_TRUE(missing);
    // 88 records: a full row of fifty dots and a row of 38 (the comment line
    // that the short Brisk record swallows prints no dot).
    std::string full_row = "   ";
    for (int i = 0; i < 10; ++i) {
        full_row += "..... ";
    }
    EXPECT_NE(m_out.find("Analyzing pgm_parts.txt ...\n\n" + full_row + "\n   " + full_row.substr(3, 42) +
                         "...\n\nFinished"),
              std::string::npos)
        << m_out.substr(0, 600);

    // Every generated image is a SOF of the part the report names for it.
    const std::regex success("   Generating SFL for part (\\S+)\\n(?:(?!   Generating)[^\\n]*\\n)*?      "
                             "Successfully auto-gen (\\S+)\\.sof\\n");
    size_t generated = 0;
    for (std::sregex_iterator it(m_out.begin(), m_out.end(), success), end; it != end; ++it) {
        const std::string part = (*it)[1];
        const std::string project = (*it)[2];
        const orvant::object_file sof = read_sof(m_root + "/net/" + project + "/" + project + ".sof");
        EXPECT_EQ(sof.field("device"), part);
        ++generated;
    }
    EXPECT_EQ(generated, 8u) << m_out;
    EXPECT_EQ(m_out.find("sfl_enhanced_31_02b126b5"), std::string::npos);
    EXPECT_NE(m_out.find("   sfl_enhanced_41_02a156b5.sof (VV5GXB7N2F35C2)\n"), std::string::npos);
    EXPECT_NE(
        m_out.find("      Fail to auto-gen sfl_enhanced_80_030015dd.sof because family Orla 10 has no SFL "
                   "project settings\n"),
        std::string::npos);
    EXPECT_NE(m_out.find("   sfl_km06qc20.sof (KM06QC20F484C8 )\n"), std::string::npos);
    EXPECT_EQ(m_out.find("XR06QC20"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root + "/outbox"), fs::directory_iterator()), 1);
}

TEST_F(SFL_SUITE, SuiteFailuresGiveTheirOutcomeTexts) {
    // A data folder whose Verilog template the suite cannot compile.
    const std::string data = m_root + "/data";
    fs::create_directories(data);
    fs::copy(std::string(KHBENCH_DATA_DIR) + "/pgm_db", data + "/pgm_db", fs::copy_options::recursive);
    std::ofstream(data + "/pgm_db/sfl.v") << "module &SFL_AUTO_PROJECT_NAME& (\n";
    site_setting_override("data_dir", data);
    DMGR_UTILITY::destroy_device();
    std::string message;
    EXPECT_FALSE(generate("TV5GXA3N2F27C3", true, message));
    EXPECT_EQ(message, "      Fail to auto-gen sfl_enhanced_21_02c076b5.sof because of compilation error\n");
    EXPECT_NE(m_out.find("Error: orvant_sh was unsuccessful."), std::string::npos) << m_out;

    // Without the suite on PATH the driver cannot run the compiler.
    site_setting_override("data_dir", KHBENCH_DATA_DIR);
    setenv("PATH", "/usr/bin:/bin", 1);
    EXPECT_FALSE(generate("TV5GXA3N2F27C3", true, message));
    EXPECT_EQ(message, "      Fail to auto-gen sfl_enhanced_21_02c076b5.sof because fail to perl the perl '" +
                           m_root + "/net/sfl_enhanced_21_02c076b5/sfl_enhanced_21_02c076b5.pl'\n");
}

} // namespace
