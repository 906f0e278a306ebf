// The manager's view of the four slots on the simulated bench through the real JTAG server: the slot
// survey's texts (a DUT no row knows, flash cards with and without their memory lines, an empty slot)
// and the lowest-slot rule; the supply voltage each slot's rail gets for a configuration, read back
// from the bench's supply; and what a power switch that fails means where it fails.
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

// The supply's controller stops answering at three points of one kestrel-driven request (the
// survey's off, on and off, then the request's off and on, are 7 + 5 perl runs, each sending its
// command and the bare report): nothing is read or configured on slots that could not be switched
// on, which is a bench fault saying what was being done; a switch-off that fails only after the
// configuration is a bench warning naming the slots with a board and, when the switch-on worked,
// their voltages; and a DUT in none of the slots is a bench fault for an active request too.
TEST_F(MANAGER_SLOTS, APowerSwitchThatFailsIsTheBenchsAndDecidesOnlyWhereItIsNeeded) {
    constexpr DWORD k_asx1 = 4, k_int25 = 1;
    const std::string cause =
        "Power control failed -- the power-control script powercntl.pl exited with status 1";
    const std::string boards =
        "slots 0 (VV5GXB7N2F40C2), 1 (QV5GXA5N1F35C2), 2 (TV5GXA3N2F27C3) and 3 (Flash "
        "Card 1)";
    struct CASE {
        const char* name;
        const char* fault;
        bool result;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        bool configured;
    };
    const CASE cases[] = {
        {"every command refused",
         "fault power_script",
         false,
         {"Slot survey failed: the slots could not be switched on (" + cause + ")",
          "Configuration not started - Fail to determine DUT location"},
         {"slots 0, 1, 2 and 3 may still be powered: the switch-off after the slot survey failed (" + cause +
          ")"},
         false},
        {"the request's switch-on refused",
         "fault power_script 18",
         false,
         {cause, "Configuration not started - Fail to switch the slots on"},
         {boards + " may still be powered: the switch-off after the test failed (" + cause + ")"},
         false},
        {"only the last switch-off refused",
         "fault power_script 24",
         true,
         {},
         {"slots 0 (VV5GXB7N2F40C2 at 3.0 V), 1 (QV5GXA5N1F35C2 at 1.8 V), 2 (TV5GXA3N2F27C3 at 1.8 V) and 3 "
          "(Flash Card 1 at 1.8 V) may still be powered: the switch-off after the test failed (" +
          cause + ")"},
         true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        bench("reset");
        bench(c.fault);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        EXPECT_EQ(configure(k_velmor, k_ps, k_3_0v, false), c.result);
        EXPECT_EQ(errors(), c.errors);
        std::vector<std::string> warnings;
        for (const auto& p : m_capture->posted()) {
            if (p.id == PGMD_COMMON_BENCH_WARNING_ID) {
                warnings.push_back(p.text);
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(state("slot.0.config") == "usermode", c.configured) << state("slot.0.config");
    }
    // An active request for a DUT that is in no slot: the bench's, like a passive one's.
    bench("reset");
    bench("slot 0 empty");
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    EXPECT_FALSE(m_manager->configure_dut(k_velmor, k_asx1, k_3_0v, PGMD_NONE, k_int25, false, "", false,
                                          false, 0, false, nullptr));
    EXPECT_EQ(errors(),
              (std::vector<std::string>{"VV5GXB7N2F40C2 is in none of the slots (slots: 0 No card "
                                        "attached, 1 QV5GXA5N1F35C2, 2 TV5GXA3N2F27C3, 3 Flash Card 1)",
                                        "Configuration not started - Fail to determine DUT location"}));
}

} // namespace
