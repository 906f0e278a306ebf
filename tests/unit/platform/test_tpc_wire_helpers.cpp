// The wire helpers shared by the JTAG client library and khjtagserver: bit copies
// between arbitrary offsets (against a bit-by-bit reference), the TAP walk of a whole TMS
// stream (against the state machine cycle by cycle), little-endian words, resuming a
// partly sent message, and Unix socket addresses.
#include "tpc/tpc_bits.h"
#include "tpc/tpc_tap.h"
#include "tpc/tpc_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(TpcBits, CopyAndFillMatchABitByBitReference) {
    std::mt19937 random(7);
    std::vector<uint8_t> src(64);
    for (uint8_t& byte : src) {
        byte = static_cast<uint8_t>(random());
    }
    for (uint64_t src_offset : {0u, 3u, 8u, 13u}) {
        for (uint64_t dst_offset : {0u, 5u, 16u, 21u}) {
            for (uint64_t count : {0u, 1u, 7u, 8u, 9u, 64u, 200u}) {
                std::vector<uint8_t> got(64, 0xA5);
                std::vector<uint8_t> want = got;
                tpc_copy_bits(got.data(), dst_offset, src.data(), src_offset, count);
                for (uint64_t i = 0; i < count; ++i) {
                    tpc_put_bit(want.data(), dst_offset + i, tpc_get_bit(src.data(), src_offset + i));
                }
                ASSERT_EQ(got, want) << src_offset << " " << dst_offset << " " << count;
                tpc_fill_bits(got.data(), dst_offset, count, true);
                for (uint64_t i = 0; i < count; ++i) {
                    tpc_put_bit(want.data(), dst_offset + i, true);
                }
                ASSERT_EQ(got, want) << "fill " << dst_offset << " " << count;
            }
        }
    }
}

TEST(TpcWire, LittleEndianWords) {
    uint8_t bytes[4] = {};
    tpc_wire_put_le32(bytes, 0x12345678u);
    EXPECT_EQ(bytes[0], 0x78);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(tpc_wire_get_le32(bytes), 0x12345678u);
}

TEST(TpcWire, SkipSentResumesInsideAPart) {
    uint8_t a[4] = {}, b[6] = {}, c[2] = {};
    iovec parts[3] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}};
    size_t first = tpc_wire_skip_sent(parts, 3, 0, 2); // half of a
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(parts[0].iov_base, a + 2);
    EXPECT_EQ(parts[0].iov_len, 2u);
    first = tpc_wire_skip_sent(parts, 3, first, 2 + 6 + 1); // the rest of a, all of b, one of c
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(parts[2].iov_base, c + 1);
    EXPECT_EQ(parts[2].iov_len, 1u);
    EXPECT_EQ(tpc_wire_skip_sent(parts, 3, first, 1), 3u);
}

TEST(TpcTap, AWalkOverAStreamEndsWhereCycleByCycleDoes) {
    std::mt19937 random(7);
    // Streams of mostly low TMS (long runs of zero bytes, as scans have) with a few high bits,
    // and streams of noise; every length around whole bytes and every start state.
    for (const int high_per_thousand : {2, 500}) {
        for (uint64_t count : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u, 4099u}) {
            std::vector<uint8_t> tms(count / 8 + 1);
            for (uint64_t i = 0; i < count; ++i) {
                tpc_put_bit(tms.data(), i, static_cast<int>(random() % 1000) < high_per_thousand);
            }
            for (int from = 0; from < TPC_TAP_STATE_COUNT; ++from) {
                TPC_TAP_STATE expected = static_cast<TPC_TAP_STATE>(from);
                for (uint64_t i = 0; i < count; ++i) {
                    expected = tpc_tap_next_state(expected, tpc_get_bit(tms.data(), i));
                }
                EXPECT_EQ(tpc_tap_walk(static_cast<TPC_TAP_STATE>(from), tms.data(), count), expected)
                    << "from " << tpc_tap_state_name(static_cast<TPC_TAP_STATE>(from)) << ", " << count
                    << " cycles";
            }
        }
    }
}

TEST(TpcWire, UnixAddressesThatDoNotFitAreRefused) {
    sockaddr_un address{};
    EXPECT_TRUE(tpc_wire_unix_address("/tmp/x.sock", address));
    EXPECT_STREQ(address.sun_path, "/tmp/x.sock");
    EXPECT_FALSE(tpc_wire_unix_address(std::string(sizeof address.sun_path, 'a'), address));
    EXPECT_FALSE(tpc_wire_unix_address("", address));
    EXPECT_FALSE(tpc_wire_unix_answers("/tmp/khbench-no-such-folder/none.sock"));
}

} // namespace
