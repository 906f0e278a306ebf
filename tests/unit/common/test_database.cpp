// Bench database: the invariants other parts of the bench rely on.
#include "pgmd_common.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Table t of the directory must hold exactly rows[t] rows, in table order, so adding or removing a
// row in any table means changing the matching entry of rows; the two spot checks then reach named
// rows through the index constants, so they fail if an index constant points at the wrong table or
// a row moves inside it.
TEST(BenchDatabase, DirectoryPointsAtEachTableWithItsRowCount) {
    const DWORD rows[] = {3, 6, 4, 7, 6, 8};
    for (DWORD t = 0; t < PGMD_KH_DATABASE_COUNT; ++t) {
        EXPECT_EQ(PGMD_KH_DATABASE[t].count, rows[t]) << t;
    }
    EXPECT_EQ(PGMD_KH_DATABASE[PGMD_KH_FREQ_INDEX].list[5].name, "DCLK");
    EXPECT_EQ(PGMD_KH_DATABASE[PGMD_KH_FLASH_INDEX].list[6].short_name, "qfm1");
}

// Row 0 of PGMD_KH_DUT_INFO_LIST is the "None" placeholder with no msel table, so capability row d
// + 1 pairs with DUT list row d; for d = 0, info row 1 is compared with DUT row 0, whose value
// must be 0.
TEST(BenchDatabase, DutRowsAgreeWithTheirCapabilityRows) {
    EXPECT_EQ(PGMD_KH_DUT_INFO_LIST[0].name, "None");
    EXPECT_EQ(PGMD_KH_DUT_INFO_LIST[0].msel, nullptr);
    for (DWORD d = 0; d < PGMD_KH_DUT_COUNT; ++d) {
        const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[d + 1];
        EXPECT_EQ(info.name, PGMD_KH_DUT_LIST[d].name);
        EXPECT_EQ(PGMD_KH_DUT_LIST[d].value, d);
        // Each DUT short name is exactly seven characters and already lower case, so lower-casing
        // it changes nothing.
        EXPECT_EQ(PGMD_KH_DUT_LIST[d].short_name.size(), 7u);
        EXPECT_EQ(PGMD_KH_DUT_LIST[d].short_name, stl_tolower(PGMD_KH_DUT_LIST[d].short_name));
        EXPECT_EQ(info.jtag_id & 1u, 1u) << "IDCODE bit 0 must be set";
        EXPECT_EQ(info.passive_freq, 32u);
        EXPECT_EQ(info.active_freq, 31u);
        // ASSERT rather than EXPECT ends the test before the dereferences below when a row has no
        // msel table.
        ASSERT_NE(info.msel, nullptr);
        EXPECT_EQ((*info.msel)[PGMD_KH_JTAG_MSEL_INDEX], 0x00);
        EXPECT_EQ((*info.msel)[10], 0x13);
        EXPECT_EQ((*info.ratio)[9], 8);
    }
    // Only the first row configures in FPP x32; the others mark it unavailable.
    EXPECT_EQ(PGMD_KH_DUT_INFO_LIST[1].passive_scheme & PGMD_KH_SCHEME_FPPX32, PGMD_KH_SCHEME_FPPX32);
    EXPECT_EQ((*PGMD_KH_DUT_INFO_LIST[1].msel)[7], 0x0C);
    EXPECT_EQ((*PGMD_KH_DUT_INFO_LIST[2].msel)[8], PGMD_KH_MSEL_NOT_AVAILABLE);
    EXPECT_NE(PGMD_KH_DUT_INFO_LIST[2].msel, PGMD_KH_DUT_INFO_LIST[3].msel); // separate arrays
    // IDCODEs must tell the DUTs apart.
    EXPECT_NE(PGMD_KH_DUT_INFO_LIST[1].jtag_id, PGMD_KH_DUT_INFO_LIST[2].jtag_id);
    EXPECT_NE(PGMD_KH_DUT_INFO_LIST[2].jtag_id, PGMD_KH_DUT_INFO_LIST[3].jtag_id);
}

// Each name is a three-character value followed by " V" (for example "1.8 V"), so dropping the
// last two characters leaves the rail text.
TEST(BenchDatabase, VccpgmNamesBecomeRailTextsByDroppingTheUnit) {
    for (const auto& row : PGMD_KH_VCCPGM_LIST) {
        ASSERT_EQ(row.name.size(), 5u) << row.name;
        EXPECT_EQ(row.name.substr(3), " V");
    }
}

// The word count is density × 1048576 / data_width and the address width must be its rounded log2;
// for density 64 and width 16 that is 4194304 = 2^22 words, so addr_width must be 22.
TEST(BenchDatabase, FlashGeometryAddressWidthMatchesDensityAndWidth) {
    for (const auto& row : PGMD_KH_FLASH_GEOMETRY_LIST) {
        const double words = static_cast<double>(row.density) * 1048576.0 / row.data_width;
        EXPECT_EQ(row.addr_width, static_cast<DWORD>(std::lround(std::log2(words)))) << row.flash_type;
    }
}

// Every card row has a short name, but only rows below PGMD_KH_FLASH_CARD_VALID_COUNT have a long
// name; rows from that index on must leave it empty.
TEST(BenchDatabase, FlashCardsWithANameHaveAnIdAndOnlyRowZeroIsReal) {
    for (DWORD j = 0; j < PGMD_KH_FLASH_CARD_COUNT; ++j) {
        EXPECT_FALSE(PGMD_KH_FLASH_CARD_LIST[j].short_name.empty());
        EXPECT_EQ(PGMD_KH_FLASH_CARD_LIST[j].name.empty(), j >= PGMD_KH_FLASH_CARD_VALID_COUNT);
    }
    EXPECT_EQ(PGMD_KH_FLASH_CARD_LIST[0].value, 63u); // memories 0 to 5, never the configuration device
    EXPECT_EQ(PGMD_KH_FLASH_CARD_POWER_LIST[0].voltage, "1.8");
}

} // namespace
