// User-mode verification against the simulated bench. DUTs are configured through the engine's
// passive flow (Passive Serial, from the reference designs converted once per program by the suite's
// orvant_cpf) and stay in user mode with their supplies on, so that the stand-alone user test reads
// what their test designs answer. Then the check sequence run after every configuration: its checkout
// failure texts with and without keep-going (the DUT model's `usermode_wrong` fault breaks one
// answer), the CONDONE poll limits (`condone_low_reads` holds CONDONE low for a counted number of
// status reads) and a passive configuration that goes on after the reconfiguration warning.
#include "engine_test.h"
#include "run_process.h"

#include <fstream>
#include <iterator>
#include <map>

namespace {

constexpr DWORD k_velmor = 0, k_quenda = 1, k_tamrin = 2; // DUT rows, in slots 0, 1 and 2
constexpr DWORD k_ps_msel = 0x11, k_jtag_msel = 0x00;

const std::string k_const0 = "Successfully detect usermode string or JTAG ID - CONST-0";
const std::string k_osc = "Successfully detect usermode string or JTAG ID - OSC";
const std::string k_quenda_id = "Successfully detect usermode string or JTAG ID - 0x02B126B5";
const std::string k_const_fail = "Configuration checkout fail - Basic CONST checking fail";
const std::string k_osc_fail = "Configuration checkout fail - Internal Oscillator atom checking fail";
const std::string k_jtag_fail = "Configuration checkout fail - JTAG atom checking fail";

// The reference design of a DUT row as an RBF, converted into the lab's work folder once per program.
const std::vector<BYTE>& reference_rbf(DWORD dut, bool compressed) {
    static std::map<std::pair<DWORD, bool>, std::vector<BYTE>> converted;
    std::vector<BYTE>& bytes = converted[{dut, compressed}];
    if (!bytes.empty()) {
        return bytes;
    }
    const std::string data = std::string(KHBENCH_DATA_DIR) + "/pgm_db/";
    const std::string name = "dut_" + PGMD_KH_DUT_LIST[dut].name + (compressed ? "_cmp" : "");
    const std::string rbf = engine_lab().work() + "/" + name + ".rbf";
    std::vector<std::string> argv = {khlab::suite_bin_dir() + "/orvant_cpf"};
    if (compressed) {
        argv.push_back("--option=" + data + "cmp_option.txt");
    }
    argv.insert(argv.end(), {"-c", data + name + ".sof", rbf});
    if (run_process(argv).status == 0) {
        std::ifstream file(rbf, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return bytes;
}

class USERMODE : public ENGINE_TEST {
protected:
    // Configures the DUT of row `dut` in `slot` through the engine's passive flow (Passive Serial): a
    // good configuration leaves it in user mode, powered, with the kestrel's image loaded.
    bool configure(DWORD dut, DWORD slot, bool compressed, std::vector<std::string>* results = nullptr) {
        const std::vector<BYTE>& rbf = reference_rbf(dut, compressed);
        const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
        return !rbf.empty() &&
               m_engine->passive_configure_dut(dut, slot, 1, 1, k_ps_msel, k_jtag_msel, info.preload,
                                               info.jtag_id, static_cast<DWORD>(rbf.size()), rbf.data(),
                                               compressed, true, false, nullptr, "", results);
    }
    // Opens the kestrel side (node searched, image as it is) with `slot` selected, as a flow has it
    // when its checks start.
    void select(DWORD slot) {
        m_probe->new_kestrel(true);
        ASSERT_TRUE(m_probe->startup(false, true)) << ::testing::PrintToString(texts());
        ASSERT_TRUE(m_probe->write(PGMD_KESTREL_IP_DUT_SELECT, 8, 1u << slot, false));
    }
    long status_reads(DWORD slot) {
        return std::stol(state("slot." + std::to_string(slot) + ".status_reads"));
    }
    void fresh_capture() { m_capture = std::make_unique<MESSAGE_CAPTURE>(); }
};

// Each slot's own test design answers: a slot-selection fault reads the other DUT's CONST string or
// JTAG ID, and a DUT that never configured reads zeros.
TEST_F(USERMODE, UserTestLinesReadTheSelectedSlotsTestDesign) {
    ASSERT_TRUE(configure(k_quenda, 1, false)) << ::testing::PrintToString(texts());
    ASSERT_TRUE(configure(k_tamrin, 2, true)) << ::testing::PrintToString(texts());
    fresh_capture();
    struct CASE {
        DWORD slot, selector;
        const char* line;
    };
    const CASE cases[] = {
        {1, 0, "Slot 1 User Test: Read String :: CONST-0\n"},
        {2, 0, "Slot 2 User Test: Read String :: CONST-1\n"},
        {1, 1, "Slot 1 User Test: Read String :: OSC\n"},
        {1, 2, "Slot 1 User Test: JTAG ID :: 0x02B126B5\n"},
        {2, 2, "Slot 2 User Test: JTAG ID :: 0x02C076B5\n"},
        {0, 2, "Slot 0 User Test: JTAG ID :: 0x00000000\n"}, // powered, never configured
        {1, 9, "\n"},
        {2, 3, "Slot 2 User Test: Remote Update\n"}, // selecting 3 starts the design's remote update
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(m_engine->usermode_test(c.slot, c.selector), c.line);
    }
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
    EXPECT_EQ(state("slot.2.remote_updates"), "1");
    EXPECT_EQ(state("slot.1.remote_updates"), "0");
    EXPECT_FALSE(m_probe->kestrel_locked());
}

// The check sequence after a configuration: each failed check is reported with its own text; without
// keep-going the first failure ends the sequence, with keep-going the next checks still run and the JTAG
// atom's check decides. Mode 0 is the active flow's check (keep-going, and a flash of one page: no
// remote update).
TEST_F(USERMODE, CheckoutFailuresWithAndWithoutKeepGoing) {
    ASSERT_TRUE(configure(k_quenda, 1, false)) << ::testing::PrintToString(texts());
    const std::string skip_ru = "Skip RU because current flash is not big enough to house two pages of data";
    struct CASE {
        const char* fault;
        BYTE mode;
        bool keep_going;
        bool result;
        std::vector<std::string> texts;
    };
    const CASE cases[] = {
        {"", 2, false, true, {k_const0, k_osc, k_quenda_id}},
        {"fault usermode_wrong 1 0", 2, false, false, {k_const_fail}},
        {"fault usermode_wrong 1 0", 2, true, true, {k_const_fail, k_osc, k_quenda_id}},
        {"fault usermode_wrong 1 1", 2, false, false, {k_const0, k_osc_fail}},
        {"fault usermode_wrong 1 1", 2, true, true, {k_const0, k_osc_fail, k_quenda_id}},
        {"fault usermode_wrong 1 2", 2, false, false, {k_const0, k_osc, k_jtag_fail}},
        {"fault usermode_wrong 1 2", 2, true, false, {k_const0, k_osc, k_jtag_fail}},
        {"fault usermode_wrong 1 1", 0, true, true, {k_const0, k_osc_fail, k_quenda_id, skip_ru}},
        {"fault usermode_wrong 1 2", 0, true, false, {k_const0, k_osc, k_jtag_fail}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.keep_going ? ", keep going" : "") + ", mode " +
                     std::to_string(c.mode));
        bench("clear all");
        if (*c.fault) {
            bench(c.fault);
        }
        fresh_capture();
        select(1);
        std::vector<std::string> results;
        EXPECT_EQ(m_probe->check_usermode(0, 0x02B126B5, c.mode, false, c.keep_going, false, "Hub (Passive)",
                                          &results),
                  c.result);
        m_probe->release();
        EXPECT_EQ(results, c.texts);
        EXPECT_EQ(texts(), c.texts) << "each text is also posted";
    }

    // The passive flow checks without keep-going: a failed oscillator check ends it.
    bench("clear all");
    bench("fault usermode_wrong 1 1");
    std::vector<std::string> results;
    EXPECT_FALSE(configure(k_quenda, 1, false, &results));
    EXPECT_EQ(results,
              (std::vector<std::string>{"Passive configuration of QV5GXA5N1F35C2 info: slot 2, width 1, "
                                        "ratio 1, msel 17, preload 0xFFFAFFFF",
                                        k_const0, k_osc_fail}));
}

// kestrel_check_condone(N) reads the status at most N times (10 when N is 0, then without pausing);
// completion on read N - 1 passes, on read N it fails. A waiting check (N given) ends at the first read
// that finds NSTATUS low; the check of the passive flow (N 0) reads on.
TEST_F(USERMODE, CondoneIsPolledUpToTheLimitAndTheLastReadDoesNotCount) {
    ASSERT_TRUE(configure(k_quenda, 1, false)) << ::testing::PrintToString(texts());
    site_setting_override("condone_poll_ms", "1");
    struct CASE {
        DWORD limit;
        unsigned low_reads; // status reads that see CONDONE low before it reads high
        bool result;
        long reads;
    };
    const CASE cases[] = {
        {0, 0, true, 1},  {0, 8, true, 9},   {0, 9, false, 10},  {0, 50, false, 10},  {5, 3, true, 4},
        {5, 4, false, 5}, {5, 50, false, 5}, {30, 28, true, 29}, {30, 29, false, 30}, {1, 0, false, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", CONDONE low for " + std::to_string(c.low_reads));
        bench("clear all");
        if (c.low_reads > 0) {
            bench("fault condone_low_reads 1 " + std::to_string(c.low_reads));
        }
        select(1);
        const long before = status_reads(1);
        EXPECT_EQ(m_probe->check_condone(c.limit), c.result);
        m_probe->release();
        EXPECT_EQ(status_reads(1) - before, c.reads);
    }

    // A DUT whose NSTATUS stays low after an NCONFIG pulse.
    bench("clear all");
    bench("fault nstatus_stuck 1");
    select(1);
    EXPECT_FALSE(m_probe->reconfigure());
    for (const auto& [limit, reads] : {std::pair<DWORD, long>{5, 1}, {30, 1}, {0, 10}}) {
        const long before = status_reads(1);
        EXPECT_FALSE(m_probe->check_condone(limit)) << "limit " << limit;
        EXPECT_EQ(status_reads(1) - before, reads) << "limit " << limit;
    }
    m_probe->release();
    site_setting_override("condone_poll_ms", "");
}

// NSTATUS that is already high at the first read after the NCONFIG pulse is suspicious but not a
// failure: the passive flow warns and configures.
TEST_F(USERMODE, PassiveConfigurationGoesOnAfterTheReconfigurationWarning) {
    bench("nstatus_low_reads 0");
    std::vector<std::string> results;
    EXPECT_TRUE(configure(k_velmor, 0, false, &results)) << ::testing::PrintToString(results);
    const std::string warning =
        "Suspicious DUT reconfiguration -- detected NSTATUS as high even NCONFIG is low";
    // The warning is posted; the flow's result list holds what the flow itself reports.
    EXPECT_EQ(results, (std::vector<std::string>{
                           "Passive configuration of VV5GXB7N2F40C2 info: slot 1, width 1, ratio 1, msel 17, "
                           "preload 0xFFFFFFFF",
                           k_const0, k_osc, "Successfully detect usermode string or JTAG ID - 0x02A156B5"}));
    bool warned = false;
    for (const auto& p : m_capture->posted()) {
        warned = warned || (p.text == warning && p.severity == MSG_SEVERITY::WARNING);
    }
    EXPECT_TRUE(warned) << "posted as a warning";
    EXPECT_EQ(state("slot.0.config"), "usermode");
}

} // namespace
