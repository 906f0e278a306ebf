// JTAG client error 87 (the chain is broken) against the lab's khjtagserver: a relay between the
// engine and the server answers the scans with 87 once armed, as a server whose chain broke would.
// A register read through such a scan fails; a scan that only writes is passed over, as before.
#include "engine_test.h"

#include "tpc/tpc_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

// Relays the wire protocol between clients and the server at `upstream`; while armed, every
// SCAN request (or only those that capture TDO) is answered with error 87 in place of the
// server's code.
class BAD_CHAIN_RELAY {
public:
    BAD_CHAIN_RELAY(const std::string& upstream, const std::string& path)
        : m_upstream(upstream), m_path(path) {
        sockaddr_un address{};
        m_listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!tpc_wire_unix_address(path, address) ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0 || ::pipe(m_wake) != 0) {
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~BAD_CHAIN_RELAY() {
        if (m_thread.joinable()) {
            (void)!::write(m_wake[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::unlink(m_path.c_str());
    }
    BAD_CHAIN_RELAY(const BAD_CHAIN_RELAY&) = delete;
    BAD_CHAIN_RELAY& operator=(const BAD_CHAIN_RELAY&) = delete;

    enum class MODE { OFF, CAPTURES, ALL };
    void arm(MODE mode) { m_mode = mode; }
    bool running() const { return m_thread.joinable(); }

private:
    // One direction of one connection: bytes read so far, cut into frames.
    struct STREAM {
        int from = -1;
        int to = -1;
        std::vector<uint8_t> pending;
    };

    void serve() {
        std::vector<std::pair<STREAM, STREAM>> connections; // client->server, server->client
        while (true) {
            std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (auto& [up, down] : connections) {
                fds.push_back({up.from, POLLIN, 0});
                fds.push_back({down.from, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                sockaddr_un address{};
                const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (client >= 0 && tpc_wire_unix_address(m_upstream, address) &&
                    ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    connections.push_back({STREAM{client, server, {}}, STREAM{server, client, {}}});
                    continue; // the poll set changed
                }
                ::close(client);
                ::close(server);
            }
            for (size_t i = 0; i < connections.size(); ++i) {
                const bool up_ready = fds[2 + 2 * i].revents != 0;
                const bool down_ready = fds[3 + 2 * i].revents != 0;
                if ((up_ready && !pass(connections[i].first, true)) ||
                    (down_ready && !pass(connections[i].second, false))) {
                    ::close(connections[i].first.from);
                    ::close(connections[i].second.from);
                    connections.erase(connections.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        for (auto& [up, down] : connections) {
            ::close(up.from);
            ::close(down.from);
        }
    }

    // Moves what `stream` has to read to its other end, whole frames at a time; false when it closed.
    bool pass(STREAM& stream, bool request) {
        uint8_t buffer[65536];
        const ssize_t n = ::read(stream.from, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        stream.pending.insert(stream.pending.end(), buffer, buffer + n);
        while (stream.pending.size() >= k_tpc_wire_header_size) {
            const TPC_WIRE_HEADER header = tpc_wire_decode_header(stream.pending.data());
            const size_t size = k_tpc_wire_header_size + header.length;
            if (stream.pending.size() < size) {
                break;
            }
            uint8_t* payload = stream.pending.data() + k_tpc_wire_header_size;
            if (request && header.type == TPC_WIRE_SCAN && header.length >= 16) {
                const bool captures = (tpc_wire_get_le32(payload + 12) & TPC_WIRE_OPT_TDO) != 0;
                if (m_mode == MODE::ALL || (m_mode == MODE::CAPTURES && captures)) {
                    m_broken.insert(header.request_id);
                }
            }
            if (!request && m_broken.erase(header.request_id) != 0 && header.length >= 4) {
                tpc_wire_put_le32(payload, TPC_BAD_JTAG_CHAIN);
            }
            for (size_t sent = 0; sent < size;) {
                const ssize_t w = ::write(stream.to, stream.pending.data() + sent, size - sent);
                if (w <= 0) {
                    return false;
                }
                sent += static_cast<size_t>(w);
            }
            stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<long>(size));
        }
        return true;
    }

    std::string m_upstream;              // the lab's server socket
    std::string m_path;                  // the relay's socket
    int m_listener = -1;                 // listening socket
    int m_wake[2] = {-1, -1};            // ends the relay's thread
    std::atomic<MODE> m_mode{MODE::OFF}; // which scans break
    std::set<uint32_t> m_broken;         // requests whose reply becomes 87
    std::thread m_thread;                // the relay
};

class BAD_CHAIN : public ENGINE_TEST {
protected:
    void SetUp() override {
        ENGINE_TEST::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string server = engine_lab().jtag_server().substr(5); // after "unix:"
        m_relay = std::make_unique<BAD_CHAIN_RELAY>(server, engine_lab().folder() + "/relay.sock");
        ASSERT_TRUE(m_relay->running());
        tpc_disconnect();
        site_setting_override("jtag_server", "unix:" + engine_lab().folder() + "/relay.sock");
        ASSERT_TRUE(m_engine->set_tpc_hardware(false, ENGINE_LAB::k_hub_id));
    }
    void TearDown() override {
        m_probe->release();
        tpc_disconnect();
        site_setting_override("jtag_server", engine_lab().jtag_server());
        m_relay.reset();
        ENGINE_TEST::TearDown();
    }
    std::unique_ptr<BAD_CHAIN_RELAY> m_relay; // between the engine and the server
};

TEST_F(BAD_CHAIN, ARegisterReadThroughABrokenChainFails) {
    open_kestrel();
    QWORD value = 0;
    ASSERT_TRUE(m_probe->read(PGMD_KESTREL_IP_SLOT_INFO, 16, value)) << ::testing::PrintToString(texts());

    m_relay->arm(BAD_CHAIN_RELAY::MODE::ALL);
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    value = 0x1234;
    EXPECT_FALSE(m_probe->read(PGMD_KESTREL_IP_SLOT_INFO, 16, value));
    EXPECT_TRUE(posted("Can't access JTAG chain")) << ::testing::PrintToString(texts());
    // A read through the scan layer (the instruction load before it writes only).
    BYTE idcode[4] = {};
    EXPECT_FALSE(m_probe->read_dr(false, 32, idcode, PGMD_NONE));
    // Writes are passed over as before: nothing of theirs is read back.
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    EXPECT_TRUE(m_probe->write(PGMD_KESTREL_IP_MSEL, 6, 1, false));
    EXPECT_TRUE(m_probe->instruction(false, 6, PGMD_NONE));
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());
    m_relay->arm(BAD_CHAIN_RELAY::MODE::OFF);
}

} // namespace
