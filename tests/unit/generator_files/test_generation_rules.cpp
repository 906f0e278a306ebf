// Generation rules that need no tools: scheme settings, the density and
// scheme check of serial configuration devices, flash cards of memories and
// the names of generated files that the test flows look up later.
#include "pgmd_kh_generator.h"
#include "test_support.h"

#include <filesystem>

namespace {

// One fresh generator per test. These rules touch no files, so no working folder is set up.
class GenerationRules : public ::testing::Test {
protected:
    PGMD_KH_GENERATOR m_gen; // generator under test
};

// Each case gives a scheme flag, compression and encryption, and expects the settings index
// returned. It also checks the data width, plus the ratio and MSEL read from the DUT's own tables
// at that index.
TEST_F(GenerationRules, SchemeSettingsFollowTheFlags) {
    const PGMD_KH_DUT_INFO& velmor = PGMD_KH_DUT_INFO_LIST[1];
    const PGMD_KH_DUT_INFO& quenda = PGMD_KH_DUT_INFO_LIST[2];
    struct CASE {
        const PGMD_KH_DUT_INFO* dut;
        DWORD scheme;
        bool compression;
        bool encryption;
        DWORD index;
        DWORD width;
    };
    // Schemes 16 and 32 share index 10 but give widths 1 and 4. The two scheme-4 cases differ only
    // in compression (6 against 5), and the same scheme on the other DUT with encryption gives 8
    // instead of 7.
    const CASE cases[] = {
        {&velmor, 1, true, true, 0, 1},    {&velmor, 2, false, false, 1, 8},
        {&velmor, 2, false, true, 2, 8},   {&velmor, 2, true, false, 3, 8},
        {&velmor, 4, true, true, 6, 16},   {&velmor, 4, false, true, 5, 16},
        {&velmor, 8, false, false, 7, 32}, {&quenda, 8, false, true, 8, 32},
        {&velmor, 16, true, false, 10, 1}, {&velmor, 32, false, true, 10, 4},
        {&velmor, 64, true, false, 11, 1},
    };
    for (const CASE& c : cases) {
        // jtag starts at 99 so the check below shows that the call writes 0 to it.
        DWORD width = 0, ratio = 0, msel = 0, jtag = 99;
        EXPECT_EQ(m_gen.get_dut_config_information(c.dut->ratio, c.dut->msel, c.scheme, c.compression,
                                                   c.encryption, width, ratio, msel, jtag),
                  c.index)
            << c.scheme;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(ratio, (*c.dut->ratio)[c.index]);
        EXPECT_EQ(msel, (*c.dut->msel)[c.index]);
        EXPECT_EQ(jtag, 0u);
    }
    // Scheme 3 sets two flags at once and matches no row. The call returns PGMD_NONE and leaves
    // width, ratio and msel at 7 each (21 in sum), yet jtag is still zeroed.
    DWORD width = 7, ratio = 7, msel = 7, jtag = 7;
    EXPECT_EQ(m_gen.get_dut_config_information(velmor.ratio, velmor.msel, 3, false, false, width, ratio, msel,
                                               jtag),
              PGMD_NONE);
    EXPECT_EQ(width + ratio + msel, 21u);
    EXPECT_EQ(jtag, 0u);
}

// Each case names a DUT, a scheme text and a row of the serial configuration device list. Accepted
// cases also report whether a single device holds the image.
TEST_F(GenerationRules, DensityAndSchemeOfSerialConfigurationDevices) {
    struct CASE {
        std::string dut;
        std::string scheme;
        DWORD device;
        bool accepted;
        bool single;
    };
    // Passive schemes, the short spelling "asx1" and unknown DUT names are all rejected. Only
    // accepted cases check single.
    const CASE cases[] = {
        {"VV5GXB7N2F40C2", "Active Serial", 0, true, true}, // 2 x 0xD50000 > 16 MiB
        {"VV5GXB7N2F40C2", "Active Serial", 1, true, true},
        {"VV5GXB7N2F40C2", "Active Serial", 2, true, false},
        {"VV5GXB7N2F40C2", "Active Serial x4", 3, true, false},
        {"TV5GXA3N2F27C3", "Active Serial", 0, true, false},
        {"QV5GXA5N1F35C2", "Active Serial x4", 1, true, false},
        {"QV5GXA5N1F35C2", "Active Serial x4", 0, false, false}, // SFM128 has no quad mode
        {"VV5GXB7N2F40C2", "Passive Serial", 2, false, false},
        {"VV5GXB7N2F40C2", "asx1", 2, false, false},
        {"NOPE", "Active Serial", 2, false, false},
    };
    for (const CASE& c : cases) {
        // single is reset to false for every case, so a leftover true from an earlier case cannot
        // pass the check.
        bool single = false;
        EXPECT_EQ(m_gen.check_active_flash_density_and_scheme(c.dut, c.scheme, c.device, single), c.accepted)
            << c.dut << " " << c.scheme << " " << c.device;
        if (c.accepted) {
            EXPECT_EQ(single, c.single) << c.dut << " " << c.device;
        }
    }
}

// A memory name maps to a flash card index, and an unknown name gives PGMD_NONE. "QFM" instead
// trips an internal check rather than returning a value.
TEST_F(GenerationRules, FlashCardsOfMemories) {
    EXPECT_EQ(m_gen.get_flash_card_from_flash("P30 2Gb 16-bits CFI flash"), 0u);
    EXPECT_EQ(m_gen.get_flash_card_from_flash("nand1"), 0u);
    EXPECT_EQ(m_gen.get_flash_card_from_flash("no such memory"), PGMD_NONE);
    EXPECT_EQ(internal_error_of([&] { m_gen.get_flash_card_from_flash("QFM"); }),
              "flash_card_index != DWORD(-1)");
}

// Generated paths are built under the current working folder w. Each file sits in a folder named
// after its own stem.
TEST_F(GenerationRules, NamesOfGeneratedFiles) {
    const std::string w = std::filesystem::current_path().string() + "/";
    // The suffix is inserted with "_" before the .jic extension. A name without .jic trips an
    // internal check.
    EXPECT_EQ(m_gen.hack_jic_file("/a/b.jic", "qfm128"), "/a/b_qfm128.jic");
    EXPECT_EQ(internal_error_of([&] { m_gen.hack_jic_file("/a/b.pof", "x"); }),
              "jic.find(PGMD_JIC_EXT.c_str()) != STL_STRING::npos");
    EXPECT_EQ(m_gen.get_pfl_pof_path(1), w + "pof_QV5GXA5N1F35C2/pof_QV5GXA5N1F35C2.pof");
    const std::string jic = m_gen.get_sfl_jic(0, 5, 3, 2);
    EXPECT_EQ(jic, w + "jic_VV5GXB7N2F40C2_asx4_int100_3_0v/jic_VV5GXB7N2F40C2_asx4_int100_3_0v.jic");
    EXPECT_EQ(m_gen.hack_jic_file(jic, "qfm512"),
              w + "jic_VV5GXB7N2F40C2_asx4_int100_3_0v/jic_VV5GXB7N2F40C2_asx4_int100_3_0v_qfm512.jic");

    // The card is found at slot 1 and the DUT first at slot 2. The project name records them as
    // at1 followed by the memory and at2 followed by the scheme.
    std::string slots[4] = {"No card attached", "Flash Card 1", "TV5GXA3N2F27C3", "TV5GXA3N2F27C3"};
    DWORD dut_slot = 9, card_slot = 9;
    bool dut_found = false, card_found = false;
    EXPECT_EQ(m_gen.get_pfl_proj("TV5GXA3N2F27C3", "4", "qspi2", "fppx16", slots, 0, dut_slot, card_slot,
                                 dut_found, card_found),
              "pfl_4_at1_qspi2_TV5GXA3N2F27C3_at2_fppx16");
    EXPECT_TRUE(dut_found && card_found);
    // The path uses the same name as folder and stem, with the .sof extension.
    EXPECT_EQ(m_gen.get_pfl_path(2, 2, 3, slots, dut_found, card_found),
              w + "pfl_4_at1_qspi2_TV5GXA3N2F27C3_at2_fppx16/pfl_4_at1_qspi2_TV5GXA3N2F27C3_at2_fppx16.sof");

    struct MISSING {
        std::string slot1;
        std::string slot2;
        bool dut;
        bool card;
    };
    // Each row lacks the DUT, the card, or both; the project name must then be empty and the found
    // flags must say which is missing.
    const MISSING missing[] = {
        {"Flash Card 1", "x", false, true}, {"x", "TV5GXA3N2F27C3", true, false}, {"x", "y", false, false}};
    for (const MISSING& m : missing) {
        std::string s[4] = {"No card attached", m.slot1, m.slot2, "z"};
        EXPECT_EQ(m_gen.get_pfl_proj("TV5GXA3N2F27C3", "4", "cfi1", "ps", s, 0, dut_slot, card_slot,
                                     dut_found, card_found),
                  "");
        EXPECT_EQ(dut_found, m.dut);
        EXPECT_EQ(card_found, m.card);
        // A matched DUT leaves dut_slot at 2. When no slot matches, it ends at 4, one past the
        // last slot index.
        EXPECT_EQ(m.dut ? 2u : 4u, dut_slot);
    }
}

} // namespace
