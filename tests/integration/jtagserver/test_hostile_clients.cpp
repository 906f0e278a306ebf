// khjtagserver under hostile clients, through the real server process: a connection
// that never completes its HELLO is closed after the server's hello time-out; a lock
// holder that stops reading its replies loses its locks after the lock time-out and
// the next waiter gets the cable; garbage, cut frames, a length field of 0xFFFFFFFF
// and hundreds of connections at once neither end the server nor keep a
// well-behaved client waiting, and do not make the server hold much memory; the TCP
// port cannot take the Unix socket's connection slots; requests that stall halfway
// are held within the server's budget for them and closed after the frame time-out;
// requests that wait for that budget get it once it is given back, however it is (a
// cable's job ends, a connection is closed by its time-out while nothing else happens),
// and none of it goes missing.
#include "jtag_lab.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr uint32_t k_hello_timeout_ms = 300;
constexpr uint32_t k_stall_timeout_ms = 500;

long elapsed_ms(CLOCK::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(CLOCK::now() - since).count());
}

// A lab whose server has short time-outs (the hello time-out may be set apart) and,
// when asked, a small budget for requests being received.
std::unique_ptr<JTAG_LAB> hostile_lab(uint32_t hello_timeout_ms = k_hello_timeout_ms,
                                      uint32_t frame_memory_mb = 0, uint32_t frame_timeout_ms = 0) {
    return std::make_unique<JTAG_LAB>([=](khjtag::SERVER_CONFIG& config) {
        config.hello_timeout_ms = hello_timeout_ms;
        config.stall_timeout_ms = k_stall_timeout_ms;
        if (frame_memory_mb != 0) {
            config.frame_memory_mb = frame_memory_mb;
        }
        if (frame_timeout_ms != 0) {
            config.frame_timeout_ms = frame_timeout_ms;
        }
    });
}

// The server's own counts, asked on a connection of this process.
TPC_SERVER_STATUS server_status() {
    TPC_SERVER_STATUS status{};
    EXPECT_EQ(tpc_get_server_status(&status, 2000), TPC_OK) << tpc_get_error_info();
    return status;
}

std::vector<uint8_t> frame(uint16_t type, uint32_t request_id, const std::vector<uint32_t>& words) {
    TPC_WIRE_WRITER writer;
    for (const uint32_t word : words) {
        writer.put_u32(word);
    }
    return writer.frame(type, request_id);
}

// A header alone, announcing `length` payload bytes.
std::vector<uint8_t> header(uint16_t type, uint32_t length) {
    std::vector<uint8_t> bytes(k_tpc_wire_header_size);
    tpc_wire_encode_header(TPC_WIRE_HEADER{k_tpc_wire_magic, length, type, 0, 1}, bytes.data());
    return bytes;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A request answered with TPC_OK on an open raw connection.
bool request_ok(RAW_CLIENT& client, const std::vector<uint8_t>& request,
                std::vector<uint8_t>* payload = nullptr) {
    TPC_WIRE_HEADER reply{};
    uint32_t error = 99;
    return client.send_all(request) && client.receive(reply, error, payload) && error == TPC_OK;
}

// The server process still runs.
bool alive(const JTAG_LAB& lab) {
    return lab.server_pid() > 0 && kill(lab.server_pid(), 0) == 0 &&
           waitpid(lab.server_pid(), nullptr, WNOHANG) == 0;
}

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A well-behaved client on a fresh connection: finds the hub cable, takes its chain,
// scans it and reads its two devices; whether it was served. Its calls wait up to 10 s
// for the server, far less than the hostile connections around it take to be closed
// by their time-outs (a minute for HELLO), so a server held up by one of them fails it;
// how long a client waits beside others is measured by bench/bench_jtag_contention.
bool serve_a_client() {
    tpc_disconnect();
    TPC_HARDWARE hardware{};
    uint32_t count = 4;
    TPC_DEVICE devices[4]{};
    const bool served = tpc_find_hardware(k_hub_id, &hardware, 10000) == TPC_OK &&
                        tpc_lock_chain(k_hub_id, 10000) == TPC_OK &&
                        tpc_scan_device_chain(k_hub_id) == TPC_OK &&
                        tpc_read_device_chain(k_hub_id, &count, devices, true) == TPC_OK && count == 2 &&
                        tpc_unlock_chain(k_hub_id) == TPC_OK;
    tpc_disconnect();
    return served;
}

TEST(JtagServerHostileTest, ConnectionWithoutHelloIsClosedAfterTheHelloTimeout) {
    const auto lab = hostile_lab();
    const std::vector<uint8_t> hello = hello_frame(1);
    struct CASE {
        const char* name;
        std::vector<uint8_t> bytes; // sent right after connecting
    };
    const CASE cases[] = {
        {"nothing", {}},
        {"half a header", std::vector<uint8_t>(hello.begin(), hello.begin() + 7)},
        {"a HELLO header without its payload", std::vector<uint8_t>(hello.begin(), hello.begin() + 16)},
        {"a HELLO cut one byte short", std::vector<uint8_t>(hello.begin(), hello.end() - 1)},
    };
    std::vector<std::unique_ptr<RAW_CLIENT>> silent;
    for (const CASE& c : cases) {
        silent.push_back(std::make_unique<RAW_CLIENT>(lab->socket_path()));
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_TRUE(silent.back()->send_all(c.bytes));
    }
    RAW_CLIENT greeted(lab->socket_path());
    ASSERT_TRUE(request_ok(greeted, hello));
    const auto start = CLOCK::now();
    for (size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(silent[i]->closed_by_server(k_hello_timeout_ms + 2000));
    }
    EXPECT_GE(elapsed_ms(start), static_cast<long>(k_hello_timeout_ms) - 100);
    // A connection that said HELLO stays, however long it keeps quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(request_ok(greeted, TPC_WIRE_WRITER{}.frame(TPC_WIRE_LIST_HARDWARE, 2)));
    EXPECT_TRUE(alive(*lab));
}

TEST(JtagServerHostileTest, LockHolderThatStopsReadingLosesItsLockToTheNextWaiter) {
    const auto lab = hostile_lab();
    enum HELD { CHAIN_LOCK, DEVICE_LOCK };
    for (const HELD held : {CHAIN_LOCK, DEVICE_LOCK}) {
        SCOPED_TRACE(held == CHAIN_LOCK ? "chain lock" : "device lock");
        RAW_CLIENT stalled(lab->socket_path());
        ASSERT_TRUE(request_ok(stalled, hello_frame(1, "Stalled Bench")));
        ASSERT_TRUE(request_ok(stalled, frame(TPC_WIRE_LOCK_CHAIN, 2, {k_hub_id, 1000})));
        if (held == DEVICE_LOCK) {
            TPC_WIRE_WRITER open;
            open.put_u32(k_hub_id);
            open.put_u32(TPC_CHAIN_TYPE_JTAG);
            open.put_text("Stalled Bench");
            std::vector<uint8_t> payload;
            ASSERT_TRUE(request_ok(stalled, open.frame(TPC_WIRE_OPEN_DEVICE, 3), &payload));
            TPC_WIRE_READER reader(payload.data(), payload.size());
            reader.get_u32();
            reader.get_text();
            const uint32_t handle = reader.get_u32();
            ASSERT_TRUE(request_ok(stalled, frame(TPC_WIRE_UNLOCK_CHAIN, 4, {k_hub_id})));
            ASSERT_TRUE(
                request_ok(stalled, frame(TPC_WIRE_LOCK_DEVICE, 5, {handle, 1000, TPC_PACK_LSB_FIRST})));
        }
        // Requests keep coming, their replies are never read: the replies fill the
        // socket, then the server stops reading requests.
        const size_t sent = stalled.flood(TPC_WIRE_WRITER{}.frame(TPC_WIRE_LIST_HARDWARE, 6), 8u << 20);
        EXPECT_LT(sent, 8u << 20) << "the server read every request of a client that reads no reply";

        const auto start = CLOCK::now();
        TPC_OPEN* device = nullptr;
        if (held == CHAIN_LOCK) {
            EXPECT_EQ(tpc_lock_chain(k_hub_id, 5000), TPC_OK);
        } else {
            ASSERT_EQ(tpc_lock_chain(k_hub_id, 5000), TPC_OK);
            ASSERT_EQ(tpc_open_entire_device_chain(k_hub_id, &device, TPC_CHAIN_TYPE_JTAG, "Next Bench"),
                      TPC_OK);
            ASSERT_EQ(tpc_unlock_chain(k_hub_id), TPC_OK);
            EXPECT_EQ(tpc_lock(device, 5000, TPC_PACK_LSB_FIRST), TPC_OK);
        }
        const long waited = elapsed_ms(start);
        EXPECT_LT(waited, 4000);
        EXPECT_TRUE(stalled.closed_by_server(2000));
        if (device != nullptr) {
            EXPECT_EQ(tpc_access_ir(device, 20, nullptr, nullptr, 0), TPC_OK);
            EXPECT_EQ(tpc_close_device(device), TPC_OK);
        } else {
            EXPECT_EQ(tpc_unlock_chain(k_hub_id), TPC_OK);
        }
        tpc_disconnect();
    }
    EXPECT_TRUE(alive(*lab));
}

TEST(JtagServerHostileTest, GarbageCutFramesAndHugeLengthsNeverStallOtherClients) {
    const auto lab = hostile_lab(60000);
    std::mt19937 random(15);
    std::vector<uint8_t> garbage(4096);
    for (uint8_t& byte : garbage) {
        byte = static_cast<uint8_t>(random());
    }
    const std::vector<uint8_t> hello = hello_frame(1);
    std::vector<uint8_t> old_version = hello;
    old_version[k_tpc_wire_header_size] = 99;
    struct CASE {
        const char* name;
        std::vector<uint8_t> bytes; // sent on a connection of its own
        bool closed;                // the server closes that connection
    };
    const CASE cases[] = {
        {"garbage", garbage, true},
        {"a length of 0xFFFFFFFF", header(TPC_WIRE_HELLO, 0xFFFFFFFFu), true},
        {"a length of 0xFFFFFFFF after HELLO", hello + header(TPC_WIRE_SCAN, 0xFFFFFFFFu), true},
        {"a long HELLO", header(TPC_WIRE_HELLO, 1u << 20) + garbage, true},
        {"garbage after HELLO", hello + garbage, true},
        {"a reply instead of a request", hello + header(TPC_WIRE_LIST_HARDWARE | TPC_WIRE_REPLY, 0), true},
        {"another protocol version", old_version, true},
        {"a frame cut short after HELLO", hello + header(TPC_WIRE_SCAN, 1000) + std::vector<uint8_t>(100, 7),
         false},
        {"the longest payload announced, 100 bytes sent",
         hello + header(TPC_WIRE_SCAN, k_tpc_wire_max_payload) + std::vector<uint8_t>(100, 0), false},
    };
    std::vector<std::unique_ptr<RAW_CLIENT>> clients;
    for (const CASE& c : cases) {
        clients.push_back(std::make_unique<RAW_CLIENT>(lab->socket_path()));
        ASSERT_TRUE(clients.back()->connected());
        clients.back()->send_all(c.bytes);
    }
    EXPECT_TRUE(serve_a_client());
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(clients[i]->closed_by_server(cases[i].closed ? 2000 : 200), cases[i].closed);
    }
    EXPECT_TRUE(alive(*lab));
    EXPECT_LT(resident_kib(lab->server_pid()), 64 * 1024);
}

TEST(JtagServerHostileTest, HundredsOfConnectionsAtOnceNeitherEndNorBlockTheServer) {
    // More connections than the server keeps (256), and a hello time-out long enough
    // that none of them goes away by itself during the test.
    const auto lab = hostile_lab(60000);
    const std::vector<uint8_t> hello = hello_frame(1);
    std::vector<std::unique_ptr<RAW_CLIENT>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<RAW_CLIENT>(lab->socket_path()));
        ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
        if (i % 20 == 0) {
            // Now and then a client that said HELLO and announces the longest payload.
            clients.back()->send_all(hello + header(TPC_WIRE_SCAN, k_tpc_wire_max_payload) +
                                     std::vector<uint8_t>(64, 0));
        } else if (i % 3 == 0) {
            clients.back()->send_all(hello);
        }
    }
    EXPECT_TRUE(serve_a_client()) << "a well-behaved client was not served";
    EXPECT_TRUE(alive(*lab));
    EXPECT_LT(resident_kib(lab->server_pid()), 64 * 1024);
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(serve_a_client());
    EXPECT_TRUE(alive(*lab));
}

TEST(JtagServerHostileTest, TheTcpPortCannotTakeTheUnixSocketsConnections) {
    // 300 connections over TCP that present the token, say HELLO and then idle.
    const auto lab = hostile_lab(60000);
    std::vector<std::unique_ptr<RAW_CLIENT>> idle;
    int kept = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        auto client = std::make_unique<RAW_CLIENT>(lab->tcp_port());
        ASSERT_TRUE(client->connected()) << "connection " << i;
        TPC_WIRE_HEADER reply{};
        uint32_t error = 99;
        std::vector<uint8_t> payload;
        client->send_all(token_frame(1) + hello_frame(2));
        ASSERT_TRUE(client->receive(reply, error, &payload)) << "connection " << i;
        if (reply.request_id == k_tpc_wire_notice_id) {
            TPC_WIRE_READER reader(payload.data(), payload.size());
            reader.get_u32();
            EXPECT_EQ(error, TPC_CONNECTION_REFUSED);
            EXPECT_EQ(reader.get_text(), "too many connections");
            EXPECT_TRUE(client->closed_by_server(2000));
            ++refused;
            continue;
        }
        EXPECT_EQ(error, TPC_OK);
        ASSERT_TRUE(client->receive(reply, error));
        EXPECT_EQ(error, TPC_OK);
        ++kept;
        idle.push_back(std::move(client));
    }
    EXPECT_EQ(kept, 64);
    EXPECT_EQ(refused, 300 - 64);
    // The Unix socket serves as ever.
    EXPECT_TRUE(serve_a_client()) << "a client of the Unix socket was not served";
    const TPC_SERVER_STATUS status = server_status();
    EXPECT_EQ(status.tcp_connections, 64u);
    EXPECT_EQ(status.tcp_slots, 64u);
    EXPECT_GE(status.unix_slots, 200u);
    // A TCP client of the library is told why it was not taken.
    site_setting_override("jtag_server", "tcp:127.0.0.1:" + std::to_string(lab->tcp_port()));
    tpc_disconnect();
    uint32_t count = 0;
    EXPECT_EQ(tpc_get_hardware_list(nullptr, &count, 2000), TPC_CONNECTION_REFUSED);
    EXPECT_EQ(
        std::string(tpc_get_error_info()),
        "cannot reach the JTAG server at tcp:127.0.0.1:" + std::to_string(lab->tcp_port()) +
            " (jtag_server, from the program): the JTAG server refused the connection: too many connections");
    site_setting_override("jtag_server", "unix:" + lab->socket_path());
    tpc_disconnect();
    idle.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_status().tcp_connections, 0u);
    EXPECT_TRUE(alive(*lab));
}

// Whether `condition` holds within `seconds`, asked every 10 ms.
bool soon(const std::function<bool()>& condition, int seconds = 30) {
    const auto end = CLOCK::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (CLOCK::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(JtagServerHostileTest, RequestsThatWaitForTheBudgetGetItOnceItIsGivenBack) {
    // A budget of 2 MiB for requests being received. A child's scan of 1.5 MiB takes it
    // while the DUT's cable server holds the scan back. Four requests of 768 KiB come
    // in, one after the other, and wait: A and B send 512 KiB and stall, C sends all of
    // it, D sends 512 KiB and stalls. Each sends its header with the first 32 KiB at
    // once, so the server has read some of each waiting payload. Once the cable lets the
    // scan go, its budget goes to A and B; once they are closed by their frame time-out
    // (nothing else happens in the server meanwhile), to C, which is answered, and to D,
    // which its own time-out closes in turn. Then the whole budget is there again.
    constexpr uint32_t k_budget_mb = 2;
    constexpr uint32_t k_frame_timeout_ms = 1000;
    constexpr uint32_t k_scan_bits = 12u << 20; // 1.5 MiB of TDI
    constexpr uint32_t k_request = 768u << 10;
    constexpr size_t k_first = 32u << 10; // payload bytes sent with the header
    const auto lab = hostile_lab(60000, k_budget_mb, k_frame_timeout_ms);
    lab->dut().hold_shifts(true);
    const int report = lab->spawn([](int out) {
        tpc_disconnect();
        TPC_OPEN* dut = open_locked(k_dut_id, "Long Scan");
        std::vector<uint8_t> tdi(k_scan_bits / 8, 0xA5);
        std::vector<uint8_t> tdo(tdi.size());
        const bool scanned = dut && tpc_access_dr(dut, k_scan_bits, 0, 0, k_scan_bits, tdi.data(), 0,
                                                  k_scan_bits, tdo.data()) == TPC_OK;
        send_report(out, scanned ? 'D' : 'F');
    });
    ASSERT_TRUE(soon([&] { return lab->dut().shift_held(); })) << "the scan never reached the cable";

    struct WAITER {
        const char* name;
        size_t sent; // payload bytes sent, then nothing
    };
    const WAITER waiters[] = {{"A", 512u << 10}, {"B", 512u << 10}, {"C", k_request}, {"D", 512u << 10}};
    std::vector<std::unique_ptr<RAW_CLIENT>> clients;
    std::vector<std::thread> senders;
    for (const WAITER& waiter : waiters) {
        clients.push_back(std::make_unique<RAW_CLIENT>(lab->socket_path()));
        RAW_CLIENT& client = *clients.back();
        ASSERT_TRUE(request_ok(client, hello_frame(1)));
        std::vector<uint8_t> bytes = header(TPC_WIRE_SCAN, k_request);
        bytes.resize(bytes.size() + waiter.sent, 0); // a scan of handle 0: a bad request
        const std::vector<uint8_t> first(bytes.begin(), bytes.begin() + k_tpc_wire_header_size + k_first);
        ASSERT_TRUE(client.send_all(first));
        const uint32_t waiting = static_cast<uint32_t>(clients.size());
        ASSERT_TRUE(soon([&] { return server_status().waiting_for_budget == waiting; })) << waiter.name;
        senders.emplace_back(
            [&client, rest = std::vector<uint8_t>(bytes.begin() + first.size(), bytes.end())] {
                client.send_all(rest); // ends early when the server closes the connection
            });
    }
    lab->dut().hold_shifts(false);

    EXPECT_EQ(read_report(report), 'D') << "the scan that held the budget failed";
    close(report);
    TPC_WIRE_HEADER reply{};
    uint32_t error = 0;
    const bool answered = clients[2]->readable(30000) && clients[2]->receive(reply, error);
    EXPECT_TRUE(answered) << "C waited for the budget and was never read";
    EXPECT_EQ(error, TPC_INVALID_ARGUMENT);
    bool closed = true;
    for (const size_t stalled : {0, 1, 3}) {
        const bool gone = clients[stalled]->closed_by_server(30000);
        EXPECT_TRUE(gone) << waiters[stalled].name << " was never closed";
        closed = closed && gone;
    }
    if (!answered || !closed) {
        lab->kill_server(); // the senders it never read from end, and so does the test
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(answered && closed);

    // The whole budget is free: a request of exactly that length is read and answered.
    const TPC_SERVER_STATUS status = server_status();
    EXPECT_EQ(status.waiting_for_budget, 0u);
    EXPECT_LT(status.buffered_bytes, uint64_t{1} << 20);
    std::vector<uint8_t> whole = header(TPC_WIRE_SCAN, k_budget_mb << 20);
    whole.resize(whole.size() + (k_budget_mb << 20), 0);
    std::thread sender([&] { clients[2]->send_all(whole); });
    const bool read = clients[2]->readable(30000) && clients[2]->receive(reply, error);
    EXPECT_TRUE(read) << "part of the budget went missing";
    EXPECT_EQ(error, TPC_INVALID_ARGUMENT);
    if (!read) {
        lab->kill_server();
    }
    sender.join();
    EXPECT_TRUE(alive(*lab));
}

TEST(JtagServerHostileTest, StalledRequestsAreHeldWithinTheBudgetAndClosedAfterTheFrameTimeout) {
    // A budget of 8 MiB for requests being received, a frame time-out of 1 s. Twenty
    // connections start a request and stall: ten announce the longest payload and send
    // 60 MiB of it (above the budget: read and dropped), ten announce 3 MiB and send
    // 2 MiB (two at a time fit the budget, the others wait for it).
    constexpr uint32_t k_budget_mb = 8;
    constexpr uint32_t k_frame_timeout_ms = 1000;
    const auto lab = hostile_lab(60000, k_budget_mb, k_frame_timeout_ms);
    struct STALLER {
        uint32_t announced; // payload length of the header
        size_t sent;        // payload bytes sent, then nothing
    };
    std::vector<STALLER> stallers(10, STALLER{k_tpc_wire_max_payload, 60u << 20});
    stallers.resize(20, STALLER{3u << 20, 2u << 20});
    std::vector<std::unique_ptr<RAW_CLIENT>> clients;
    for (size_t i = 0; i < stallers.size(); ++i) {
        clients.push_back(std::make_unique<RAW_CLIENT>(lab->socket_path()));
        ASSERT_TRUE(request_ok(*clients.back(), hello_frame(1)));
    }
    std::vector<std::thread> senders;
    const auto start = CLOCK::now();
    for (size_t i = 0; i < stallers.size(); ++i) {
        senders.emplace_back([&, i] {
            std::vector<uint8_t> bytes = header(TPC_WIRE_SCAN, stallers[i].announced);
            bytes.resize(bytes.size() + stallers[i].sent, 0x5A);
            clients[i]->send_all(bytes); // ends early when the server closes the connection
        });
    }
    // Meanwhile a well-behaved client is served, again and again.
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(serve_a_client()) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool all_closed = true;
    for (size_t i = 0; i < clients.size(); ++i) {
        const bool closed = clients[i]->closed_by_server(30000);
        EXPECT_TRUE(closed) << "stalled connection " << i;
        all_closed = all_closed && closed;
    }
    if (!all_closed) {
        lab->kill_server(); // the senders it never read from end, and so does the test
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(all_closed);
    // Five rounds of two 3 MiB requests, each closed after its time-out, at the least.
    EXPECT_GE(elapsed_ms(start), 5 * static_cast<long>(k_frame_timeout_ms) - 200);
    const TPC_SERVER_STATUS status = server_status();
    EXPECT_EQ(status.frame_budget, uint64_t{k_budget_mb} << 20);
    EXPECT_LE(status.peak_buffered_bytes, (uint64_t{k_budget_mb} << 20) + (1u << 20))
        << "the server held more than its budget for requests being received";
    EXPECT_GE(status.peak_buffered_bytes, uint64_t{4} << 20) << "two 3 MiB requests were held at once";
    EXPECT_LT(status.buffered_bytes, uint64_t{1} << 20);
    EXPECT_EQ(status.waiting_for_budget, 0u);

    // A request above the budget that comes in whole is answered, not closed.
    RAW_CLIENT whole(lab->socket_path());
    ASSERT_TRUE(request_ok(whole, hello_frame(1)));
    std::vector<uint8_t> bytes = header(TPC_WIRE_SCAN, 9u << 20);
    bytes.resize(bytes.size() + (9u << 20), 0);
    TPC_WIRE_HEADER reply{};
    uint32_t error = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(whole.send_all(bytes) && whole.receive(reply, error, &payload));
    EXPECT_EQ(error, TPC_OUT_OF_MEMORY);
    TPC_WIRE_READER reader(payload.data(), payload.size());
    reader.get_u32();
    EXPECT_EQ(reader.get_text(), "request of 9437184 bytes: above the 8 MiB this server holds for one");
    EXPECT_TRUE(request_ok(whole, TPC_WIRE_WRITER{}.frame(TPC_WIRE_LIST_HARDWARE, 2)));
    EXPECT_TRUE(alive(*lab));
}

} // namespace
