// khsim's network side: five loopback listeners and one poll loop on a single thread.
//
// Listeners: XVC for the hub and the DUT cable, remote_bitbang for both, and the control socket, all on
// 127.0.0.1. A port of 0 takes a free port; `ports()` tells which. Each accepted connection gets its
// session (protocols.h); replies are buffered and written as the peer reads them, and a peer that stops
// reading stops being read. Because one thread runs every session, the bench needs no locking. After
// serving a request the loop busy-polls for `busy_poll_us` (yielding the processor between tries)
// before it sleeps, so the next command of a scan sequence is picked up without a wake-up.
//
// With a latency (`latency_us`) every answer of a cable server waits that long after the
// request that it answers came in, as through a USB cable or an XVC server on the lab's
// network; requests sent together wait together, so a client that sends several before it
// reads pays the latency once. The control socket answers at once.
#pragma once

#include "bench.h"
#include "protocols.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace khsim {

enum class listener_kind : std::uint8_t { xvc_hub, xvc_dut, rbb_hub, rbb_dut, control };
constexpr int k_listener_count = 5;
const char* listener_name(listener_kind kind); // "xvc_hub", ... as in the ports file

struct server_options {
    std::uint16_t ports[k_listener_count] = {0, 0, 0, 0, 0}; // by listener_kind
    std::uint32_t xvc_vector_bytes = k_default_xvc_vector_bytes;
    std::uint32_t busy_poll_us = 100; // busy-wait after a request before sleeping, 0 = none
    std::uint32_t latency_us = 0;     // delay of every cable answer, 0 = none
};

class server {
public:
    server(bench& b, server_options options);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    bool open(std::string& error);
    std::uint16_t port(listener_kind kind) const { return m_bound[static_cast<int>(kind)]; }
    // Writes "name=port" lines to `path` (through a temporary file and a rename).
    bool write_ports_file(const std::string& path, std::string& error) const;
    // Serves until a control session asks for shutdown or `stop_flag` becomes non-zero.
    void run(volatile const int* stop_flag);

private:
    struct connection;
    // Takes one waiting connection (closed at once above the limit); false when none waits.
    bool accept_on(int index);
    bool service(connection& c, short revents);
    // Hands the delayed answers that are due to their connections; the time the next one is
    // due (time_point::max() when none waits).
    std::chrono::steady_clock::time_point release_due_answers();
    // poll() that busy-polls until m_spin_until, then sleeps until `until` at most.
    int wait_for_events(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point until) const;

    bench& m_bench;           // simulated bench
    server_options m_options; // ports and budget
    int m_listen[k_listener_count] = {-1, -1, -1, -1, -1};
    std::uint16_t m_bound[k_listener_count] = {0, 0, 0, 0, 0};
    std::vector<std::unique_ptr<connection>> m_connections;
    std::vector<std::uint8_t> m_read_buffer;            // one read's bytes
    bool m_shutdown = false;                            // asked to stop
    std::chrono::steady_clock::time_point m_spin_until; // end of the busy-poll window
};

} // namespace khsim
