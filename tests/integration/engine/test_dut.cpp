// DUT discovery and selection against the simulated bench: the slot survey, the
// DUT chain set-up for a requested order, the scan layout of multi-DUT chains and
// the NCONFIG pulse.
#include "engine_test.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using DUT_DISCOVERY = ENGINE_TEST;

// IDCODEs the tests expect from the bench's three DUT slots, indexed from 0. A read or scan must
// return exactly these values for the right slot.
constexpr DWORD k_slot0_id = 0x02A156B5; // VV5GXB7N2F40C2
constexpr DWORD k_slot1_id = 0x02B126B5; // QV5GXA5N1F35C2
constexpr DWORD k_slot2_id = 0x02C076B5; // TV5GXA3N2F27C3

// read_dut_id gets the addresses of two pointers and fills four entries, one per slot. Each entry
// starts at the opposite of its expected value (true where false is expected, 1 where 0 or 4 is
// expected). A passing check therefore shows the engine wrote that entry.
TEST_F(DUT_DISCOVERY, ReadDutIdReportsDutsFlashCardAndEmptySlot) {
    // Empties slot index 2, so the survey must report it as "not a DUT" with ID 0.
    bench("slot 2 empty");
    bool is_dut_values[4] = {false, false, true, true};
    DWORD id_values[4] = {1, 1, 1, 1};
    bool* is_dut = is_dut_values;
    DWORD* id = id_values;
    // The pointers, not the arrays, are passed, so the engine writes through them into
    // is_dut_values and id_values.
    ASSERT_TRUE(m_engine->read_dut_id(&is_dut, &id)) << ::testing::PrintToString(texts());
    EXPECT_TRUE(is_dut_values[0]);
    EXPECT_TRUE(is_dut_values[1]);
    EXPECT_FALSE(is_dut_values[2]);
    EXPECT_FALSE(is_dut_values[3]);
    EXPECT_EQ(id_values[0], k_slot0_id);
    EXPECT_EQ(id_values[1], k_slot1_id);
    EXPECT_EQ(id_values[2], 0u);
    EXPECT_EQ(id_values[3], 4u); // flash card code
    // After a successful survey both the kestrel side and the DUT side must be unlocked, or the
    // next open of either would find them held.
    EXPECT_FALSE(m_probe->kestrel_locked());
    EXPECT_FALSE(m_probe->dut_locked());
    // The last DUT read switched slot 1 alone into the chain.
    EXPECT_EQ(state("kestrel.chain_order"), "0x1008");
}

// An EEPROM card in slot index 1 ends the survey there with a failure. Slot 0, surveyed before it,
// is still marked as a DUT.
TEST_F(DUT_DISCOVERY, ReadDutIdStopsAtAnEepromCard) {
    bench("fault eeprom_card 1");
    bool is_dut_values[4] = {false, false, false, false};
    // The value 7 marks entries the engine never touched. Slot index 2 keeps it because the survey
    // stopped at slot 1, while slot 0's ID is overwritten with 0.
    DWORD id_values[4] = {7, 7, 7, 7};
    bool* is_dut = is_dut_values;
    DWORD* id = id_values;
    EXPECT_FALSE(m_engine->read_dut_id(&is_dut, &id));
    EXPECT_TRUE(posted("Kestrel Hub Test -- Kestrel Hub currently does not support EEPROM"));
    EXPECT_TRUE(is_dut_values[0]);
    EXPECT_EQ(id_values[2], 7u) << "slots after the EEPROM card are left untouched";
    EXPECT_EQ(id_values[0], 0u) << "no DUT ID is read after the failed survey";
    // The failure path must release the kestrel node as well.
    EXPECT_FALSE(m_probe->kestrel_locked());
}

// With the hub node gone, the survey cannot start. The failure must still leave both sides
// unlocked.
TEST_F(DUT_DISCOVERY, ReadDutIdWithoutKestrelNodeFailsAndReleasesEverything) {
    bench("fault kestrel_absent");
    bool is_dut_values[4] = {};
    DWORD id_values[4] = {};
    bool* is_dut = is_dut_values;
    DWORD* id = id_values;
    EXPECT_FALSE(m_engine->read_dut_id(&is_dut, &id));
    EXPECT_TRUE(posted("Kestrel Hub IP not loaded"));
    EXPECT_FALSE(m_probe->kestrel_locked());
    EXPECT_FALSE(m_probe->dut_locked());
}

// order[i] is the chain position of slot index i, counted from 1, and 0 leaves the slot out. So
// {2, 0, 1, 0} puts slot 2 first and slot 0 second. The texts count slots from 1, so they say
// "slot 3" and "slot 1".
TEST_F(DUT_DISCOVERY, SetupJtagBuildsTheRequestedChain) {
    BYTE order[4] = {2, 0, 1, 0};
    ASSERT_TRUE(m_engine->setup_jtag(order)) << ::testing::PrintToString(texts());
    const std::vector<std::string> expected = {
        "Kestrel Hub JTAG Chain Setup -- Device 1 is 0x02C076B5 (TV5GXA3N2F27C3) at slot 3",
        "Setup AS mode of TV5GXA3N2F27C3 info: slot 3, msel 19, preload 0xFFFAFFFF",
        "Kestrel Hub JTAG Chain Setup -- Device 2 is 0x02A156B5 (VV5GXB7N2F40C2) at slot 1",
        "Setup AS mode of VV5GXB7N2F40C2 info: slot 1, msel 19, preload 0xFFFFFFFF",
    };
    // Each chosen position posts a device line and then an AS-mode line, in position order and
    // nothing else.
    EXPECT_EQ(texts(), expected);
    auto bench_state = engine_lab().state();
    EXPECT_EQ(bench_state["kestrel.chain_order"], "0x2042");
    EXPECT_EQ(bench_state["kestrel.dut_select"], "0x15");
    // The bench lists the DUT chain in position order: slot 2 (order[2] = 1) comes before slot 0
    // (order[0] = 2).
    EXPECT_EQ(bench_state["dut_chain"], "slot2,slot0");
    // 0x13 is the msel 19 named in the texts, set on both chosen slots.
    EXPECT_EQ(bench_state["slot.0.msel"], "0x13");
    EXPECT_EQ(bench_state["slot.2.msel"], "0x13");
    // The register holds position 1's word. Per the vir_drop case below, only the slot-2 device
    // writes a preload word, so position 2 does not overwrite it.
    EXPECT_EQ(bench_state["kestrel.preload"], "0xFFFAFFFF");
    EXPECT_EQ(bench_state["supply.rail.1"], "on 1.8");
    // A successful set-up releases both sides too.
    EXPECT_FALSE(m_probe->kestrel_locked());
    EXPECT_FALSE(m_probe->dut_locked());
}

// Slot 0's IDCODE cannot be matched, so position 1 posts a failure and gets no AS-mode set-up.
// Even so, position 2 (slot index 1, "slot 2" in the texts) is set up and the call returns true.
TEST_F(DUT_DISCOVERY, SetupJtagGoesOnAfterAnUnknownJtagId) {
    bench("fault unknown_idcode 0");
    BYTE order[4] = {1, 2, 0, 0};
    EXPECT_TRUE(m_engine->setup_jtag(order));
    const std::vector<std::string> expected = {
        "Kestrel Hub failed JTAG Chain Setup -- fail to match 0x0D0D06B5 in database",
        "Kestrel Hub JTAG Chain Setup -- Device 2 is 0x02B126B5 (QV5GXA5N1F35C2) at slot 2",
        "Setup AS mode of QV5GXA5N1F35C2 info: slot 2, msel 19, preload 0xFFFAFFFF",
    };
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(state("kestrel.dut_select"), "0x13");
}

// The first position's DUT set-up fails (its preload write drops the hub cable); the second position,
// which writes no preload word, is set up after it. The set-up fails, and says where.
TEST_F(DUT_DISCOVERY, SetupJtagFailsWhenAnEarlierPositionFailed) {
    // The fault drops the hub cable on the preload write, so only the slot-2 device's set-up
    // fails.
    bench("fault vir_drop 9"); // CONFIG_DATA_X32: only TV5GXA3N2F27C3 in slot 2 has a preload word
    // Slot 2 is placed at position 1 so that its failing set-up comes before the one that
    // succeeds.
    BYTE order[4] = {2, 0, 1, 0};
    EXPECT_FALSE(m_engine->setup_jtag(order));
    const auto& t = texts();
    // Returns the index of a text in the capture, or t.size() when it is absent. That is why both
    // ASSERT_LTs first check that each text was posted before EXPECT_LT compares their order.
    const auto at = [&](const std::string& text) { return std::find(t.begin(), t.end(), text) - t.begin(); };
    const auto failed = at("Kestrel Hub failed JTAG Chain Setup -- fail to setup DUT");
    const auto second =
        at("Kestrel Hub JTAG Chain Setup -- Device 2 is 0x02A156B5 (VV5GXB7N2F40C2) at slot 1");
    ASSERT_LT(failed, static_cast<long>(t.size())) << ::testing::PrintToString(t);
    ASSERT_LT(second, static_cast<long>(t.size())) << ::testing::PrintToString(t);
    EXPECT_LT(failed, second);
    // Slot 0's msel shows the set-up went on to position 2 after position 1 failed.
    EXPECT_EQ(state("slot.0.msel"), "0x13") << "the second position was set up";
    EXPECT_FALSE(m_probe->kestrel_locked());
    EXPECT_FALSE(m_probe->dut_locked());
}

// With no positions chosen, the controller image is still loaded, but no text is posted and the
// chain order register stays cleared.
TEST_F(DUT_DISCOVERY, SetupJtagWithAnEmptyOrderLoadsTheImageOnly) {
    BYTE order[4] = {0, 0, 0, 0};
    EXPECT_TRUE(m_engine->setup_jtag(order));
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
    EXPECT_EQ(state("controller.design"), "kestrel_default");
    EXPECT_EQ(state("kestrel.chain_order"), "0x0000");
}

TEST_F(DUT_DISCOVERY, SetupJtagRejectsAnInvalidOrderBeforeTouchingTheBench) {
    // Each order breaks the position rules in one way: position 2 without position 1, position 1
    // used twice, position 5 of four, and positions 1 and 3 with 2 missing.
    const BYTE cases[][4] = {{2, 0, 0, 0}, {1, 1, 0, 0}, {5, 0, 0, 0}, {1, 3, 0, 0}};
    for (const auto& order : cases) {
        // The calls elsewhere pass mutable arrays, so each const case is copied into one.
        BYTE copy[4] = {order[0], order[1], order[2], order[3]};
        EXPECT_FALSE(m_engine->setup_jtag(copy));
    }
    EXPECT_EQ(texts(),
              std::vector<std::string>(4, "Kestrel Hub failed JTAG Chain Setup -- invalid chain order"));
    // The design stays "none", which shows no case got as far as loading the image.
    EXPECT_EQ(state("controller.design"), "none");
}

TEST_F(DUT_DISCOVERY, SetupJtagReportsAFailedPowerCycle) {
    // Moves the supply away from the lab's address so the power cycle in the set-up fails.
    site_setting_override("power_supply_address", "127.0.0.1:1");
    BYTE order[4] = {1, 0, 0, 0};
    EXPECT_FALSE(m_engine->setup_jtag(order));
    // Restored right after the call, so later tests see the lab's supply whatever the expectations
    // below report.
    site_setting_override("power_supply_address", engine_lab().supply_address());
    // The power control's own fault comes first: it names the cause for the front end.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  "Power control failed -- the power-control script powercntl.pl exited with status 1",
                  "Kestrel Hub failed JTAG Chain Setup -- fail to powercycle the system"}));
}

TEST_F(DUT_DISCOVERY, LoadsTheInstallationsKestrelImage) {
    // The image comes from the build's data folder, not the lab's. When the build has not produced
    // it, the test is skipped rather than failed.
    const std::string image = std::string(KHBENCH_DATA_DIR) + "/pgm_db/kestrel_hub_simple_default_image.sof";
    if (!std::ifstream(image).good()) {
        GTEST_SKIP() << "the build has not made " << image;
    }
    site_setting_override("data_dir", KHBENCH_DATA_DIR);
    m_probe->new_kestrel(true);
    const bool loaded = m_probe->configure_image();
    // data_dir is restored before the ASSERT. An ASSERT failure returns from the test at once and
    // would otherwise leave the override in place.
    site_setting_override("data_dir", engine_lab().data_dir());
    ASSERT_TRUE(loaded) << ::testing::PrintToString(texts()) << state("controller.load_error");
    EXPECT_EQ(state("controller.design"), "kestrel_default");
    EXPECT_TRUE(m_probe->startup(false, true));
    // Releases the node that startup opened, so TearDown finds nothing held.
    m_probe->release();
}

TEST_F(DUT_DISCOVERY, RejectedImagesAreReported) {
    const std::string folder = engine_lab().folder() + "/broken";
    const std::string image = folder + "/pgm_db/kestrel_hub_simple_default_image.sof";
    struct CASE {
        const char* content;
        std::string message;
        bool rejected_by_device; // false: the programmer refused it before loading
    };
    // The three files cover three refusals. An unknown design is loaded and refused by the device,
    // a mismatched IDCODE is refused by the programmer before loading, and an empty file cannot be
    // read.
    const CASE cases[] = {
        {"KHSIM-IMAGE 1\ndesign no_such_design\nend\n",
         "Programmer engine failed to program the device -- the device did not accept " + image, true},
        {"KHSIM-IMAGE 1\nidcode 0x12345678\ndesign kestrel_default\nend\n",
         "Programmer engine failed to program the device -- the device's IDCODE 0x0310D6B5 differs from the "
         "file's 0x12345678",
         false},
        {"", "Programmer engine failed to program the device -- can't read programming file " + image, false},
    };
    std::filesystem::create_directories(folder + "/pgm_db");
    site_setting_override("data_dir", folder);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.content);
        // Resetting the bench clears the previous case's load_failed flag and loaded design before
        // the next file is written.
        bench("reset");
        std::ofstream(image) << c.content;
        // The previous capture is destroyed before the new one is made, so each case's texts start
        // from an empty capture.
        m_capture.reset();
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        bool is_dut_values[4] = {};
        DWORD id_values[4] = {};
        bool* is_dut = is_dut_values;
        DWORD* id = id_values;
        EXPECT_FALSE(m_engine->read_dut_id(&is_dut, &id));
        // The programmer's reason, then the bench fault that ends a test on the bench's account.
        EXPECT_EQ(texts(),
                  (std::vector<std::string>{c.message, "Kestrel image " + image +
                                                           " could not be loaded into the controller FPGA"}));
        // Only the device-refused case reaches the controller, so only that case sets load_failed.
        if (c.rejected_by_device) {
            EXPECT_EQ(state("controller.load_failed"), "1");
        }
        EXPECT_EQ(state("controller.design"), "none");
    }
    // Restored after the loop: EXPECT failures do not leave the loop early, so this line always
    // runs.
    site_setting_override("data_dir", engine_lab().data_dir());
}

// Chain of three DUTs (slots 0, 1, 2 at positions 1, 2, 3) for the scan layout cases.
class DUT_CHAIN : public ENGINE_TEST {
protected:
    // Opens the kestrel side, then puts slots 0, 1 and 2 at positions 1, 2 and 3. It tells the
    // probe the chain holds three DUTs and finally opens the DUT side, so every scan case starts
    // from that chain.
    void SetUp() override {
        ENGINE_TEST::SetUp();
        open_kestrel();
        BYTE order[4] = {1, 2, 3, 0};
        ASSERT_TRUE(m_probe->set_active(order));
        ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_POWER, 48, 0, true));
        m_probe->dut_count(3);
        ASSERT_TRUE(m_probe->startup(true, false));
    }
    void TearDown() override {
        // The probe's hold is released before the base fixture destroys the probe and the engine.
        m_probe->release();
        ENGINE_TEST::TearDown();
    }
};

// Instruction 6 goes to DUT index 1, and the other two DUTs get all ones. The bench state below
// shows 0x006 for slot 1 and 0x3FF elsewhere.
TEST_F(DUT_CHAIN, InstructionScanReachesOnlyTheActiveDut) {
    // 30 bits: DUT 2 (nearest TDO) gets bits 0..9, DUT 1 bits 10..19, DUT 0 bits 20..29.
    ASSERT_TRUE(m_probe->instruction(true, 6, 1));
    BYTE id[4] = {};
    ASSERT_TRUE(m_probe->read_dr(true, 32, id, 1)); // a capture: everything before it has been carried out
    // The four captured bytes are put together least significant byte first, and the result must
    // equal slot 1's IDCODE.
    EXPECT_EQ(id[0] | id[1] << 8 | id[2] << 16 | static_cast<DWORD>(id[3]) << 24, k_slot1_id);
    auto bench_state = engine_lab().state();
    EXPECT_EQ(bench_state["slot.0.instruction"], "0x3FF");
    EXPECT_EQ(bench_state["slot.1.instruction"], "0x006");
    EXPECT_EQ(bench_state["slot.2.instruction"], "0x3FF");
}

TEST_F(DUT_CHAIN, CaptureOfTheFirstDutSkipsTwoBypassBits) {
    ASSERT_TRUE(m_probe->instruction(true, 6, 0));
    QWORD value = 0;
    // 34 captured bits: the bypass bits of DUTs 2 and 1, then DUT 0's 32 bits.
    ASSERT_TRUE(m_probe->write_read_dr(true, 0, 32, 0, &value, 0));
    EXPECT_EQ(value, k_slot0_id);
    // DUT 2 sits nearest TDO, so its 32 bits are captured first and no bypass bit is skipped
    // before them.
    ASSERT_TRUE(m_probe->instruction(true, 6, 2));
    ASSERT_TRUE(m_probe->write_read_dr(true, 0, 32, 0, &value, 2));
    EXPECT_EQ(value, k_slot2_id);
}

TEST_F(DUT_CHAIN, ChainScanListsTheThreeDuts) {
    // The DUT side is unlocked before the raw chain scan is made through the probe.
    m_probe->unlock(true);
    DWORD count = 0;
    TPC_ERROR error = 0;
    // scan returns an array allocated with new[], and unique_ptr<TPC_DEVICE[]> frees it with
    // delete[]. On failure, count stays below 3 and the error code is printed.
    std::unique_ptr<TPC_DEVICE[]> devices(m_probe->scan(true, &count, error));
    ASSERT_EQ(count, 3u) << "error " << error;
    // Entries come in position order, which on this chain is also slot order.
    EXPECT_EQ(devices[0].idcode, k_slot0_id);
    EXPECT_EQ(devices[2].idcode, k_slot2_id);
    EXPECT_EQ(devices[1].idcode, k_slot1_id);
}

TEST_F(DUT_CHAIN, ReconfigureWaitsForNstatus) {
    // NSTATUS reads low twice after the pulse, which is well inside the limit, so the success text
    // is posted.
    bench("nstatus_low_reads 2");
    // The counters checked below are slot 1's, so this select value sends the pulse to slot 1 on
    // this bench.
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_DUT_SELECT, 8, 0x02, false));
    EXPECT_TRUE(m_probe->reconfigure());
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "Successfully reconfigure DUT -- detected NSTATUS as low after NCONFIG "
                           "goes low"});
    // The bench counts exactly one NCONFIG pulse on slot 1.
    EXPECT_EQ(state("slot.1.nconfig_pulses"), "1");
}

// After the pulse NSTATUS is read up to 20 times: already high at the first read is suspicious (a
// warning) but a success; high at read 19 still passes, at read 20 it is too late. The first read
// decides which of the two texts is posted.
TEST_F(DUT_CHAIN, ReconfigureReadsNstatusUpToTwentyTimes) {
    const std::string warning =
        "Suspicious DUT reconfiguration -- detected NSTATUS as high even NCONFIG is low";
    const std::string success =
        "Successfully reconfigure DUT -- detected NSTATUS as low after NCONFIG goes low";
    struct CASE {
        // With 18 low reads, reads 1 to 18 see low and read 19 sees high, so the call passes after
        // 19 reads. With 19 low reads, the high reading at read 20 is past the limit, so the call
        // returns false. The first read was still low, so the text is still the INFO success text.
        unsigned low_reads; // status reads NSTATUS stays low after the pulse
        bool result;
        const std::string& text;
        MSG_SEVERITY severity;
        long reads; // after the pulse
    };
    const CASE cases[] = {
        {0, true, warning, MSG_SEVERITY::WARNING, 1},
        {18, true, success, MSG_SEVERITY::INFO, 19},
        {19, false, success, MSG_SEVERITY::INFO, 20},
    };
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_DUT_SELECT, 8, 0x02, false));
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.low_reads);
        // The bench's status-read counter keeps counting across cases, so each case measures the
        // difference from before.
        bench("nstatus_low_reads " + std::to_string(c.low_reads));
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        const long before = std::stol(state("slot.1.status_reads"));
        EXPECT_EQ(m_probe->reconfigure(), c.result);
        // For the 18 case the counter rises by 20: one access check plus 19 reads after the pulse.
        EXPECT_EQ(std::stol(state("slot.1.status_reads")) - before, 1 + c.reads) << "one access check first";
        // Every call posts exactly one message, whatever its result.
        ASSERT_EQ(m_capture->posted().size(), 1u) << ::testing::PrintToString(texts());
        EXPECT_EQ(m_capture->posted()[0].text, c.text);
        EXPECT_EQ(m_capture->posted()[0].severity, c.severity);
    }
}

TEST_F(DUT_CHAIN, ReconfigureFailsWhenNstatusNeverRises) {
    // NSTATUS never rises on slot 1, so every read up to the limit sees low and the call fails.
    bench("fault nstatus_stuck 1");
    ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_DUT_SELECT, 8, 0x02, false));
    EXPECT_FALSE(m_probe->reconfigure());
}

} // namespace
