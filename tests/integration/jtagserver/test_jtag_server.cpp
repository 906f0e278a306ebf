// khjtagserver and the JTAG client library, end to end: a real server process with
// XVC test peers as cables, this process and forked processes as clients.
#include "jtag_lab.h"
#include "jtag_server.h"
#include "khbench_version.h"
#include "server_config.h"
#include "tpc/tpc_wire.h"

#include <gtest/gtest.h>

#include <regex>

#include <array>
#include <cerrno>
#include <grp.h>
#include <random>
#include <sys/stat.h>

namespace {

using CLOCK = std::chrono::steady_clock;

// Reads count bits starting at bit offset, least significant bit first. Result bit i is bit
// (offset + i) % 8 of byte (offset + i) / 8. For example, offset 4 and count 4 on the byte 0xA5
// give bits 4 to 7, which is 0xA. Scan buffers here keep the first bit clocked at bit 0 of byte 0,
// so this reads fields out of IR and DR captures.
uint32_t bits_value(const uint8_t* data, uint32_t offset, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        value |= static_cast<uint32_t>((data[(offset + i) / 8] >> ((offset + i) % 8)) & 1u) << i;
    }
    return value;
}

// Only ORs in the one bits of value and never clears a bit, so the buffer must start zeroed. That
// is why the IR buffer is reset with `ir = {}` before it is used again. For example, set_bits(ir,
// 10, 10, 6) sets bits 11 and 12, which makes ir[1] == 0x18.
void set_bits(uint8_t* data, uint32_t offset, uint32_t count, uint32_t value) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bit = offset + i;
        if ((value >> i) & 1u) {
            data[bit / 8] = static_cast<uint8_t>(data[bit / 8] | 1u << (bit % 8));
        }
    }
}

// Measures time on the steady clock so that the upper bounds on call durations don't move when the
// wall clock changes.
long elapsed_ms(CLOCK::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(CLOCK::now() - since).count());
}

// The kernel's command name for this process. A forked child keeps the same name, so the server
// reports it as the name of a chain holder that was forked from this test.
std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The fixture builds a fresh JTAG_LAB before each TEST_F and tears it down afterwards, so no lock,
// queue or stuck-TDO state carries over between tests.
class JtagServerTest : public ::testing::Test {
protected:
    JTAG_LAB m_lab;       // fresh server and cables for every test
    uint32_t m_count = 0; // device counts of chain reads
};

// Runs without the fixture, because no server should be reachable. Each address gets a 20000 ms
// budget, yet the failure must come back within 1 s and its text must name the address that was
// tried.
TEST(JtagClientTest, MissingServerIsReportedAtOnce) {
    const std::array<std::string, 2> addresses = {"unix:/tmp/khjtag-no-such-folder/server.sock",
                                                  "tcp:127.0.0.1:1"};
    for (const std::string& address : addresses) {
        // The override redirects the client library; it is restored to the empty value at the end
        // of the test.
        site_setting_override("jtag_server", address);
        // Drops any open connection so that the next call connects again, to the address that was
        // just set.
        tpc_disconnect();
        TPC_HARDWARE hardware{};
        const auto start = CLOCK::now();
        EXPECT_EQ(tpc_find_hardware(k_hub_id, &hardware, 20000), TPC_NET_DOWN) << address;
        EXPECT_LT(elapsed_ms(start), 1000) << address;
        EXPECT_NE(std::string(tpc_get_error_info()).find(address), std::string::npos) << tpc_get_error_info();
    }
    // A TCP address that is not loopback fails the same way, as TPC_NET_DOWN, even with a null
    // list.
    site_setting_override("jtag_server", "tcp:10.0.0.1:2542"); // only loopback is accepted
    tpc_disconnect();
    uint32_t count = 0;
    EXPECT_EQ(tpc_get_hardware_list(nullptr, &count, 1000), TPC_NET_DOWN);
    site_setting_override("jtag_server", "");
}

// The DUT cable is looked up first by its persistent id and then by name. An id that no cable has
// returns TPC_HARDWARE_NOT_FOUND rather than a timeout.
TEST_F(JtagServerTest, CablesAreFoundByIdAndByName) {
    TPC_HARDWARE hardware{};
    ASSERT_EQ(tpc_find_hardware(k_dut_id, &hardware, 20000), TPC_OK);
    EXPECT_EQ(hardware.persistent_id, k_dut_id);
    EXPECT_NE(hardware.chain, 0u);
    EXPECT_STREQ(hardware.hardware_name, "KH-DUT");
    EXPECT_STREQ(hardware.port_name, "xvc-dut");
    EXPECT_STREQ(hardware.server_name, "test-bench");
    EXPECT_EQ(tpc_find_hardware(999, &hardware, 20000), TPC_HARDWARE_NOT_FOUND);

    struct CASE {
        const char* name;
        TPC_ERROR result;
        uint32_t id;
    };
    // A bracketed port name after the hardware name picks one of two cables that share a name. A
    // port name on its own also identifies a cable.
    const CASE cases[] = {
        {"KH-Hub", TPC_OK, k_hub_id},
        {"KH-DUT", TPC_MULTIPLE_HARDWARE, k_dut_id}, // two cables carry this name
        {"KH-DUT [xvc-dead]", TPC_OK, k_dead_id},
        {"xvc-dut", TPC_OK, k_dut_id},
        {"KH-Nothing", TPC_HARDWARE_NOT_FOUND, 0},
    };
    for (const CASE& c : cases) {
        TPC_HARDWARE found{};
        EXPECT_EQ(tpc_find_hardware(c.name, &found, 5000), c.result) << c.name;
        // The id is only checked for lookups that succeed; the found struct is not examined on a
        // failure.
        if (c.result == TPC_OK) {
            EXPECT_EQ(found.persistent_id, c.id) << c.name;
        }
    }
    // A buffer that claims room for one entry is refused, and count is raised to the three cables
    // the lab has. The second call reuses that count and fills the list, with the hub first.
    uint32_t count = 1;
    std::array<TPC_HARDWARE, 3> list{};
    EXPECT_EQ(tpc_get_hardware_list(list.data(), &count, 1000), TPC_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(tpc_get_hardware_list(list.data(), &count, 1000), TPC_OK);
    EXPECT_EQ(list[0].persistent_id, k_hub_id);
}

// Points the client at the lab's loopback TCP port; the lab's token setting is assumed to be in
// place for this to succeed.
TEST_F(JtagServerTest, LoopbackTcpServesTheSameCables) {
    site_setting_override("jtag_server", "tcp:127.0.0.1:" + std::to_string(m_lab.tcp_port()));
    tpc_disconnect();
    TPC_OPEN* device = open_locked(k_dut_id, "TCP Client");
    ASSERT_NE(device, nullptr) << tpc_get_error_info();
    std::array<uint8_t, 4> id{};
    // The arguments follow the pattern used throughout: scan length, end-state value, write
    // offset, write count, TDI data, read offset, read count and read buffer. Here there is no TDI
    // data and the 32 bits are read from bit 0.
    ASSERT_EQ(tpc_access_dr(device, 32, 16, 0, 0, nullptr, 0, 32, id.data()), TPC_OK);
    EXPECT_EQ(bits_value(id.data(), 0, 32), k_dut_idcode); // IDCODE is selected after the reset
    tpc_close_device(device);
}

// Each case sets the client token and disconnects, so that every attempt is a new TCP connection
// that presents that token. A refusal must produce the exact error text, ending with the server's
// reason, and advice that names the setting.
TEST_F(JtagServerTest, TheTcpPortServesOnlyClientsThatPresentTheToken) {
    const std::string address = "tcp:127.0.0.1:" + std::to_string(m_lab.tcp_port());
    site_setting_override("jtag_server", address);
    struct CASE {
        const char* name;
        std::string token; // the client's jtag_server_token
        TPC_ERROR result;
        std::string why; // the server's reason for refusing
    };
    const CASE cases[] = {
        {"no token", "", TPC_CONNECTION_REFUSED,
         "its TCP port needs the server's token (tcp_token) before HELLO"},
        {"a wrong token", k_tcp_token + "x", TPC_CONNECTION_REFUSED, "wrong token"},
        {"the token", k_tcp_token, TPC_OK, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        site_setting_override("jtag_server_token", c.token);
        tpc_disconnect();
        std::array<TPC_HARDWARE, 3> list{};
        uint32_t count = 3;
        EXPECT_EQ(tpc_get_hardware_list(list.data(), &count, 2000), c.result);
        if (c.result != TPC_OK) {
            EXPECT_EQ(
                std::string(tpc_get_error_info()),
                "cannot reach the JTAG server at " + address +
                    " (jtag_server, from the program): the JTAG server refused the connection: " + c.why);
            EXPECT_NE(std::string(tpc_get_error_advice()).find("jtag_server_token"), std::string::npos);
        }
    }
    // Over TCP the server names a lease's holder by the connection's address.
    TPC_LEASE* lease = nullptr;
    // The loop ended on the valid token, so this lease request travels over an admitted TCP
    // connection.
    ASSERT_EQ(tpc_acquire_lease("khbench run", 0, &lease), TPC_OK);
    TPC_LEASE_STATUS status{};
    ASSERT_EQ(tpc_get_lease_status(&status, 2000), TPC_OK);
    // The holder text is the peer's loopback address and port, followed by the application name
    // and an 8-character time made of digits and colons.
    EXPECT_TRUE(std::regex_match(status.holder,
                                 std::regex("127\\.0\\.0\\.1:[0-9]+ \\(khbench run, since [0-9:]{8}\\)")))
        << status.holder;
    EXPECT_EQ(tpc_release_lease(lease), TPC_OK);

    // By hand: a HELLO first is answered with the refusal and the connection closed; the
    // token first, and HELLO is welcome.
    TPC_WIRE_HEADER reply{};
    uint32_t error = 0;
    // Raw clients bypass the library, to show the order the server enforces. A HELLO before any
    // token frame gets a refusal reply, and then the server closes the socket within 2 s.
    RAW_CLIENT bare(m_lab.tcp_port());
    ASSERT_TRUE(bare.send_all(hello_frame(1)) && bare.receive(reply, error));
    EXPECT_EQ(error, TPC_CONNECTION_REFUSED);
    EXPECT_TRUE(bare.closed_by_server(2000));
    // On a second connection the token frame is accepted first, and after that a HELLO gets
    // TPC_OK.
    RAW_CLIENT admitted(m_lab.tcp_port());
    ASSERT_TRUE(admitted.send_all(token_frame(1)) && admitted.receive(reply, error));
    EXPECT_EQ(error, TPC_OK);
    ASSERT_TRUE(admitted.send_all(hello_frame(2)) && admitted.receive(reply, error));
    EXPECT_EQ(error, TPC_OK);
    // Leaves the token setting at the lab's token.
    site_setting_override("jtag_server_token", k_tcp_token);
}

// Runs the server object in process. Its start must fail on the missing token before any listening
// happens, and the Unix socket must not answer afterwards.
TEST(JtagServerSocketTest, ATcpPortWithoutATokenIsRefusedAtStart) {
    char folder[] = "/tmp/khjtag-start-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    khjtag::SERVER_CONFIG config;
    config.socket_path = std::string(folder) + "/server.sock";
    config.tcp_port = 1; // never listened on: the token is missing first
    {
        khjtag::JTAG_SERVER server(config);
        std::string error;
        EXPECT_FALSE(server.start(error));
        EXPECT_EQ(error, "tcp_port 1 needs tcp_token: any local user can reach a TCP port, so the server "
                         "listens on it only for clients that present that shared token");
        EXPECT_FALSE(tpc_wire_unix_answers(config.socket_path));
    }
    std::filesystem::remove_all(folder);
}

// For each chain, reading before a scan returns TPC_CHAIN_UNSCANNED. After locking and scanning, a
// read with a null buffer returns TPC_BUFFER_TOO_SMALL and sets count. The second read fills a
// vector of exactly that size, in chain order.
TEST_F(JtagServerTest, ChainScanFindsTheDevicesInChainOrder) {
    struct CASE {
        uint32_t chain;
        std::vector<uint32_t> idcodes;
        uint32_t first_ir_length;
    };
    const CASE cases[] = {
        {k_hub_id, {k_hub_idcodes[0], k_hub_idcodes[1]}, 0}, // lengths of two devices cannot be told apart
        {k_dut_id, {k_dut_idcode}, 10},
    };
    for (const CASE& c : cases) {
        uint32_t count = 0;
        EXPECT_EQ(tpc_read_device_chain(c.chain, &count, nullptr, true), TPC_CHAIN_UNSCANNED);
        // The scan and the reads happen under the chain lock, which is released at the end of each
        // case.
        ASSERT_EQ(tpc_lock_chain(c.chain, 10000), TPC_OK);
        ASSERT_EQ(tpc_scan_device_chain(c.chain), TPC_OK) << tpc_get_error_info();
        EXPECT_EQ(tpc_read_device_chain(c.chain, &count, nullptr, true), TPC_BUFFER_TOO_SMALL);
        ASSERT_EQ(count, c.idcodes.size());
        std::vector<TPC_DEVICE> devices(count);
        ASSERT_EQ(tpc_read_device_chain(c.chain, &count, devices.data(), true), TPC_OK);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(devices[i].idcode, c.idcodes[i]) << "device " << i;
        }
        // On the hub's two-device chain the first IR length is expected to be 0, as the case table
        // notes. The single DUT device reports 10.
        EXPECT_EQ(devices[0].ir_length, c.first_ir_length);
        EXPECT_EQ(tpc_unlock_chain(c.chain), TPC_OK);
    }
}

// A TDO that never changes is no chain at all: the scan fails and says what that usually means.
TEST_F(JtagServerTest, ChainScanOfAStuckTdoSaysWhatItUsuallyMeans) {
    // A level of 1 or 0 holds the DUT peer's TDO at that value. Each level must fail the scan with
    // TPC_BAD_JTAG_CHAIN and its own exact message.
    struct CASE {
        int level;
        const char* info;
    };
    const CASE cases[] = {
        {1,
         "chain scan: TDO reads all ones: nothing drives it (the board is unpowered, the cable is unplugged "
         "or on the wrong chain)"},
        {0,
         "chain scan: TDO reads all zeros: it is held low (by a device that holds it, or a short to ground)"},
    };
    // One chain lock covers both stuck cases and the recovery scan.
    ASSERT_EQ(tpc_lock_chain(k_dut_id, 10000), TPC_OK);
    for (const CASE& c : cases) {
        m_lab.dut().stick_tdo(c.level);
        EXPECT_EQ(tpc_scan_device_chain(k_dut_id), TPC_BAD_JTAG_CHAIN) << c.level;
        EXPECT_EQ(std::string(tpc_get_error_info()), c.info);
    }
    // Passing -1 releases the stuck level, and the scan that follows succeeds again on the same
    // lock.
    m_lab.dut().stick_tdo(-1);
    EXPECT_EQ(tpc_scan_device_chain(k_dut_id), TPC_OK) << tpc_get_error_info();
    EXPECT_EQ(tpc_unlock_chain(k_dut_id), TPC_OK);
}

// The HELLO reply names the server program's version, for 'khbench doctor'.
TEST_F(JtagServerTest, ServerTellsItsVersion) {
    // Protocol version 1 is expected. The version text must equal the version line that the shared
    // version helper builds for the server program.
    uint32_t protocol = 0;
    char version[TPC_NAME_SIZE] = {};
    ASSERT_EQ(tpc_get_server_version(&protocol, version, sizeof version), TPC_OK) << tpc_get_error_info();
    EXPECT_EQ(protocol, 1u);
    EXPECT_EQ(std::string(version), khbench_version_line("khjtagserver"));
    // A 10-byte buffer still returns TPC_OK. It holds the first 9 characters plus the terminator,
    // so a short buffer truncates rather than failing.
    char small[10] = {};
    ASSERT_EQ(tpc_get_server_version(&protocol, small, sizeof small), TPC_OK);
    EXPECT_EQ(std::string(small), std::string(version).substr(0, 9));
}

// The dead cable's peer does not answer. The scan fails with TPC_HARDWARE_UNAVAILABLE and its text
// names the cable server's loopback address.
TEST_F(JtagServerTest, ChainScanOfAnUnreachableCableFailsWithHardwareUnavailable) {
    ASSERT_EQ(tpc_lock_chain(k_dead_id, 10000), TPC_OK);
    EXPECT_EQ(tpc_scan_device_chain(k_dead_id), TPC_HARDWARE_UNAVAILABLE);
    EXPECT_NE(std::string(tpc_get_error_info()).find("cable server 127.0.0.1:"), std::string::npos)
        << tpc_get_error_info();
    // Opening and locking the device succeeds even though the cable is unreachable; only the scan
    // on it fails. Closing it is still TPC_OK.
    TPC_OPEN* device = open_locked(k_dead_id, "Dead Cable Test");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
}

TEST_F(JtagServerTest, RegisterScansReachTheRightDevices) {
    // The hub chain has two devices with 10-bit IRs, so IR scans are 20 bits long. Bits 0 to 9 go
    // to device 1 and bits 10 to 19 to device 0.
    TPC_OPEN* device = open_locked(k_hub_id, "Scan Test");
    ASSERT_NE(device, nullptr);
    // Both devices IDCODE: the first bits shifted reach the device nearest TDO (device 1).
    std::array<uint8_t, 3> ir{};
    set_bits(ir.data(), 0, 10, 6);
    set_bits(ir.data(), 10, 10, 6);
    std::array<uint8_t, 3> captured{};
    ASSERT_EQ(tpc_access_ir(device, 20, ir.data(), captured.data(), 0), TPC_OK);
    // Each IR captures a value whose lowest bit is 1, so the bits set are 0 and 10: 1 + 1024 =
    // 0x401.
    EXPECT_EQ(bits_value(captured.data(), 0, 20), 0x401u); // each register captures ...0001
    std::array<uint8_t, 8> ids{};
    // With both devices in IDCODE the DR path is 64 bits. Bits 0 to 31 come from device 1, which
    // is nearest TDO, and bits 32 to 63 from device 0.
    ASSERT_EQ(tpc_access_dr(device, 64, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, 0, 64, ids.data()), TPC_OK);
    EXPECT_EQ(bits_value(ids.data(), 0, 32), k_hub_idcodes[1]);
    EXPECT_EQ(bits_value(ids.data(), 32, 32), k_hub_idcodes[0]);

    // Device 1 in BYPASS, device 0 IDCODE: 33 bits, device 0's value behind one bypass bit.
    ir = {};
    // Ten ones (0x3FF) select BYPASS in device 1, while device 0 gets the value 6, which selects
    // IDCODE.
    set_bits(ir.data(), 0, 10, 0x3FF);
    set_bits(ir.data(), 10, 10, 6);
    ASSERT_EQ(tpc_access_ir(device, 20, ir.data(), nullptr, 0), TPC_OK);
    std::array<uint8_t, 4> id{};
    // The path is 32 + 1 bits. Reading 32 bits from offset 1 skips the single bypass bit that
    // device 1 puts in front of device 0's IDCODE.
    ASSERT_EQ(tpc_access_dr(device, 33, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, 1, 32, id.data()), TPC_OK);
    EXPECT_EQ(bits_value(id.data(), 0, 32), k_hub_idcodes[0]);

    // Both in BYPASS (no TDI: all ones); a pattern written at offset 3 comes out two bits later.
    ASSERT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_OK);
    const std::array<uint8_t, 2> pattern = {0xA5, 0x3C};
    std::array<uint8_t, 3> out{};
    // Two one-bit bypass registers delay TDI by two cycles. The 16 bits written at offset 3 are
    // therefore read back from offset 5, and the 21-bit length covers 3 + 2 + 16. The bytes {0xA5,
    // 0x3C}, least significant bit first, read back as 0x3CA5.
    ASSERT_EQ(tpc_access_dr(device, 21, 16, 3, 16, pattern.data(), 5, 16, out.data()), TPC_OK);
    EXPECT_EQ(bits_value(out.data(), 0, 16), 0x3CA5u);
    EXPECT_EQ(tpc_run_test_idle(device, 100), TPC_OK);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
}

TEST_F(JtagServerTest, LongScanIsSplitIntoAsFewShiftsAsTheBudgetAllows) {
    // Counts the XVC shift commands the hub peer receives for a single long DR scan.
    TPC_OPEN* device = open_locked(k_hub_id, "Long Scan Test");
    ASSERT_NE(device, nullptr);
    // Clears anything still queued and leaves both devices in BYPASS, so the shift count measured
    // below covers only the long scan.
    std::array<uint8_t, 3> capture{}; // capturing, so that nothing stays queued
    ASSERT_EQ(tpc_access_ir(device, 20, nullptr, capture.data(), 0),
              TPC_OK); // both BYPASS, TAP in Run-Test/Idle
    constexpr uint32_t k_bits = 10000;
    // The 1250 bytes come from a generator seeded with 7, so every run scans the same 10000 bits.
    std::vector<uint8_t> pattern(k_bits / 8);
    std::mt19937 random(7);
    for (uint8_t& byte : pattern) {
        byte = static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> out(pattern.size() + 1);
    const uint64_t before = m_lab.hub().shift_commands();
    // Both devices are in BYPASS, so the scan is k_bits + 2 long and the pattern is read back from
    // offset 2.
    ASSERT_EQ(tpc_access_dr(device, k_bits + 2, 16, 0, k_bits, pattern.data(), 2, k_bits, out.data()),
              TPC_OK);
    // 3 cycles to Shift-DR, the scan, 2 cycles back; 256 bits per shift with a 64-byte budget.
    const uint64_t cycles = 3 + k_bits + 2 + 2;
    // The cycle count is 3 + 10002 + 2 = 10007. Rounded up to 256-bit shifts, (10007 + 255) / 256
    // = 40 shift commands.
    EXPECT_EQ(m_lab.hub().shift_commands() - before, (cycles + 255) / 256);
    // The read buffer is cut back to the pattern's size before the comparison.
    out.resize(pattern.size());
    EXPECT_EQ(out, pattern);
    tpc_close_device(device);
}

TEST_F(JtagServerTest, ALongScanKeepsNeitherOtherClientsNorTheOtherCableWaiting) {
    // The hub's cable server holds back its answer to the first shift of a child's long
    // scan: until it answers, the server is still there for everyone else, and the DUT
    // cable scans.
    m_lab.hub().hold_shifts(true);
    // The child disconnects first so that it does not use a connection it inherited from this
    // process. It reports 'L' once it holds the hub and 'D' after 2^20 Run-Test/Idle cycles.
    // Without the disconnect, both processes would talk over the same socket.
    pid_t scanner = 0;
    const int report = m_lab.spawn(
        [](int out) {
            tpc_disconnect();
            TPC_OPEN* hub = open_locked(k_hub_id, "Long Scan");
            send_report(out, hub ? 'L' : 'F');
            send_report(out, hub && tpc_run_test_idle(hub, 1u << 20) == TPC_OK ? 'D' : 'F');
        },
        &scanner);
    ASSERT_EQ(read_report(report), 'L');
    // Polls every 2 ms, for at most 20 s, until the hub peer is holding back the child's shift.
    const auto deadline = CLOCK::now() + std::chrono::seconds(20);
    while (!m_lab.hub().shift_held() && CLOCK::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(m_lab.hub().shift_held());

    TPC_LEASE_STATUS status{};
    // While the hub shift is held, the lease query, the hardware list and a full DUT open and scan
    // must all be answered. This shows that one cable's long scan does not stall the server's
    // other work.
    EXPECT_EQ(tpc_get_lease_status(&status, 5000), TPC_OK) << tpc_get_error_info();
    EXPECT_FALSE(status.held);
    uint32_t count = 0;
    EXPECT_EQ(tpc_get_hardware_list(nullptr, &count, 5000), TPC_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    TPC_OPEN* dut = open_locked(k_dut_id, "Other Cable");
    ASSERT_NE(dut, nullptr) << tpc_get_error_info();
    std::array<uint8_t, 4> id{};
    EXPECT_EQ(tpc_access_dr(dut, 32, 16, 0, 0, nullptr, 0, 32, id.data()), TPC_OK) << tpc_get_error_info();
    EXPECT_EQ(bits_value(id.data(), 0, 32), k_dut_idcode);
    tpc_close_device(dut);
    // All of that was answered while the hub's scan still waited for its cable server.
    EXPECT_TRUE(m_lab.hub().shift_held());
    // A zero-timeout poll that returns 0 shows the child has not yet written 'D', so its scan
    // really was still pending.
    pollfd pending{report, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0);

    // Once the hub answers again, the child's long run finishes and it reports 'D'.
    m_lab.hub().hold_shifts(false);
    EXPECT_EQ(read_report(report), 'D');
    close(report);
}

TEST_F(JtagServerTest, WriteOnlyScansAreClockedBeforeTheCallReturns) {
    // On the hub cable a write-only IR scan is sent before the call returns. The shift count goes
    // up by exactly one during the call.
    TPC_OPEN* device = open_locked(k_hub_id, "Strict Test");
    ASSERT_NE(device, nullptr);
    const uint64_t before = m_lab.hub().shift_commands();
    ASSERT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_OK);
    EXPECT_EQ(m_lab.hub().shift_commands(), before + 1);
    tpc_close_device(device);
}

TEST_F(JtagServerTest, QueuedWritesGoOutSoonOrBeforeAnotherCableAndFailuresComeNext) {
    // Uses the DUT cable, which queues write-only scans. The first IR scan has a capture, so it
    // goes out at once and sets up the connection before anything is counted.
    TPC_OPEN* device = open_locked(k_dut_id, "Queue Test");
    ASSERT_NE(device, nullptr);
    std::array<uint8_t, 2> capture{};
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, capture.data(), 0), TPC_OK);
    uint64_t before = m_lab.dut().shift_commands();
    // This write-only scan stays queued. The hub chain scan that follows must send it first, which
    // is seen as one extra DUT shift.
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK);
    // An operation on another cable may depend on the queued write: it goes out first.
    ASSERT_EQ(tpc_read_device_chain(k_hub_id, &m_count, nullptr, true), TPC_CHAIN_UNSCANNED);
    ASSERT_EQ(tpc_lock_chain(k_hub_id, 1000), TPC_OK);
    ASSERT_EQ(tpc_scan_device_chain(k_hub_id), TPC_OK);
    EXPECT_EQ(m_lab.dut().shift_commands(), before + 1);
    tpc_unlock_chain(k_hub_id);

    before = m_lab.dut().shift_commands();
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK);
    EXPECT_EQ(m_lab.dut().shift_commands(), before); // queued: the cable allows 300 ms
    // Waits up to 200 × 5 ms = 1 s for the queued write to go out on its own deadline.
    for (int i = 0; i < 200 && m_lab.dut().shift_commands() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(m_lab.dut().shift_commands(), before + 1);

    // With the peer stopped, a write-only scan still returns TPC_OK, because it is only queued.
    // The unlock then reports the send failure. After locking again, the next scan fails directly
    // because the cable is gone.
    m_lab.dut().stop(); // the cable server goes away with the connection open
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK); // queued, not yet sent
    EXPECT_EQ(tpc_unlock(device), TPC_HARDWARE_UNAVAILABLE);
    ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
    EXPECT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
}

// A queued write that fails on its way to the cable (sent at its deadline, the holder
// meanwhile busy elsewhere) is never lost: the holder's next call on that device, whatever
// it is, fails with the cable's words and says that it was a queued write; the call after
// it is answered afresh. A queued write sent together with a read fails that read itself.
TEST(JtagServerQueuedWrites, AFailedQueuedWriteIsReportedAtTheHoldersNextCall) {
    // Each case builds its own lab, in which the second configured cable has a 20 ms queue delay.
    // The queued write therefore goes out and fails on its own, and the server logs that before
    // the holder makes its next call. Every kind of next call must carry the queued write's
    // failure, with the prefix checked below.
    struct CASE {
        const char* next_call;                    // what the holder does after the failure
        std::function<TPC_ERROR(TPC_OPEN*)> call; // that call
        bool releases;                            // it gives the device lock up
        bool closes;                              // it closes the device
    };
    const CASE cases[] = {
        {"a read",
         [](TPC_OPEN* d) {
             std::array<uint8_t, 2> captured{};
             return tpc_access_ir(d, 10, nullptr, captured.data(), 0);
         },
         false, false},
        {"a write", [](TPC_OPEN* d) { return tpc_access_ir(d, 10, nullptr, nullptr, 0); }, false, false},
        {"a state move", [](TPC_OPEN* d) { return tpc_run_test_idle(d, 8); }, false, false},
        {"an unlock", [](TPC_OPEN* d) { return tpc_unlock(d); }, true, false},
        {"a close", [](TPC_OPEN* d) { return tpc_close_device(d); }, true, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.next_call);
        // A fresh lab per case means every case starts with a running DUT peer.
        JTAG_LAB lab([](khjtag::SERVER_CONFIG& config) { config.cables[1].queue_delay_us = 20000; });
        TPC_OPEN* device = open_locked(k_dut_id, "Queue Failure Test");
        ASSERT_NE(device, nullptr);
        std::array<uint8_t, 2> captured{};
        ASSERT_EQ(tpc_access_ir(device, 10, nullptr, captured.data(), 0), TPC_OK); // connected
        lab.dut().stop();
        ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK); // queued
        // Waiting for the server's log line makes sure the queued write has already failed before
        // the holder's next call is made.
        ASSERT_TRUE(lab.wait_for_log("KH-DUT: queued writes: cable server 127.0.0.1:"));
        EXPECT_EQ(c.call(device), TPC_HARDWARE_UNAVAILABLE);
        const std::string info = tpc_get_error_info();
        // rfind with position 0 equals 0 only when the info starts with the prefix, which makes
        // this a starts-with check.
        EXPECT_EQ(info.rfind("a write-only scan queued before this call failed: cable server 127.0.0.1:", 0),
                  0U)
            << info;
        // A close leaves no device to try again, and an unlock gives up the lock, so it is taken
        // back before the follow-up call.
        if (c.closes) {
            continue;
        }
        if (c.releases) {
            ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
        }
        // Told once: the next call meets the cable as it is now (gone), without the queued write.
        EXPECT_EQ(tpc_access_ir(device, 10, nullptr, captured.data(), 0), TPC_HARDWARE_UNAVAILABLE);
        EXPECT_EQ(std::string(tpc_get_error_info()).find("queued"), std::string::npos)
            << tpc_get_error_info();
        tpc_close_device(device);
    }

    // With the lab's default 300 ms delay, a read right after the write sends both together. The
    // read itself fails with the cable's words and no queued-write prefix.
    JTAG_LAB lab;
    TPC_OPEN* device = open_locked(k_dut_id, "Queue Failure Test");
    ASSERT_NE(device, nullptr);
    std::array<uint8_t, 2> captured{};
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, captured.data(), 0), TPC_OK);
    lab.dut().stop();
    ASSERT_EQ(tpc_access_ir(device, 10, nullptr, nullptr, 0), TPC_OK); // queued for 300 ms
    EXPECT_EQ(tpc_access_ir(device, 10, nullptr, captured.data(), 0), TPC_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(std::string(tpc_get_error_info()).rfind("cable server 127.0.0.1:", 0), 0U)
        << tpc_get_error_info();
    tpc_close_device(device);
}

TEST_F(JtagServerTest, RawSequencesAreFollowedThroughTheTapStates) {
    TPC_OPEN* device = open_locked(k_hub_id, "Sequence Test");
    ASSERT_NE(device, nullptr);
    // Eight cycles with TMS high reset every TAP (IDCODE selected).
    const uint8_t reset_tms = 0xFF;
    // Eight cycles with TMS high, given as the single byte 0xFF, with no TDI and no TDO.
    ASSERT_EQ(tpc_any_sequence(device, 8, nullptr, &reset_tms, nullptr), TPC_OK);
    ASSERT_EQ(tpc_run_test_idle(device, 1), TPC_OK);
    // Run-Test/Idle -> Shift-DR (TMS 1,0,0) and 32 shifts: device 1's IDCODE from cycle 3 on.
    std::array<uint8_t, 5> tms{};
    // TMS bits are 1, 0, 0 and then zeros. This goes Run-Test/Idle, Select-DR, Capture-DR,
    // Shift-DR, and the TAP stays there for the remaining 32 cycles.
    tms[0] = 0x01;
    std::array<uint8_t, 5> tdo{};
    ASSERT_EQ(tpc_any_sequence(device, 35, nullptr, tms.data(), tdo.data()), TPC_OK);
    EXPECT_EQ(bits_value(tdo.data(), 3, 32), k_hub_idcodes[1]);
    // The TAP stays in Shift-DR; a data scan continues the shift and returns device 0's IDCODE.
    std::array<uint8_t, 4> id{};
    // Device 1's IDCODE has already been shifted out, so continuing the shift in Shift-DR yields
    // device 0's IDCODE. The server must have followed the raw sequence's TAP state for this to
    // work.
    ASSERT_EQ(tpc_access_dr(device, 32, 16, 0, 0, nullptr, 0, 32, id.data()), TPC_OK);
    EXPECT_EQ(bits_value(id.data(), 0, 32), k_hub_idcodes[0]);
    tpc_close_device(device);
}

TEST_F(JtagServerTest, MisuseIsRefusedWithClearCodes) {
    TPC_OPEN* device = nullptr;
    // The device is opened but not locked, so the first scan is refused with
    // TPC_DEVICE_NOT_LOCKED.
    ASSERT_EQ(tpc_open_entire_device_chain(k_hub_id, &device, TPC_CHAIN_TYPE_JTAG, "Misuse Test"), TPC_OK);
    EXPECT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_DEVICE_NOT_LOCKED);
    // 2 is not an accepted pack mode.
    EXPECT_EQ(tpc_lock(device, 1000, 2), TPC_INVALID_ARGUMENT);
    ASSERT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_OK);
    const uint8_t bits[2] = {};
    // 1 is not an accepted end-state value.
    EXPECT_EQ(tpc_access_dr(device, 8, 1, 0, 8, bits, 0, 0, nullptr), TPC_INVALID_ARGUMENT);
    // A write starting at bit 4 with 8 bits ends at bit 12, past an 8-bit scan.
    EXPECT_EQ(tpc_access_dr(device, 8, 16, 4, 8, bits, 0, 0, nullptr), TPC_INVALID_ARGUMENT);
    // One bit more than the wire's maximum scan length is refused with TPC_OUT_OF_MEMORY.
    EXPECT_EQ(tpc_access_dr(device, k_tpc_wire_max_scan_bits + 1, 16, 0, 0, nullptr, 0, 0, nullptr),
              TPC_OUT_OF_MEMORY);
    EXPECT_EQ(tpc_lock_chain(4242, 100), TPC_INVALID_HANDLE);
    TPC_OPEN* other = nullptr;
    // The chain type 2 is refused, and the output handle stays null.
    EXPECT_EQ(tpc_open_entire_device_chain(k_hub_id, &other, 2, "Misuse Test"), TPC_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);
    // Unlocking what is not held is harmless: the engine does so on its failure paths.
    EXPECT_EQ(tpc_unlock_chain(k_hub_id), TPC_OK);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
}

TEST_F(JtagServerTest, SecondClientIsToldWhoHoldsTheDeviceUntilTheHolderDies) {
    pid_t holder = 0;
    // The child holds the hub device under the name "Holder Bench" and waits in pause() until it
    // is killed.
    const int report = m_lab.spawn(
        [](int out) {
            TPC_OPEN* device = open_locked(k_hub_id, "Holder Bench");
            send_report(out, device ? 'L' : 'F');
            pause();
        },
        &holder);
    ASSERT_EQ(read_report(report), 'L');

    TPC_OPEN* device = nullptr;
    // The device is opened under the chain lock, and the chain lock is released before trying the
    // device lock.
    ASSERT_EQ(tpc_lock_chain(k_hub_id, 10000), TPC_OK);
    ASSERT_EQ(tpc_open_entire_device_chain(k_hub_id, &device, TPC_CHAIN_TYPE_JTAG, "Second Bench"), TPC_OK);
    ASSERT_EQ(tpc_unlock_chain(k_hub_id), TPC_OK);
    // Both the timed lock and a scan attempt name the holder's application in their error info.
    EXPECT_EQ(tpc_lock(device, 300, TPC_PACK_LSB_FIRST), TPC_DEVICE_IN_USE);
    EXPECT_STREQ(tpc_get_error_info(), "Holder Bench");
    EXPECT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_DEVICE_LOCKED_ELSEWHERE);
    EXPECT_STREQ(tpc_get_error_info(), "Holder Bench");

    // After the holder is killed, its device lock must be released by the server within the 5000
    // ms wait.
    m_lab.kill_child(holder);
    EXPECT_EQ(tpc_lock(device, 5000, TPC_PACK_LSB_FIRST), TPC_OK);
    EXPECT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_OK);
    tpc_close_device(device);
    close(report);
}

TEST_F(JtagServerTest, ChainLockWaitsForAHolderThatDies) {
    pid_t holder = 0;
    const int report = m_lab.spawn(
        [](int out) {
            send_report(out, tpc_lock_chain(k_dut_id, 10000) == TPC_OK ? 'L' : 'F');
            pause();
        },
        &holder);
    ASSERT_EQ(read_report(report), 'L');
    // A 200 ms attempt against the child's held chain lock fails with TPC_CHAIN_IN_USE, and
    // opening the chain fails with TPC_CHAIN_LOCKED_ELSEWHERE.
    EXPECT_EQ(tpc_lock_chain(k_dut_id, 200), TPC_CHAIN_IN_USE);
    EXPECT_EQ(tpc_get_error_info(), own_comm()); // the holder's application (a fork of this program)
    TPC_OPEN* device = nullptr;
    EXPECT_EQ(tpc_open_entire_device_chain(k_dut_id, &device, TPC_CHAIN_TYPE_JTAG, "Waiter"),
              TPC_CHAIN_LOCKED_ELSEWHERE);

    // The holder is killed 300 ms into a 10 s wait. Getting the lock in under 5 s shows the wait
    // ends when the holder dies, rather than running out its timeout.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_lab.kill_child(holder);
    });
    const auto start = CLOCK::now();
    EXPECT_EQ(tpc_lock_chain(k_dut_id, 10000), TPC_OK);
    EXPECT_LT(elapsed_ms(start), 5000);
    killer.join();
    close(report);
}

TEST_F(JtagServerTest, DeviceLockWaitersAreServedFirstComeFirstServed) {
    TPC_OPEN* device = open_locked(k_hub_id, "First");
    ASSERT_NE(device, nullptr);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // Each waiter opens the hub chain, reports 'W' on its own report pipe and then blocks in
    // tpc_lock. Once granted, it writes its letter to the shared pipe and holds the lock for 100
    // ms before closing. The next waiter can only write its letter after that close, so the pipe's
    // order is the order in which the locks were granted.
    const auto waiter = [&](char name) {
        return m_lab.spawn([name, &pipes](int out) {
            TPC_OPEN* mine = nullptr;
            tpc_lock_chain(k_hub_id, 10000);
            tpc_open_entire_device_chain(k_hub_id, &mine, TPC_CHAIN_TYPE_JTAG, "Waiter");
            tpc_unlock_chain(k_hub_id);
            send_report(out, 'W');
            if (tpc_lock(mine, 10000, TPC_PACK_LSB_FIRST) == TPC_OK) {
                send_report(pipes[1], name);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            tpc_close_device(mine);
        });
    };
    const int b = waiter('B');
    ASSERT_EQ(read_report(b), 'W');
    // The pause gives B's lock request time to reach the server before C is spawned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // B's lock request is queued
    const int c = waiter('C');
    ASSERT_EQ(read_report(c), 'W');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closes this process's write end of the shared pipe; the children write their letters through
    // their own copies.
    close(pipes[1]);
    ASSERT_EQ(tpc_unlock(device), TPC_OK);
    // Unlocking hands the lock to B first, then to C, in the order their requests arrived.
    EXPECT_EQ(read_report(pipes[0]), 'B');
    EXPECT_EQ(read_report(pipes[0]), 'C');
    close(pipes[0]);
    close(b);
    close(c);
    tpc_close_device(device);
}

TEST_F(JtagServerTest, ServerGoneDuringACallIsAnErrorNotAHang) {
    pid_t holder = 0;
    const int report = m_lab.spawn(
        [](int out) {
            // The child holds the hub device, so the parent's lock call below has to wait.
            send_report(out, open_locked(k_hub_id, "Holder") ? 'L' : 'F');
            pause();
        },
        &holder);
    ASSERT_EQ(read_report(report), 'L');
    TPC_OPEN* device = nullptr;
    ASSERT_EQ(tpc_open_entire_device_chain(k_hub_id, &device, TPC_CHAIN_TYPE_JTAG, "Waiter"), TPC_OK);
    // The server is killed 300 ms into a 10 s lock wait. The wait must end in under 5 s with
    // TPC_SERVER_NOT_RUNNING, and the next call must report TPC_NET_DOWN.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_lab.kill_server();
    });
    const auto start = CLOCK::now();
    EXPECT_EQ(tpc_lock(device, 10000, TPC_PACK_LSB_FIRST), TPC_SERVER_NOT_RUNNING);
    EXPECT_LT(elapsed_ms(start), 5000);
    killer.join();
    EXPECT_EQ(tpc_lock_chain(k_hub_id, 1000), TPC_NET_DOWN);
    // A restarted server does not accept the old handle.
    m_lab.start_server();
    EXPECT_EQ(tpc_lock(device, 1000, TPC_PACK_LSB_FIRST), TPC_SERVER_NOT_RUNNING);
    EXPECT_EQ(tpc_close_device(device), TPC_OK);
    close(report);
}

// Sends raw bytes on a new connection and tells whether the server closed it.
bool server_closes_after(const std::string& socket_path, const std::vector<uint8_t>& bytes) {
    // Connects to the Unix socket, sends the bytes and then drains with a 2 s receive timeout. An
    // orderly close (recv returns 0) or a reset counts as closed. A connect failure or a timeout
    // returns false.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf always terminates sun_path, cutting a path that does not fit.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    [[maybe_unused]] const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::array<uint8_t, 256> buffer{};
    ssize_t got = 0;
    while ((got = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
    }
    const bool reset = got < 0 && errno == ECONNRESET; // closed with our bytes still unread
    close(fd);
    return got == 0 || reset;
}

TEST_F(JtagServerTest, MalformedFramesCloseOnlyThatConnection) {
    // The HELLO payload is the wire version, a text and a u32. The valid frame is then damaged in
    // separate copies.
    TPC_WIRE_WRITER hello;
    hello.put_u32(k_tpc_wire_version);
    hello.put_text("raw");
    hello.put_u32(1);
    std::vector<uint8_t> bad_magic = hello.frame(TPC_WIRE_HELLO, 1);
    // The first byte is inverted.
    bad_magic[0] ^= 0xFF;
    std::vector<uint8_t> oversize = hello.frame(TPC_WIRE_HELLO, 1);
    // Bytes 4 to 7 of the frame are all set to 0xFF.
    oversize[4] = oversize[5] = oversize[6] = oversize[7] = 0xFF;
    TPC_WIRE_WRITER old;
    old.put_u32(99);
    old.put_text("raw");
    old.put_u32(1);
    // The four frames are: bad first byte, damaged bytes 4 to 7, a HELLO with version 99, and an
    // empty LIST_HARDWARE frame sent with no HELLO before it.
    const std::vector<uint8_t> cases[] = {bad_magic, oversize, old.frame(TPC_WIRE_HELLO, 1),
                                          TPC_WIRE_WRITER{}.frame(TPC_WIRE_LIST_HARDWARE, 1)};
    for (const std::vector<uint8_t>& frame : cases) {
        EXPECT_TRUE(server_closes_after(m_lab.socket_path(), frame));
    }
    TPC_HARDWARE hardware{};
    // After each bad connection has been closed, a normal client is still served.
    EXPECT_EQ(tpc_find_hardware(k_hub_id, &hardware, 1000), TPC_OK);
}

// socket_mode and socket_group open the socket to one group; a group that does not exist
// stops the server with its name.
TEST(JtagServerSocketTest, SocketModeAndGroupAreApplied) {
    // Each case writes an ini file that sets mode 0660 and a group, then starts a separate server
    // process. The process's own group must be applied to the socket; a group that does not exist
    // must stop the server with that group named.
    char folder[] = "/tmp/khjtag-group-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string socket = std::string(folder) + "/server.sock";
    const group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    struct CASE {
        std::string group;
        std::string error; // "" = starts
    };
    const CASE cases[] = {
        {own->gr_name, ""},
        {"khbench-no-such-group", "khjtagserver: socket_group 'khbench-no-such-group': no such group"},
    };
    for (const CASE& c : cases) {
        const std::string config = std::string(folder) + "/server.ini";
        std::ofstream(config) << "[server]\nsocket = " << socket
                              << "\nsocket_mode = 0660\nsocket_group = " << c.group << "\n";
        pid_t server = 0;
        const std::string error =
            khlab::start_server(config, socket, std::string(folder) + "/server.log", false, server);
        if (c.error.empty()) {
            ASSERT_EQ(error, "") << c.group;
            struct stat info {};
            ASSERT_EQ(stat(socket.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0660u);
            // Only the permission bits are compared with 0660.
            EXPECT_EQ(info.st_gid, own->gr_gid);
        } else {
            EXPECT_EQ(error, "the JTAG server did not start: " + c.error);
        }
        khlab::end_process(server);
    }
    std::filesystem::remove_all(folder);
}

// The Unix socket is what clients and the lab's start-up wait for: it answers only once every
// listener is up, so a server that cannot take its TCP port never seems to have started.
TEST(JtagServerSocketTest, TheSocketAnswersOnlyOnceTheTcpPortListensToo) {
    // The address is zero-filled, so the bind asks for any free loopback port. getsockname reads
    // back the port that was given, and the held socket keeps it busy while the server tries to
    // listen there.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
    char folder[] = "/tmp/khjtag-start-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    khjtag::SERVER_CONFIG config;
    config.socket_path = std::string(folder) + "/server.sock";
    config.tcp_port = ntohs(address.sin_port);
    // A token is set so that the start fails on the busy port, not on a missing token.
    config.tcp_token = k_tcp_token;
    {
        khjtag::JTAG_SERVER server(config);
        std::string error;
        EXPECT_FALSE(server.start(error));
        EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(config.tcp_port)),
                  std::string::npos)
            << error;
        EXPECT_FALSE(tpc_wire_unix_answers(config.socket_path))
            << "the socket answers for a server that cannot serve";
    }
    close(holder);
    std::filesystem::remove_all(folder);
}

TEST_F(JtagServerTest, SocketIsPrivateAndASecondServerIsRefused) {
    struct stat info {};
    ASSERT_EQ(stat(m_lab.socket_path().c_str(), &info), 0);
    // The lab's default socket admits only the server's user.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Starts a second server on the same configuration and captures its stderr. It must exit with
    // status 1 and put, as the first line of its log, a message saying another server is listening
    // on that socket.
    const std::string command = khlab::khjtagserver_executable() + " --config " + m_lab.folder() +
                                "/server.ini 2>" + m_lab.folder() + "/second.log";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    std::ifstream log(m_lab.folder() + "/second.log");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, "khjtagserver: another server is listening on " + m_lab.socket_path());
}

TEST(JtagServerConfigTest, BadFilesAreRejectedWithTheLine) {
    struct CASE {
        const char* text;
        const char* error;
    };
    const CASE cases[] = {
        {"[cable]\nname = A\naddress = h:1\nspeed = 3\n", "f:4: unknown cable key 'speed'"},
        {"[cable]\nname = A\n", "f:1: cable without name or address"},
        {"[cable]\nname = A\naddress = h:1\nid = 5\n[cable]\nname = B\naddress = h:2\nid = 5\n",
         "f:5: duplicate cable id 5"},
        {"[server]\ntcp_port = 70000\n", "f:2: bad tcp_port '70000'"},
        {"[server]\ntcp_token = ab#cd\ntcp_token = a b\n",
         "f:3: tcp_token must be 1 to 127 letters, digits or - _ . + / ="},
        {"[server]\nhello_timeout_ms = 0\n", "f:2: bad hello_timeout_ms '0' (1 to 3600000)"},
        {"[server]\nstall_timeout_ms = 3600001\n", "f:2: bad stall_timeout_ms '3600001' (1 to 3600000)"},
        {"[server]\nframe_timeout_ms = 0\n", "f:2: bad frame_timeout_ms '0' (1 to 3600000)"},
        {"[server]\nframe_memory_mb = 0\n", "f:2: bad frame_memory_mb '0' (1 to 65536)"},
        {"[cable]\nbackend = usb\n", "f:2: unknown backend 'usb'"},
        {"[cables]\n", "f:1: unknown section [cables]"},
        {"[server]\nsocket_mode = 0666\n",
         "f:2: socket_mode must be 0600 (the server's user only) or 0660 (its group too)"},
        {"[cable]\nxvc_budget = both\n", "f:2: xvc_budget must be shared or per_vector"},
        {"[cable]\nqueue_writes = 1\n", "f:2: queue_writes must be yes or no"},
        {"name\n", "f:1: expected 'key = value'"},
    };
    for (const CASE& c : cases) {
        khjtag::SERVER_CONFIG config;
        std::string error;
        EXPECT_FALSE(khjtag::parse_server_config(c.text, "f", config, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    khjtag::SERVER_CONFIG config;
    std::string error;
    // A cable with no port or id gets the port "xvc@" plus its address, and an id derived from its
    // name and that port.
    ASSERT_TRUE(khjtag::parse_server_config("[cable] # hub\nname = A\naddress = h:1\n", "f", config, error))
        << error;
    EXPECT_EQ(config.cables[0].port, "xvc@h:1");
    EXPECT_EQ(config.cables[0].id, khjtag::derived_cable_id("A", "xvc@h:1"));
}

// The commented sample a site copies to /etc/khbench/khjtagserver.ini is a configuration
// the server takes, with the socket the service's site settings name.
TEST(JtagServerConfigTest, ShippedSampleIsAValidConfiguration) {
    khjtag::SERVER_CONFIG config;
    std::string error;
    // The packaged file is read from the source tree.
    ASSERT_TRUE(khjtag::read_server_config(KHBENCH_SOURCE_DIR "/packaging/khjtagserver.ini", config, error))
        << error;
    EXPECT_EQ(config.socket_path, "/run/khbench/khjtagserver.sock");
    EXPECT_EQ(config.socket_mode, 0660u);
    EXPECT_EQ(config.socket_group, "khbench");
    ASSERT_EQ(config.cables.size(), 2u);
    EXPECT_EQ(config.cables[0].name, "KH-Hub");
    EXPECT_EQ(config.cables[1].name, "KH-DUT");
}

TEST(JtagServerConfigTest, WrittenFilesReadBackUnchanged) {
    // Every key away from its default, and a cable with every key at its default.
    khjtag::SERVER_CONFIG config;
    config.server_name = "lab-7";
    config.socket_path = "/tmp/khjtag-roundtrip.sock";
    config.tcp_port = 4242;
    config.tcp_token = "Zq-9_a.b+c/d=";
    config.busy_poll_us = 0;
    config.hello_timeout_ms = 250;
    config.stall_timeout_ms = 400;
    config.frame_timeout_ms = 600;
    config.frame_memory_mb = 12;
    config.socket_mode = 0660;
    config.socket_group = "khbench";
    khjtag::CABLE_CONFIG full;
    full.name = "KH-Hub";
    full.backend = "xvc";
    full.address = "127.0.0.1:2542";
    full.port = "xvc-hub@127.0.0.1";
    full.id = 101;
    full.tck_hz = 1000000;
    full.max_devices = 7;
    full.xvc_budget_per_vector = true;
    full.queue_writes = true;
    full.queue_delay_us = 300000;
    khjtag::CABLE_CONFIG plain;
    plain.name = "Spare";
    plain.address = "h:1";
    config.cables = {full, plain};
    const std::string text = khjtag::format_server_config(config);
    khjtag::SERVER_CONFIG back;
    std::string error;
    ASSERT_TRUE(khjtag::parse_server_config(text, "f", back, error)) << error << "\n" << text;
    // Comparing formatted texts checks every field at once. The explicit checks that follow test
    // selected values field by field.
    EXPECT_EQ(khjtag::format_server_config(back), khjtag::format_server_config([&] {
                  khjtag::SERVER_CONFIG expected = config;
                  expected.cables[1].port = "xvc@h:1"; // what the reader derives for a cable without them
                  expected.cables[1].id = khjtag::derived_cable_id("Spare", "xvc@h:1");
                  return expected;
              }()));
    EXPECT_EQ(back.tcp_port, 4242);
    EXPECT_EQ(back.tcp_token, "Zq-9_a.b+c/d=");
    EXPECT_EQ(back.busy_poll_us, 0u);
    EXPECT_EQ(back.hello_timeout_ms, 250u);
    EXPECT_EQ(back.stall_timeout_ms, 400u);
    EXPECT_EQ(back.frame_timeout_ms, 600u);
    EXPECT_EQ(back.frame_memory_mb, 12u);
    EXPECT_EQ(back.socket_mode, 0660u);
    EXPECT_EQ(back.socket_group, "khbench");
    EXPECT_TRUE(back.cables[0].xvc_budget_per_vector);
    EXPECT_EQ(back.cables[0].queue_delay_us, 300000u);
    EXPECT_EQ(back.cables[0].max_devices, 7u);

    // The file is the owner's only.
    char folder[] = "/tmp/khjtag-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/server.ini";
    ASSERT_TRUE(khjtag::write_server_config(path, config, error)) << error;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(khjtag::write_server_config(std::string(folder) + "/none/server.ini", config, error));
    EXPECT_EQ(error, std::string(folder) + "/none/server.ini: cannot be written");
    std::filesystem::remove_all(folder);
}

} // namespace
