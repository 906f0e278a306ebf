// The engine's pure logic: scan layout of multi-DUT chains, scan records and their
// invariants, bit helpers, the TAP transition table, JTAG client error messages and
// the supply's rail report check. Nothing here touches a JTAG server.
#include "pgmd_kh_engine.h"
#include "test_support.h"

#include <gtest/gtest.h>

// Forwards each call unchanged to the engine member of the same role, so tests can drive the
// engine's internal steps one at a time; it keeps a reference, so the engine must outlive the
// probe.
struct PGMD_KH_ENGINE_PROBE {
    explicit PGMD_KH_ENGINE_PROBE(PGMD_KH_ENGINE& engine) : e(engine) {}
    void new_kestrel(bool create) { e.mem_new_kestrel(create); }
    void dut_count(DWORD count) { e.set_dut_count(count); }
    PGMD_KH_MANAGER_DATA& dut(DWORD i) { return e.m_dut_data[i]; }
    PGMD_KH_MANAGER_DATA& kestrel() { return *e.m_kestrel_data; }
    void initial(bool dut, DWORD w, DWORD r, QWORD value, DWORD active) {
        e.initial_manager_data(dut, w, r, value, active);
    }
    void reset(bool dut, DWORD active) { e.reset_manager_data(dut, active); }
    bool scan(bool dut) { return e.read_write_manager_data(dut, false); }
    void check_kestrel() { e.check_null_kestrel_data(); }
    void check_dut() { e.check_null_dut_data(); }
    void transition(BYTE* tms, DWORD& count, PGMD_TPC_STATE from, PGMD_TPC_STATE to) {
        e.calculate_transition_param(tms, count, from, to);
    }
    QWORD qword(const BYTE* data, DWORD offset, DWORD size) {
        return e.extract_qword_from_byte_array(data, offset, size);
    }
    DWORD dword(const BYTE* data, DWORD offset, DWORD size) {
        return e.extract_dword_from_byte_array(data, offset, size);
    }
    DWORD from_qword(QWORD value, DWORD offset, DWORD size) {
        return e.extract_dword_from_qword(value, offset, size);
    }
    void manipulate(unsigned count, BYTE* des, const BYTE* src, unsigned des_offset, unsigned src_offset) {
        // manipulate_array takes a pointer to the destination pointer, so the probe passes the
        // address of its own copy of des.
        e.manipulate_array(count, &des, src, des_offset, src_offset);
    }
    void decode(TPC_ERROR code) { e.decode_error(code); }
    // Loads instruction 6 with PGMD_NONE as the active DUT, which the engine rejects with an
    // internal error.
    bool load_instruction_without_active() { return e.load_jtag_instruction(true, 6, PGMD_NONE); }
    // lines is taken by value so that its data() stays valid for the whole call, and the count is
    // passed alongside it.
    bool confirm(bool expect_off, std::vector<std::string> lines) {
        return e.double_confirm_powercntl_bench(expect_off, lines.data(), static_cast<DWORD>(lines.size()));
    }

    PGMD_KH_ENGINE& e; // engine under test
};

namespace {

// Fields are laid out from TDO backwards: the last DUT sits at bit 0 and each earlier DUT follows
// at the running offset, so with three 10-bit fields DUT d starts at (2 − d) × 10, and the total
// is the sum, 30.
TEST(ScanLayout, InstructionScanOfThreeDutsPutsTheLastDutFirst) {
    DWORD total = 0;
    const auto fields = pgmd_kh_scan_layout({10, 10, 10}, total);
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(fields[2].offset, 0u);  // DUT 2, nearest TDO: bits 0..9
    EXPECT_EQ(fields[1].offset, 10u); // DUT 1: bits 10..19
    EXPECT_EQ(fields[0].offset, 20u); // DUT 0: bits 20..29
}

// A length of 0 marks a DUT in bypass, which still takes one bit: {32, 0, 0} puts DUT 2 at bit 0,
// DUT 1 at bit 1 and DUT 0 at bits 2 to 33, total 32 + 1 + 1 = 34.
TEST(ScanLayout, CaptureOfDutZeroBehindTwoBypassBits) {
    DWORD total = 0;
    const auto fields = pgmd_kh_scan_layout({32, 0, 0}, total);
    EXPECT_EQ(total, 34u);
    EXPECT_EQ(fields[2].offset, 0u);
    EXPECT_EQ(fields[2].length, 1u);
    EXPECT_EQ(fields[1].offset, 1u);
    EXPECT_EQ(fields[0].offset, 2u);
    EXPECT_EQ(fields[0].length, 32u);
}

// Each test gets a fresh engine; m_engine is declared before m_probe so it is built before the
// probe that refers to it.
class SCAN_RECORDS : public ::testing::Test {
protected:
    PGMD_KH_ENGINE m_engine;
    PGMD_KH_ENGINE_PROBE m_probe{m_engine};
};

// 0x3C5 over 10 bits is stored by byte from the low end: 0xC5 in byte 0 and the top two bits,
// 0x03, in byte 1; a read count of 0 leaves no read buffer.
TEST_F(SCAN_RECORDS, WriteValueFillsTheLowBits) {
    m_probe.new_kestrel(true);
    m_probe.initial(false, 10, 0, 0x3C5, PGMD_NONE);
    EXPECT_EQ(m_probe.kestrel().write_count, 10u);
    EXPECT_EQ(m_probe.kestrel().write_data[0], 0xC5);
    EXPECT_EQ(m_probe.kestrel().write_data[1], 0x03);
    EXPECT_EQ(m_probe.kestrel().read_data, nullptr);
    // Reset brings write_count back to 0, which check_kestrel requires.
    m_probe.reset(false, PGMD_NONE);
    m_probe.check_kestrel();
}

// A reset with PGMD_NONE clears the scan counts of every DUT record, and check_dut passes, while
// node_address and ir_length stay as set.
TEST_F(SCAN_RECORDS, ResetOfEveryDutKeepsTheNodeFields) {
    m_probe.dut_count(3);
    for (DWORD i = 0; i < 3; ++i) {
        m_probe.dut(i).node_address = i + 1;
        m_probe.dut(i).ir_length = 12;
        m_probe.initial(true, 4, 4, 0, i);
    }
    m_probe.reset(true, PGMD_NONE);
    m_probe.check_dut();
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(m_probe.dut(i).node_address, i + 1);
        EXPECT_EQ(m_probe.dut(i).ir_length, 12u);
    }
    // Shrinking to 0 first discards the records, so both records after growing to 2 are new ones.
    m_probe.dut_count(0);
    m_probe.dut_count(2);
    EXPECT_EQ(m_probe.dut(1).node_address, 0u) << "new records start empty";
}

// Each broken precondition throws an internal error whose condition text is checked; the steps
// build on each other, so their order matters.
TEST_F(SCAN_RECORDS, BrokenAssumptionsAreInternalErrors) {
    EXPECT_EQ(internal_error_of([&] { m_probe.check_kestrel(); }), "m_kestrel_data != NULL");
    EXPECT_EQ(internal_error_of([&] { m_probe.check_dut(); }), "m_dut_count > 0");
    m_probe.new_kestrel(true);
    // 65 bits is more than a single write may hold (64 at most).
    EXPECT_EQ(internal_error_of([&] { m_probe.initial(false, 65, 0, 1, PGMD_NONE); }),
              "write_count >= 0 && write_count <= 64");
    EXPECT_EQ(internal_error_of([&] { m_probe.scan(false); }), "Invalid manager data");
    m_probe.initial(false, 8, 16, 0, PGMD_NONE);
    EXPECT_EQ(internal_error_of([&] { m_probe.check_kestrel(); }), "m_kestrel_data->write_count == 0");
    // A write of 8 bits against a read of 16 is refused, because the two counts must be equal to
    // scan.
    EXPECT_EQ(internal_error_of([&] { m_probe.scan(false); }),
              "m_kestrel_data->write_count == m_kestrel_data->read_count");
    m_probe.dut_count(2);
    // Active DUT 1 gets a 32-bit read and no write, leaving a nonzero read_count that check_dut
    // rejects.
    m_probe.initial(true, 0, 32, 0, 1);
    EXPECT_EQ(internal_error_of([&] { m_probe.check_dut(); }), "m_dut_data[i].read_count == 0");
    // The active index must be below the DUT count: 2 is out of range with two records.
    EXPECT_EQ(internal_error_of([&] { m_probe.initial(true, 0, 1, 0, 2); }), "active < m_dut_count");
    EXPECT_EQ(internal_error_of([&] { m_probe.load_instruction_without_active(); }),
              "Kestrel Hub currently does not support multiple active dut");
}

// Bits are counted from bit 0 of byte 0 upward, bytes from the low end: the data reads as
// 0x813CA5, so the 8 bits from bit 4 are 0xCA, and bits 36 to 39 of 0xF0F0F0F0F0 are 0xF.
TEST_F(SCAN_RECORDS, BitHelpers) {
    const BYTE data[3] = {0xA5, 0x3C, 0x81};
    EXPECT_EQ(m_probe.dword(data, 4, 8), 0xCAu);
    EXPECT_EQ(m_probe.qword(data, 0, 24), 0x813CA5u);
    EXPECT_EQ(m_probe.from_qword(0xF0F0F0F0F0ULL, 36, 4), 0xFu);
    // Copies 8 bits from source bit 0 to destination bit 4 by OR-ing: 0xA5 moved up four bits is
    // 0xA50, so byte 0 becomes 0x01 | 0x50 = 0x51 and byte 1 becomes 0x0A.
    BYTE out[2] = {0x01, 0x00};
    m_probe.manipulate(8, out, data, 4, 0);
    EXPECT_EQ(out[0], 0x51) << "bits already set stay set";
    EXPECT_EQ(out[1], 0x0A);
    // extract_dword takes 1 to 32 bits and extract_qword 1 to 64; 33 and 0 are internal errors.
    EXPECT_EQ(internal_error_of([&] { m_probe.dword(data, 0, 33); }), "size > 0 && size <= 32");
    EXPECT_EQ(internal_error_of([&] { m_probe.qword(data, 0, 0); }), "size > 0 && size <= 64");
}

// The TMS bits are clocked from bit 0 up: RTI to SDR is 1, 0, 0, giving 0x01 over 3 clocks, and
// RST to SDR is 0, 1, 0, 0, giving 0x02 over 4; any state to RST is five 1s; UDR to itself takes
// no clocks.
TEST_F(SCAN_RECORDS, TransitionTable) {
    struct CASE {
        PGMD_TPC_STATE from;
        PGMD_TPC_STATE to;
        BYTE tms;
        DWORD cycles;
    };
    const CASE cases[] = {
        {PGMD_TPC_RST, PGMD_TPC_SDR, 0x02, 4},  {PGMD_TPC_RTI, PGMD_TPC_SDR, 0x01, 3},
        {PGMD_TPC_E1DR, PGMD_TPC_SDR, 0x02, 3}, {PGMD_TPC_SDR, PGMD_TPC_RTI, 0x03, 3},
        {PGMD_TPC_E1DR, PGMD_TPC_RTI, 0x01, 2}, {PGMD_TPC_SIR, PGMD_TPC_RST, 0xFF, 5},
        {PGMD_TPC_RST, PGMD_TPC_RST, 0xFF, 5},  {PGMD_TPC_PDR, PGMD_TPC_PDR, 0x00, 1},
        {PGMD_TPC_UDR, PGMD_TPC_UDR, 0x00, 0},  {PGMD_TPC_RTI, PGMD_TPC_SIR, 0x03, 4},
    };
    for (const CASE& c : cases) {
        // Starting values the engine never returns, so a case that leaves them untouched fails.
        BYTE tms = 0xAA;
        DWORD cycles = 99;
        m_probe.transition(&tms, cycles, c.from, c.to);
        EXPECT_EQ(tms, c.tms) << c.from << " -> " << c.to;
        EXPECT_EQ(cycles, c.cycles) << c.from << " -> " << c.to;
    }
}

// The catalogue's message first; where it names no cause, a bench report with the error
// number, its meaning and the client's account (the address tried, a stuck TDO) follows.
TEST_F(SCAN_RECORDS, JtagClientErrorMessages) {
    struct CASE {
        TPC_ERROR code;
        const char* text; // "" posts nothing
        MSG_SEVERITY severity;
        const char* report; // start of the bench report that follows ("" = none)
    };
    // Codes 0 and 80 post nothing, 36 and 88 share one text, 82 is the only info, and only 81, 87
    // and 84 add a bench report.
    const CASE cases[] = {
        {0, "", MSG_SEVERITY::ERROR, ""},
        {80, "", MSG_SEVERITY::ERROR, ""},
        {2, "Device not responding", MSG_SEVERITY::ERROR, ""},
        {36, "Device chain in use", MSG_SEVERITY::ERROR, ""},
        {88, "Device chain in use", MSG_SEVERITY::ERROR, ""},
        {81, "Can't find JTAG Server", MSG_SEVERITY::ERROR,
         "Kestrel Hub Test -- JTAG client error 81 (no JTAG server at the configured address)"},
        {82, "JTAG Server not running", MSG_SEVERITY::INFO, ""},
        {87, "Can't access JTAG chain", MSG_SEVERITY::ERROR,
         "Kestrel Hub Test -- JTAG client error 87 (the chain is broken or its length does not match)"},
        {84, "Unexpected error in JTAG server -- error code 84", MSG_SEVERITY::ERROR,
         "Kestrel Hub Test -- JTAG client error 84 (the JTAG server speaks another protocol version or sent "
         "garbage)"},
    };
    for (const CASE& c : cases) {
        // A fresh capture per case, so posted() holds only that code's messages.
        MESSAGE_CAPTURE capture;
        m_probe.decode(c.code);
        if (*c.text == '\0') {
            EXPECT_TRUE(capture.posted().empty()) << c.code;
            continue;
        }
        // ASSERT stops the case before posted()[1] is read when the report is missing.
        ASSERT_EQ(capture.posted().size(), *c.report ? 2u : 1u) << c.code;
        EXPECT_EQ(capture.posted()[0].text, c.text);
        EXPECT_EQ(capture.posted()[0].severity, c.severity);
        if (*c.report) {
            // rfind at position 0 checks that the report starts with the expected text and leaves
            // the rest of the client's account free.
            EXPECT_EQ(capture.posted()[1].text.rfind(c.report, 0), 0u) << capture.posted()[1].text;
        }
    }
}

// The check passes only when the rail lines all report the expected state, OFF for expect_off and
// ON otherwise; one rail reporting OFF among ON rails fails.
TEST_F(SCAN_RECORDS, RailReportCheck) {
    std::vector<std::string> off;
    std::vector<std::string> on;
    for (int rail = 1; rail <= 7; ++rail) {
        off.push_back("Rail: " + std::to_string(rail) + " 1.8V OFF");
        on.push_back("Rail: " + std::to_string(rail) + " 1.8V ON");
    }
    EXPECT_TRUE(m_probe.confirm(true, off));
    EXPECT_FALSE(m_probe.confirm(false, off));
    EXPECT_TRUE(m_probe.confirm(false, on));
    std::vector<std::string> mixed = on;
    mixed[4] = "Rail: 5 1.2V OFF";
    EXPECT_FALSE(m_probe.confirm(false, mixed));
    // Lines that are not rail reports, such as the command name and "junk", are skipped, so this
    // set still passes.
    std::vector<std::string> noisy = {"powercntl", "Rail: 1 1.8V OFF", "junk"};
    noisy.insert(noisy.end(), off.begin() + 1, off.end());
    EXPECT_TRUE(m_probe.confirm(true, noisy));
    // Five rails, or no lines at all, fail even though every line given reports OFF.
    EXPECT_FALSE(m_probe.confirm(true, std::vector<std::string>(off.begin(), off.begin() + 5)));
    EXPECT_FALSE(m_probe.confirm(true, {}));
}

} // namespace
