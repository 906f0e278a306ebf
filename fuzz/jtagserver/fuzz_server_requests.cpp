// Fuzz target of khjtagserver's framed request decoder and its request handlers: for
// each input a fresh server core runs in this process on a private Unix socket (so that
// device handles start at 1 every time), with two cables served by one simulated bench
// (khsim's core, also in this process, kept for the whole run). Each input is one
// client connection's bytes: when the first byte is odd a valid HELLO goes first, so
// that mutations reach the requests behind it. The client sends everything while
// reading what comes back, stops sending and reads until the server closes.
//
// Whatever the bytes, the server must answer or close the connection in time, never
// crash, hang, leak or trip a sanitizer, and every reply must be a well-formed frame:
// magic, the reply bit, a length within the protocol's limits, an error code and an
// error info of at most 127 bytes. Inputs that ask for scans longer than 64 Kibit are
// skipped: they are slow on the simulated cable, not wrong.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_server_requests -max_total_time=60
// fuzz/jtagserver/corpus_server_requests
#include "jtag_server.h"
#include "server_config.h"
#include "tpc/tpc_wire.h"

#include "bench.h"
#include "server.h"

#include "fuzz_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t k_hub_id = 101;
constexpr uint32_t k_dut_id = 202;
constexpr uint32_t k_longest_scan = 1u << 16;
constexpr int k_answer_ms = 5000;

// The simulated bench, started once and kept for the whole run, and the configuration
// of a JTAG server whose two cables it serves.
const khjtag::SERVER_CONFIG& server_config() {
    static const khjtag::SERVER_CONFIG* config = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto* bench = new khsim::bench;
        std::string error;
        if (!bench->load_scenario(khsim::k_default_scenario, "default", error)) {
            std::fprintf(stderr, "default scenario: %s\n", error.c_str());
            std::abort();
        }
        khsim::server_options sim_options;
        sim_options.busy_poll_us = 0;
        auto* sim = new khsim::server(*bench, sim_options);
        if (!sim->open(error)) {
            std::fprintf(stderr, "khsim: %s\n", error.c_str());
            std::abort();
        }
        std::thread([sim] { sim->run(nullptr); }).detach();

        auto* made = new khjtag::SERVER_CONFIG;
        made->socket_path = fuzz_temp_folder("jtagserver") + "/server.sock";
        made->busy_poll_us = 0;
        const auto cable = [&](const char* name, uint32_t id, khsim::listener_kind kind) {
            khjtag::CABLE_CONFIG entry;
            entry.name = name;
            entry.id = id;
            entry.port = name;
            entry.address = "127.0.0.1:" + std::to_string(sim->port(kind));
            entry.xvc_budget_per_vector = true;
            return entry;
        };
        made->cables = {cable("KH-Hub", k_hub_id, khsim::listener_kind::xvc_hub),
                        cable("KH-DUT", k_dut_id, khsim::listener_kind::xvc_dut)};
        made->cables[1].queue_writes = true;
        return made;
    }();
    return *config;
}

// A JTAG server core serving on its own thread while it lives.
class SERVER_RUN {
public:
    SERVER_RUN() : m_server(server_config()) {
        std::string error;
        if (!m_server.start(error)) {
            std::fprintf(stderr, "khjtagserver: %s\n", error.c_str());
            std::abort();
        }
        m_thread = std::thread([this] { m_server.run(); });
    }
    ~SERVER_RUN() {
        m_server.stop();
        m_thread.join();
    }
    SERVER_RUN(const SERVER_RUN&) = delete;
    SERVER_RUN& operator=(const SERVER_RUN&) = delete;

private:
    khjtag::JTAG_SERVER m_server; // the server core
    std::thread m_thread;         // running it
};

std::vector<uint8_t> hello_frame() {
    TPC_WIRE_WRITER hello;
    hello.put_u32(k_tpc_wire_version);
    hello.put_text("fuzz");
    hello.put_u32(1);
    return hello.frame(TPC_WIRE_HELLO, 0);
}

// Whether the bytes, read as the server reads frames, ask for a scan above k_longest_scan.
bool asks_for_a_long_scan(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at + k_tpc_wire_header_size <= bytes.size();) {
        const TPC_WIRE_HEADER header = tpc_wire_decode_header(bytes.data() + at);
        const size_t payload = at + k_tpc_wire_header_size;
        if (header.type == TPC_WIRE_SCAN && payload + 12 <= bytes.size() &&
            tpc_wire_get_le32(bytes.data() + payload + 8) > k_longest_scan) {
            return true;
        }
        if (header.length > bytes.size() - payload) {
            return false;
        }
        at = payload + header.length;
    }
    return false;
}

int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    if (fd < 0 || !tpc_wire_unix_address(path, address) ||
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::abort();
    }
    return fd;
}

// Sends `bytes` while reading the replies, then reads until the server closes; the
// bytes received.
std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes) {
    const int fd = connect_to(server_config().socket_path);
    std::vector<uint8_t> received;
    uint8_t buffer[65536];
    size_t sent = 0;
    bool shut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_answer_ms);
    for (;;) {
        if (sent == bytes.size() && !shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd wait{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // libFuzzer's time-out alarm interrupts poll(): wait again for the rest of the time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            std::fprintf(stderr, "the server neither answered nor closed the connection in %d ms\n",
                         k_answer_ms);
            std::abort();
        }
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_answer_ms);
        if ((wait.revents & POLLOUT) != 0) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sent = bytes.size(); // closed by the server: nothing more goes out
            }
        }
        if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
            }
        }
    }
    close(fd);
    return received;
}

// Aborts unless `bytes` is a sequence of well-formed reply frames (the last may be cut
// where the server closed the connection).
void check_replies(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at + k_tpc_wire_header_size <= bytes.size();) {
        const TPC_WIRE_HEADER header = tpc_wire_decode_header(bytes.data() + at);
        if (header.magic != k_tpc_wire_magic || (header.type & TPC_WIRE_REPLY) == 0 || header.length < 8 ||
            header.length > k_tpc_wire_max_payload) {
            std::fprintf(stderr, "malformed reply header at byte %zu\n", at);
            std::abort();
        }
        const size_t payload = at + k_tpc_wire_header_size;
        if (header.length > bytes.size() - payload) {
            return;
        }
        if (tpc_wire_get_le32(bytes.data() + payload + 4) >
            std::min<uint32_t>(k_tpc_wire_max_text, header.length - 8)) {
            std::fprintf(stderr, "reply at byte %zu: error info too long\n", at);
            std::abort();
        }
        at = payload + header.length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    std::vector<uint8_t> bytes = (data[0] & 1) != 0 ? hello_frame() : std::vector<uint8_t>{};
    bytes.insert(bytes.end(), data + 1, data + size);
    if (asks_for_a_long_scan(bytes)) {
        return 0;
    }
    FUZZ_QUIET_STDERR quiet; // the server logs every connection
    const SERVER_RUN server;
    check_replies(exchange(bytes));
    return 0;
}
