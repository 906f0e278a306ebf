// The bench under hostile local users, end to end: a kept lab whose JTAG server also
// listens on TCP (with its token) and holds at most 8 MiB of requests being received.
// Twenty TCP connections that announce 64 MiB requests and send 60 MiB of each, and 300
// connections over TCP that say HELLO and idle, keep neither 'khbench bench status' nor
// a run from working on the Unix socket; a TCP client is told that there are too many
// connections; and the server's own count of the bytes it holds for requests stays
// within its budget.
#include "bench_cli.h"

#include "cfg/site_settings.h"
#include "khlab.h"
#include "tpc/tpc.h"
#include "tpc/tpc_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <regex>

using namespace bench_cli;

namespace {

constexpr uint32_t k_budget_mb = 8;
const std::string k_token = "e2e-token-5c1d";

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// One hostile connection over TCP, speaking the wire protocol by hand.
class TCP_PEER {
public:
    explicit TCP_PEER(uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        const timeval timeout{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~TCP_PEER() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    TCP_PEER(const TCP_PEER&) = delete;
    TCP_PEER& operator=(const TCP_PEER&) = delete;

    // Sends the token and HELLO; true when both are answered 0, false when the server
    // refused the connection (its notice names the reason in `refusal`).
    bool greet(std::string& refusal) {
        TPC_WIRE_WRITER token;
        token.put_text(k_token);
        TPC_WIRE_WRITER hello;
        hello.put_u32(k_tpc_wire_version);
        hello.put_text("hostile");
        hello.put_u32(static_cast<uint32_t>(getpid()));
        std::vector<uint8_t> bytes = token.frame(TPC_WIRE_TOKEN, 1);
        const std::vector<uint8_t> second = hello.frame(TPC_WIRE_HELLO, 2);
        bytes.insert(bytes.end(), second.begin(), second.end());
        send_all(bytes);
        for (int answers = 0; answers < 2; ++answers) {
            TPC_WIRE_HEADER header{};
            uint32_t error = 0;
            std::string info;
            if (!receive(header, error, info)) {
                refusal = "no answer";
                return false;
            }
            if (header.request_id == k_tpc_wire_notice_id || error != TPC_OK) {
                refusal = info;
                return false;
            }
        }
        return true;
    }
    bool send_all(const std::vector<uint8_t>& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

private:
    bool receive(TPC_WIRE_HEADER& header, uint32_t& error, std::string& info) {
        uint8_t head[k_tpc_wire_header_size];
        if (!receive_all(head, sizeof head)) {
            return false;
        }
        header = tpc_wire_decode_header(head);
        std::vector<uint8_t> body(header.length);
        if (header.length < 8 || header.length > 4096 || !receive_all(body.data(), body.size())) {
            return false;
        }
        TPC_WIRE_READER reader(body.data(), body.size());
        error = reader.get_u32();
        info = reader.get_text();
        return true;
    }
    bool receive_all(uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t got = recv(m_fd, data, size, 0);
            if (got <= 0) {
                return false;
            }
            data += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    int m_fd = -1; // connection
};

using HostileBench = BenchCli;

TEST_F(HostileBench, IdleTcpConnectionsAndStalledRequestsLeaveTheUnixSocketWorking) {
    // A kept lab as 'khbench lab start' leaves one, with a TCP port and a small budget.
    const uint16_t port = free_port();
    khlab::options what;
    what.detached = true;
    what.server_settings = [port](khjtag::SERVER_CONFIG& config) {
        config.tcp_port = port;
        config.tcp_token = k_token;
        config.frame_memory_mb = k_budget_mb;
        config.frame_timeout_ms = 1500;
    };
    khlab::lab lab;
    ASSERT_EQ(khlab::start(what, lab), "");
    std::string error;
    ASSERT_TRUE(khlab::write_state(lab, error)) << error;

    // Twenty requests of 64 MiB that stop after 60 MiB, then 300 idle connections.
    std::vector<std::unique_ptr<TCP_PEER>> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < 20; ++i) {
        peers.push_back(std::make_unique<TCP_PEER>(port));
        std::string refusal;
        ASSERT_TRUE(peers.back()->greet(refusal)) << refusal;
        senders.emplace_back([peer = peers.back().get()] {
            std::vector<uint8_t> bytes(k_tpc_wire_header_size + (60u << 20), 0x3C);
            tpc_wire_encode_header(
                TPC_WIRE_HEADER{k_tpc_wire_magic, k_tpc_wire_max_payload, TPC_WIRE_SCAN, 0, 3}, bytes.data());
            peer->send_all(bytes);
        });
    }
    int idle = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        auto peer = std::make_unique<TCP_PEER>(port);
        std::string refusal;
        if (peer->greet(refusal)) {
            ++idle;
            peers.push_back(std::move(peer));
        } else {
            EXPECT_EQ(refusal, "too many connections");
            ++refused;
        }
    }
    EXPECT_EQ(idle, 44) << "the TCP port keeps 64 connections, 20 of them stall";
    EXPECT_EQ(refused, 256);

    PROCESS_RESULT r = run({"bench", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bench free\n");
    const std::string list = write("one.txt", k_active_test);
    r = run({"run", list, "--work-dir", "w"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("RESULT 0 ==> [^\n]* - Pass\n"))) << r.out;

    // The stalled requests' connections go once their frame time-out has passed.
    for (std::thread& sender : senders) {
        sender.join(); // the server read and dropped the 60 MiB of each
    }
    site_setting_override("jtag_server", "unix:" + lab.socket);
    tpc_disconnect();
    TPC_SERVER_STATUS status{};
    EXPECT_TRUE(wait_until(
        [&] { return tpc_get_server_status(&status, 2000) == TPC_OK && status.tcp_connections == 44; }, 20))
        << status.tcp_connections << " TCP connections";
    EXPECT_EQ(status.frame_budget, uint64_t{k_budget_mb} << 20);
    EXPECT_LE(status.peak_buffered_bytes, (uint64_t{k_budget_mb} << 20) + (1u << 20))
        << "the server held more than its budget for requests being received";

    // With the TCP port's slots taken again, the library over TCP says why it was not taken.
    int topped_up = 0;
    for (std::string refusal; topped_up <= 64;) {
        auto peer = std::make_unique<TCP_PEER>(port);
        if (!peer->greet(refusal)) {
            break;
        }
        ++topped_up;
        peers.push_back(std::move(peer));
    }
    EXPECT_EQ(topped_up, 20);
    site_setting_override("jtag_server", "tcp:127.0.0.1:" + std::to_string(port));
    site_setting_override("jtag_server_token", k_token);
    tpc_disconnect();
    TPC_LEASE_STATUS lease{};
    EXPECT_EQ(tpc_get_lease_status(&lease, 2000), TPC_CONNECTION_REFUSED);
    EXPECT_NE(std::string(tpc_get_error_info())
                  .find(": the JTAG server refused the connection: too many connections"),
              std::string::npos)
        << tpc_get_error_info();
    tpc_disconnect();
    site_setting_override("jtag_server", "");
    site_setting_override("jtag_server_token", "");
    peers.clear();
}

} // namespace
