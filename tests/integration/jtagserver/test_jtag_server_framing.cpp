// khjtagserver's frame reading: requests arrive in whatever pieces the socket gives
// (a header cut anywhere, several requests in one write, a payload longer than one
// read) and each must be answered exactly once, in order. Also the busy-poll setting.
#include "jtag_lab.h"
#include "server_config.h"
#include "tpc/tpc_wire.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

std::vector<uint8_t> list_frame(uint32_t request_id) {
    return TPC_WIRE_WRITER{}.frame(TPC_WIRE_LIST_HARDWARE, request_id);
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

class JtagServerFramingTest : public ::testing::Test {
protected:
    JTAG_LAB m_lab; // fresh server and cables for every test
};

TEST_F(JtagServerFramingTest, RequestsInAnyPiecesAreEachAnsweredInOrder) {
    struct CASE {
        const char* name;
        size_t piece; // bytes per write; 0 = everything in one write
    };
    const CASE cases[] = {{"one write", 0},
                          {"byte by byte", 1},
                          {"header cut in the middle", 7},
                          {"header and part of the payload", 20}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        RAW_CLIENT client(m_lab.socket_path());
        ASSERT_TRUE(client.connected());
        std::vector<uint8_t> bytes = hello_frame(11);
        append(bytes, list_frame(12));
        append(bytes, list_frame(13));
        ASSERT_TRUE(client.send_in_pieces(bytes, c.piece == 0 ? bytes.size() : c.piece));
        const uint32_t expected_ids[] = {11, 12, 13};
        for (const uint32_t id : expected_ids) {
            TPC_WIRE_HEADER header{};
            uint32_t error = 99;
            ASSERT_TRUE(client.receive(header, error)) << "no reply to request " << id;
            EXPECT_EQ(header.request_id, id);
            EXPECT_EQ(error, uint32_t{TPC_OK});
        }
        // The cable list arrived complete: three cables with the lab's ids.
        const std::vector<uint8_t> one_more = list_frame(14);
        ASSERT_TRUE(client.send_in_pieces(one_more, one_more.size()));
        TPC_WIRE_HEADER header{};
        uint32_t error = 99;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(client.receive(header, error, &payload));
        TPC_WIRE_READER reader(payload.data(), payload.size());
        reader.get_u32();
        reader.get_text();
        EXPECT_EQ(reader.get_u32(), 3u);
        EXPECT_EQ(reader.get_u32(), k_hub_id);
    }
}

TEST_F(JtagServerFramingTest, LongScanPayloadAcrossManyReadsComesBackIntact) {
    // A request well above one read of the server (64 KiB) and a reply as long: the
    // DUT cable's chain is one device in BYPASS after the chain scan's reset, so TDO
    // is TDI one cycle late.
    ASSERT_EQ(tpc_lock_chain(k_dut_id, 1000), TPC_OK);
    ASSERT_EQ(tpc_scan_device_chain(k_dut_id), TPC_OK);
    TPC_OPEN* device = nullptr;
    ASSERT_EQ(tpc_open_entire_device_chain(k_dut_id, &device, TPC_CHAIN_TYPE_JTAG, "framing"), TPC_OK);
    ASSERT_EQ(tpc_unlock_chain(k_dut_id), TPC_OK);
    ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK); // BYPASS
    const uint32_t bits = 3u << 20;                                    // 384 KiB each way
    std::vector<uint8_t> tdi(bits / 8);
    for (size_t i = 0; i < tdi.size(); ++i) {
        tdi[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    std::vector<uint8_t> tdo(bits / 8, 0);
    ASSERT_EQ(tpc_access_dr(device, bits, TPC_SCAN_END_IN_IDLE, 0, bits, tdi.data(), 0, bits, tdo.data()),
              TPC_OK);
    size_t wrong = 0;
    for (uint32_t bit = 1; bit < bits; ++bit) {
        const bool in = (tdi[(bit - 1) / 8] >> ((bit - 1) % 8)) & 1u;
        const bool out = (tdo[bit / 8] >> (bit % 8)) & 1u;
        wrong += in != out ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
}

TEST(JtagServerConfigBusyPollTest, BusyPollIsReadAndChecked) {
    khjtag::SERVER_CONFIG config;
    std::string error;
    ASSERT_TRUE(khjtag::parse_server_config("[server]\n", "f", config, error)) << error;
    EXPECT_EQ(config.busy_poll_us, 100u);
    ASSERT_TRUE(khjtag::parse_server_config("[server]\nbusy_poll_us = 0\n", "f", config, error)) << error;
    EXPECT_EQ(config.busy_poll_us, 0u);
    EXPECT_FALSE(khjtag::parse_server_config("[server]\nbusy_poll_us = 10001\n", "f", config, error));
    EXPECT_EQ(error, "f:2: bad busy_poll_us '10001' (0 to 10000)");
}

} // namespace
