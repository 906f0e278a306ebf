// Manager listings and text conversions: exact standard-output texts.
#include "pgmd_kh_manager.h"
#include "test_support.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"

#include <cstdlib>
#include <filesystem>

namespace {

class ManagerListings : public testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running at the same time never
        // share a user ini file.
        m_dir = std::filesystem::temp_directory_path() / ("khbench_manager_" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        // The site setting is overridden and the ini file reloaded before the manager is built, so
        // the manager is created while the private file is the one in use.
        site_setting_override("user_ini", (m_dir / "user.ini").string());
        cfg_reload_user_ini_file();
        m_manager = std::make_unique<PGMD_KH_MANAGER>();
    }
    void TearDown() override {
        // The manager is destroyed before the setting is restored, so its destruction still
        // happens while the private ini file is the one in use.
        m_manager.reset();
        site_setting_override("user_ini", "");
        cfg_reload_user_ini_file();
        std::filesystem::remove_all(m_dir);
    }
    // Prints the detail listing for one DUT row and returns that captured text; the listing's own
    // result is kept in m_result for the test to check afterwards.
    std::string listing(DWORD dut) {
        testing::internal::CaptureStdout();
        m_result = m_manager->show_detail_supported_dut(dut);
        return testing::internal::GetCapturedStdout();
    }
    std::filesystem::path m_dir;                 // private folder for the user ini file
    std::unique_ptr<PGMD_KH_MANAGER> m_manager;  // manager under test
    bool m_result = false;                       // last listing result
};

// Variable 93 is set to 1792 after the manager was built; after the manager is destroyed and the
// file reloaded, it reads back as 0, not 1792 and not the fallback -1.
TEST_F(ManagerListings, ConstructionLeavesVariable93AtZero) {
    cfg_set_user_ini_int_value(93, 1792);
    m_manager.reset();
    cfg_reload_user_ini_file();
    EXPECT_EQ(cfg_get_user_ini_int_value(93, -1), 0);
}

TEST_F(ManagerListings, SupportedDutList) {
    testing::internal::CaptureStdout();
    m_manager->show_supported_dut();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nSupported DUT list: \n  0) VV5GXB7N2F40C2 \n  1) QV5GXA5N1F35C2 \n  2) TV5GXA3N2F27C3 \n");
}

TEST_F(ManagerListings, DetailListingMergesCategoriesInRowOrder) {
    EXPECT_EQ(listing(0), "\nSelected DUT is VV5GXB7N2F40C2"
                          "\n  Supported Scheme (s):"
                          "\n    0) Passive Serial\n    1) Fast Passive Parallel x8\n    2) Fast Passive Parallel x16"
                          "\n    3) Fast Passive Parallel x32\n    4) Active Serial\n    5) Active Serial x4"
                          "\n\n  Supported VCCPGM (g):"
                          "\n    0) 1.8 V (passive scheme)\n    1) 2.5 V (passive scheme)"
                          "\n    2) 3.0 V (passive scheme & active)"
                          "\n\n  Supported Memory (m):"
                          "\n    0) P30 2Gb 16-bits CFI flash (passive scheme)"
                          "\n    1) 2 x P30 2Gb 16-bits CFI flash (passive scheme)"
                          "\n    2) Micron QSPI 256Mb (passive scheme)\n    3) 2 x Micron QSPI 256Mb (passive scheme)"
                          "\n    4) 4 x Micron QSPI 256Mb (passive scheme)"
                          "\n    5) Micron 1Gb 16-bits NAND flash (passive scheme)\n    6) QFM (active scheme)"
                          "\n\n  Supported Freq (q):"
                          "\n    0) Internal 12.5 Mhz (active scheme)\n    1) Internal 25.0 Mhz (active scheme)"
                          "\n    2) Internal 50.0 Mhz (active scheme)\n    3) Internal 100.0 Mhz (active scheme)"
                          "\n    4) External CLKUSR (active scheme)\n    5) DCLK (passive scheme)"
                          "\n");
    EXPECT_TRUE(m_result);
    // DUT row 1 lacks scheme row 3, and the listing skips number 3 rather than renumbering, so the
    // numbers stay table rows; it also lists a VCCPGM row 3 that DUT row 0 does not.
    const std::string quenda = listing(1);
    EXPECT_NE(quenda.find("\n  Supported Scheme (s):\n    0) Passive Serial\n    1) Fast Passive Parallel x8\n"
                          "    2) Fast Passive Parallel x16\n    4) Active Serial\n    5) Active Serial x4\n\n"),
              std::string::npos);
    EXPECT_NE(quenda.find("    3) 3.3 V (passive scheme & active)"), std::string::npos);
    // Row 3 lies past the three DUTs listed above, so nothing is printed and the result is false.
    EXPECT_EQ(listing(3), "");
    EXPECT_FALSE(m_result);
}

TEST_F(ManagerListings, NumberTextConversions) {
    struct CASE {
        const char* text;
        bool ok;
        DWORD value;
    };
    // Only plain decimal or 0x-prefixed hex is accepted; bare hex digits, an empty text and a
    // stray 0x inside the number are refused.
    const CASE cases[] = {{"0x1F", true, 31}, {"31", true, 31}, {"1F", false, 0}, {"", false, 0}, {"10x1", false, 0}};
    for (const auto& c : cases) {
        // The output starts at 99 so a conversion that writes nothing would show up; the value is
        // compared only where the conversion succeeds.
        DWORD value = 99;
        EXPECT_EQ(m_manager->convert_string_to_num(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // The digit count does not simply follow the width argument: widths 2 and 4 give that many
    // digits, but width 5 gives six and width 3 gives eight.
    EXPECT_EQ(m_manager->convert_to_string(0x1234, 5), "0x001234");
    EXPECT_EQ(m_manager->convert_to_string(5, 3), "0x00000005");
    EXPECT_EQ(m_manager->convert_to_string(0xAB, 2), "0xAB");
    EXPECT_EQ(m_manager->convert_to_string(0xABC, 4), "0x0ABC");
    EXPECT_FALSE(m_manager->diagnose_as(true, false, 3));
}

} // namespace
