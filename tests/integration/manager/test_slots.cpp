// The manager's view of the four slots on the simulated bench through the real JTAG server: the slot
// survey's texts (a DUT no row knows, flash cards with and without their memory lines, an empty slot)
// and the lowest-slot rule; and the supply voltage each slot's rail gets for a configuration, read back
// from the bench's supply.
#include "manager_test.h"

namespace {

constexpr DWORD k_velmor = 0, k_quenda = 1, k_tamrin = 2;
constexpr DWORD k_ps = 0;
constexpr DWORD k_2_5v = 1, k_3_0v = 2, k_3_3v = 3;
constexpr DWORD k_quenda_id = 0x02B126B5, k_tamrin_id = 0x02C076B5;

using MANAGER_SLOTS = MANAGER_TEST;

TEST_F(MANAGER_SLOTS, SurveyDescribesEachSlotAndFindsTheLowestSlotWithTheDut) {
    const std::string flash_card_1 = "Flash Card 1\n"
                                     "\t0) P30 2Gb 16-bits CFI flash \n"
                                     "\t1) 2 x P30 2Gb 16-bits CFI flash \n"
                                     "\t2) Micron QSPI 256Mb \n"
                                     "\t3) 2 x Micron QSPI 256Mb \n"
                                     "\t4) 4 x Micron QSPI 256Mb \n"
                                     "\t5) Micron 1Gb 16-bits NAND flash \n";
    struct CASE {
        const char* name;
        std::vector<std::string> bench;
        DWORD jtag_id;
        bool brief;
        DWORD slot;
        std::vector<std::string> texts;
    };
    const CASE cases[] = {
        {"unknown DUT, the Quenda V twice, an unknown card",
         {"fault unknown_idcode 0", "slot 2 dut 0x02B126B5 card 0xE", "slot 3 flash 0xB"},
         k_quenda_id,
         true,
         1,
         {"Invalid/unsupported DUT (JTAG ID - 0x0D0D06B5)", "QV5GXA5N1F35C2", "QV5GXA5N1F35C2",
          "Invalid/unsupported flash card (DUT ID - 0xB)"}},
        {"an empty slot, the card's memories listed",
         {"slot 1 empty"},
         k_tamrin_id,
         false,
         2,
         {"VV5GXB7N2F40C2", "No card attached", "TV5GXA3N2F27C3", flash_card_1}},
        {"brief, no DUT searched",
         {},
         0,
         true,
         PGMD_NONE,
         {"VV5GXB7N2F40C2", "QV5GXA5N1F35C2", "TV5GXA3N2F27C3", "Flash Card 1"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        bench("reset");
        for (const std::string& line : c.bench) {
            bench(line);
        }
        std::string texts[4];
        std::string* pointer = texts;
        DWORD slot = 7;
        EXPECT_TRUE(m_manager->read_kestrel_hardware(&pointer, c.jtag_id, &slot, c.brief));
        EXPECT_EQ(std::vector<std::string>(texts, texts + 4), c.texts);
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(state("supply.rail.1").rfind("off ", 0), 0u) << "the survey ends with the supplies off";
    }
}

// A configuration sets the DUT's slot to the requested VCCPGM and every other slot (a DUT, a flash card,
// nothing) to its own voltage (1.8 V for all of these), with the shared rails at 3.3, 1.2 and 5 V. The
// supply is switched off at the end and keeps the voltages it was last set to.
TEST_F(MANAGER_SLOTS, EachSlotsRailGetsTheVoltageOfWhatItHolds) {
    struct CASE {
        const char* name;
        std::vector<std::string> bench;
        DWORD dut, vccpgm;
        std::vector<std::string> rails; // 1 to 7
    };
    const CASE cases[] = {
        {"Velmor V in slot 0 at 3.0 V",
         {},
         k_velmor,
         k_3_0v,
         {"3.0", "3.3", "1.8", "1.8", "1.2", "1.8", "5"}},
        {"Tamrin V in slot 2 at 2.5 V",
         {},
         k_tamrin,
         k_2_5v,
         {"1.8", "3.3", "1.8", "2.5", "1.2", "1.8", "5"}},
        {"Tamrin V in slot 3 at 3.3 V, a flash card in slot 1, slot 2 empty",
         {"slot 1 flash 0x4", "slot 2 empty", "slot 3 dut 0x02C076B5 card 0xE"},
         k_tamrin,
         k_3_3v,
         {"1.8", "3.3", "1.8", "1.8", "1.2", "3.3", "5"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        bench("reset");
        for (const std::string& line : c.bench) {
            bench(line);
        }
        EXPECT_TRUE(configure(c.dut, k_ps, c.vccpgm, false)) << ::testing::PrintToString(texts());
        EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
        auto bench_state = manager_lab().state();
        for (size_t rail = 1; rail <= 7; ++rail) {
            EXPECT_EQ(bench_state["supply.rail." + std::to_string(rail)], "off " + c.rails[rail - 1])
                << "rail " << rail;
        }
    }
}

} // namespace
