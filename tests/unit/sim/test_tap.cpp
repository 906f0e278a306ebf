// TAP state machine, instruction and data registers, and the bulk Shift-DR path, driven by raw vectors.
#include "bench.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <random>

using namespace khsim;
using namespace khsim_test;

namespace {

struct walk_case {
    tap_state from;
    std::vector<bool> tms;
    tap_state to;
};

TEST(SimTap, TransitionsFollowTheStandard) {
    const walk_case cases[] = {
        {tap_state::RST, {false, true, false, false}, tap_state::SDR},
        {tap_state::RTI, {true, false, false}, tap_state::SDR},
        {tap_state::E1DR, {false, true, false}, tap_state::SDR},
        {tap_state::SDR, {true, true, false}, tap_state::RTI},
        {tap_state::E1DR, {true, false}, tap_state::RTI},
        {tap_state::RTI, {true, true, false, false}, tap_state::SIR},
        {tap_state::SIR, {true, false, true, false, true, true}, tap_state::UIR},
        {tap_state::UIR, {true, false}, tap_state::CDR},
        {tap_state::SDR, {true, true, true, true, true}, tap_state::RST},
    };
    for (const auto& c : cases) {
        tap_state s = c.from;
        for (bool tms : c.tms) {
            s = next_tap_state(s, tms);
        }
        EXPECT_EQ(s, c.to) << tap_state_name(c.from) << " -> " << tap_state_name(c.to);
    }
}

class SimTapBench : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
    }
    bench b;
};

TEST_F(SimTapBench, ControllerIrCaptureAndIdcodeAfterReset) {
    hub_driver hub(local_cable(b.hub_cable()));
    hub.reset();
    EXPECT_EQ(hub.ir_capture() & 0x3, 0x1U);
    // After Test-Logic-Reset a DR scan reads IDCODE without loading an instruction.
    scan_builder s;
    s.reset();
    const auto k = s.dr_bits(bit_vector(32));
    s.run(b.hub_cable());
    EXPECT_EQ(s.captured_value(k), 0x0310D6B5U);
    EXPECT_EQ(hub.read_dr(0x006, 32), 0x0310D6B5U);
}

TEST_F(SimTapBench, BypassDelaysTdiByOneBit) {
    scan_builder s;
    s.reset();
    s.ir(0x3FF, 10);
    const auto k = s.dr(0xA5, 9); // 1 0 1 0 0 1 0 1 0 -> out 0 then the same bits
    s.run(b.hub_cable());
    EXPECT_EQ(s.captured_value(k), (0xA5U << 1) & 0x1FF);
}

TEST_F(SimTapBench, TdoIsTheValueBeforeEachRisingEdge) {
    // Capture-DR with IDCODE selected: the first bit read in Shift-DR is bit 0 of the code, the bit read
    // on the edge that leaves Capture-DR is not driven (reads 1).
    // Bits 6.. of the run: reset(6 bits) then DR, CDR, leave CDR, shift, shift.
    scan_builder check;
    check.reset();
    check.raw(true, false);
    check.raw(false, false);
    check.raw(false, false);
    check.raw(false, false);
    check.raw(false, false);
    bit_vector out;
    b.hub_cable().shift(check.tms(), check.tdi(), out);
    EXPECT_TRUE(out.get(8));                        // leaving CDR: not driven
    EXPECT_EQ(out.get(9), (0x0310D6B5U & 1) != 0);  // bit 0 of IDCODE
    EXPECT_EQ(out.get(10), (0x0310D6B5U & 2) != 0); // bit 1
}

// The bulk path must give exactly what single edges give, for long and odd-sized shifts through a chain
// of several devices with different register lengths.
TEST_F(SimTapBench, BulkShiftMatchesSingleEdges) {
    bench slow;
    std::string error;
    ASSERT_TRUE(slow.load_scenario(k_default_scenario, "default", error));
    for (bench* x : {&b, &slow}) {
        x->controller().load_design(design_kind::kestrel_default);
        hub_driver hub(local_cable(x->hub_cable()));
        hub.reset();
        hub.write(2, 15, 0x3000 | (1 << 0) | (2 << 3) | (3 << 6)); // slots 0, 1, 2 in order
    }
    ASSERT_EQ(b.dut_cable().devices().size(), 3U);
    std::mt19937_64 rng(7);
    scan_builder s;
    s.reset();
    // Mixed instructions: slot 0 IDCODE (32 bits), slot 1 BYPASS, slot 2 IDCODE.
    bit_vector ir(30);
    ir.set_bits(0, 10, 0x006);
    ir.set_bits(10, 10, 0x3FF);
    ir.set_bits(20, 10, 0x006);
    s.raw(true, false);
    s.raw(true, false);
    s.raw(false, false);
    s.raw(false, false);
    for (std::size_t i = 0; i < 30; ++i) {
        s.raw(i == 29, ir.get(i));
    }
    s.raw(true, false);
    s.raw(false, false);
    for (std::size_t len : {65UL, 1000UL, 4097UL, 100000UL}) {
        bit_vector data(len);
        for (std::size_t i = 0; i < len; i += 64) {
            data.set_bits(i, std::min<std::size_t>(64, len - i), rng());
        }
        s.dr_bits(data);
    }
    bit_vector fast_tdo;
    b.dut_cable().shift(s.tms(), s.tdi(), fast_tdo);
    bit_vector slow_tdo(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        slow_tdo.set(i, slow.dut_cable().step(s.tms().get(i), s.tdi().get(i)));
    }
    EXPECT_TRUE(fast_tdo == slow_tdo);
    // The first 65 captured bits start with the three registers: IDCODE slot 2, bypass 0, IDCODE slot 0.
    s.set_tdo(fast_tdo);
    const bit_vector first = s.captured(0);
    EXPECT_EQ(first.get_bits(0, 32), 0x02C076B5U);
    EXPECT_FALSE(first.get(32));
    EXPECT_EQ(first.get_bits(33, 32), 0x02A156B5U);
}

TEST(SimBits, CopyAndFindAcrossWordBoundaries) {
    std::mt19937_64 rng(3);
    bit_vector src(500);
    for (std::size_t i = 0; i < 500; i += 64) {
        src.set_bits(i, std::min<std::size_t>(64, 500 - i), rng());
    }
    for (std::size_t so : {0UL, 1UL, 63UL, 64UL, 130UL}) {
        for (std::size_t doff : {0UL, 5UL, 64UL, 77UL}) {
            const std::size_t n = 300;
            bit_vector dst(doff + n + 10);
            copy_bits(dst, doff, src, so, n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(dst.get(doff + i), src.get(so + i)) << so << " " << doff << " " << i;
            }
        }
    }
    bit_vector z(300);
    z.set(257, true);
    EXPECT_EQ(find_bit(z, 3, 300, true), 257U);
    EXPECT_EQ(find_bit(z, 258, 300, true), 300U);
}

} // namespace
