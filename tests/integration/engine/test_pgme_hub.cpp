// The programmer engine's debug-hub client through the real JTAG server: node enumeration of the
// controller's design, addressing a node and a register scan that reaches it, and a device without a hub.
#include "engine_test.h"

#include "pgme/pgme_hub.h"

#include <cstring>

namespace {

// The hub cable's chain, opened and locked as the programmer engine takes it.
class OPEN_CHAIN {
public:
    // Opens the cable as a session of its own: it finds the hardware within 20 s, locks the chain
    // within 10 s, scans it and reads back its devices, then opens the whole chain as one JTAG
    // device. Any step that fails leaves device() null, which each test asserts against.
    explicit OPEN_CHAIN(uint32_t hardware_id) {
        TPC_HARDWARE hw;
        std::memset(&hw, 0, sizeof(hw));
        if (tpc_find_hardware(hardware_id, &hw, 20000) != TPC_OK ||
            tpc_lock_chain(hw.chain, 10000) != TPC_OK) {
            return;
        }
        uint32_t count = 0;
        if (tpc_scan_device_chain(hw.chain) == TPC_OK &&
            tpc_read_device_chain(hw.chain, &count, nullptr, true) == TPC_BUFFER_TOO_SMALL && count > 0) {
            m_devices.resize(count);
            if (tpc_read_device_chain(hw.chain, &count, m_devices.data(), true) != TPC_OK ||
                tpc_open_entire_device_chain(hw.chain, &m_device, TPC_CHAIN_TYPE_JTAG, "pgme hub test") !=
                    TPC_OK) {
                m_device = nullptr;
            }
        }
        // The chain lock is released on every path once taken, whether or not the device opened;
        // the device gets its own lock next, with LSB-first packing.
        tpc_unlock_chain(hw.chain);
        // A device whose lock is refused within 1 s is closed and nulled here, so the destructor
        // has nothing left to release.
        if (m_device && tpc_lock(m_device, 1000, TPC_PACK_LSB_FIRST) != TPC_OK) {
            tpc_close_device(m_device);
            m_device = nullptr;
        }
    }
    // Releases in the reverse order of the constructor: unlock, then close.
    ~OPEN_CHAIN() {
        if (m_device) {
            tpc_unlock(m_device);
            tpc_close_device(m_device);
        }
    }
    // Copies are deleted so only one object closes the device.
    OPEN_CHAIN(const OPEN_CHAIN&) = delete;
    OPEN_CHAIN& operator=(const OPEN_CHAIN&) = delete;

    TPC_OPEN* device() const { return m_device; }
    const std::vector<TPC_DEVICE>& devices() const { return m_devices; }

private:
    TPC_OPEN* m_device = nullptr;
    std::vector<TPC_DEVICE> m_devices;
};

using PGME_HUB_TEST = ENGINE_TEST;

TEST_F(PGME_HUB_TEST, EnumeratesTheNodesAndReachesARegisterOfTheSelectedOne) {
    ASSERT_TRUE(engine_lab().control("design kestrel_default", nullptr, nullptr));
    OPEN_CHAIN chain(ENGINE_LAB::k_hub_id);
    ASSERT_NE(chain.device(), nullptr);
    PGME_HUB hub(chain.device(), chain.devices(), 0);
    ASSERT_TRUE(hub.enumerate());
    // The default bench's design: analyzer (20), kestrel (15), probe (21); m = the kestrel's 8 bits.
    ASSERT_EQ(hub.nodes().size(), 3u);
    EXPECT_EQ(hub.nodes()[0].node_id, 20u);
    EXPECT_EQ(hub.nodes()[1].node_id, 15u);
    EXPECT_EQ(hub.nodes()[2].node_id, 21u);
    // The third node in enumeration order has address 3, so addresses count from 1.
    EXPECT_EQ(hub.nodes()[2].address, 3u);
    EXPECT_EQ(hub.nodes()[2].version, 2u);
    EXPECT_EQ(hub.nodes()[1].manufacturer, PGME_HUB::k_manufacturer);
    EXPECT_EQ(hub.vir_width(), 8u);
    EXPECT_EQ(hub.address_bits(), 2u);
    // Node id 4 is not among 20, 15 and 21, so the lookup gives null rather than failing.
    EXPECT_EQ(hub.find_node(4), nullptr);

    const PGME_HUB_NODE* probe = hub.find_node(21);
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(hub.select_node(*probe, 1));
    const uint8_t written = 0xA5;
    // A write-only scan followed by a read-only scan: the second shifts out the 0xA5 the first
    // left in the probe's 8-bit register.
    ASSERT_TRUE(hub.vdr_scan(8, &written, nullptr));
    uint8_t read = 0;
    ASSERT_TRUE(hub.vdr_scan(8, nullptr, &read));
    EXPECT_EQ(read, 0xA5);
    EXPECT_EQ(engine_lab().state()["hub.address"], "3");
    EXPECT_EQ(engine_lab().state()["hub.instruction"], "1");
    // 0x100 is the smallest value that needs 9 bits, one more than the 8 of m.
    EXPECT_FALSE(hub.select_node(*probe, 0x100)) << "an instruction wider than m";
}

TEST_F(PGME_HUB_TEST, ADeviceWithoutAHubIsNotEnumerated) {
    // With no design the device carries no hub, so enumeration fails and leaves the node list
    // empty.
    ASSERT_TRUE(engine_lab().control("design none", nullptr, nullptr));
    OPEN_CHAIN chain(ENGINE_LAB::k_hub_id);
    ASSERT_NE(chain.device(), nullptr);
    PGME_HUB hub(chain.device(), chain.devices(), 0);
    EXPECT_FALSE(hub.enumerate());
    EXPECT_TRUE(hub.nodes().empty());
}

} // namespace
