// A small XVC 1.0 cable server for the tests of khjtagserver: a thread
// that listens on 127.0.0.1 (ephemeral port), serves one connection at a time, and
// drives a chain of simulated TAPs. Each TAP has a 10-bit instruction register with
// IDCODE (6) and BYPASS (all ones, and every other value); IDCODE is selected by a
// Test-Logic-Reset. Device 0 is nearest TDI. The vector budget it advertises is
// configurable so that tests can watch the server split long streams, TDO can be
// held at one level (nothing driving it, or held low), and its answers to shifts can
// be held back (a slow or hung cable server) until the test lets them go.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class XVC_TEST_PEER {
public:
    // idcodes: one per device, device 0 nearest TDI; budget: advertised vector bytes.
    XVC_TEST_PEER(std::vector<uint32_t> idcodes, uint32_t budget)
        : m_idcodes(std::move(idcodes)), m_budget(budget) {
        m_ir.assign(m_idcodes.size(), k_idcode);
        m_ir_shift.assign(m_idcodes.size(), 0);
        m_dr_shift.assign(m_idcodes.size(), 0);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t size = sizeof addr;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
        listen(m_listener, 4);
        m_thread = std::thread([this] { serve(); });
    }

    ~XVC_TEST_PEER() { stop(); }
    XVC_TEST_PEER(const XVC_TEST_PEER&) = delete;
    XVC_TEST_PEER& operator=(const XVC_TEST_PEER&) = delete;

    // Closes the listener and any connection; the port then refuses connections.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            close(m_listener);
            m_listener = -1;
        }
    }

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    uint64_t shift_commands() const { return m_shift_commands; }
    // Holds TDO at `level` whatever the chain does (1: nothing drives it, 0: held low); -1 lets it go.
    void stick_tdo(int level) { m_stuck_tdo = level; }
    uint64_t connections() const { return m_connections; }
    // While held, a shift command that came in is answered only once released.
    void hold_shifts(bool hold) { m_hold = hold; }
    // A shift command waits for hold_shifts(false).
    bool shift_held() const { return m_shift_held; }

private:
    enum STATE { RST, RTI, SEL_DR, CDR, SDR, E1DR, PDR, E2DR, UDR, SEL_IR, CIR, SIR, E1IR, PIR, E2IR, UIR };
    static constexpr uint32_t k_ir_bits = 10;
    static constexpr uint32_t k_idcode = 6;

    static STATE next(STATE s, bool tms) {
        static const STATE table[16][2] = {
            {RTI, RST},  {RTI, SEL_DR}, {CDR, SEL_IR}, {SDR, E1DR},   {SDR, E1DR}, {PDR, UDR},
            {PDR, E2DR}, {SDR, UDR},    {RTI, SEL_DR}, {CIR, RST},    {SIR, E1IR}, {SIR, E1IR},
            {PIR, UIR},  {PIR, E2IR},   {SIR, UIR},    {RTI, SEL_DR},
        };
        return table[s][tms ? 1 : 0];
    }

    uint32_t dr_bits(size_t device) const { return m_ir[device] == k_idcode ? 32 : 1; }

    // One TCK cycle over the whole chain; returns TDO before the rising edge.
    bool clock(bool tms, bool tdi) {
        const size_t count = m_idcodes.size();
        bool tdo = tdi; // an empty chain is a wire
        if (m_state == SDR || m_state == SIR) {
            bool in = tdi;
            for (size_t i = 0; i < count; ++i) {
                const bool ir = m_state == SIR;
                uint64_t& reg = ir ? m_ir_shift[i] : m_dr_shift[i];
                const uint32_t bits = ir ? k_ir_bits : dr_bits(i);
                const bool out = reg & 1u;
                reg = (reg >> 1) | (static_cast<uint64_t>(in) << (bits - 1));
                in = out;
            }
            tdo = in;
        } else if (m_state == CDR) {
            for (size_t i = 0; i < count; ++i) {
                m_dr_shift[i] = m_ir[i] == k_idcode ? m_idcodes[i] : 0;
            }
        } else if (m_state == CIR) {
            for (size_t i = 0; i < count; ++i) {
                m_ir_shift[i] = 1; // ...0001 capture pattern
            }
        } else if (m_state == UIR) {
            for (size_t i = 0; i < count; ++i) {
                m_ir[i] = static_cast<uint32_t>(m_ir_shift[i]);
            }
        }
        m_state = next(m_state, tms);
        if (m_state == RST) {
            m_ir.assign(count, k_idcode);
        }
        return m_stuck_tdo < 0 ? tdo : m_stuck_tdo == 1;
    }

    bool read_exact(int fd, uint8_t* data, size_t size) {
        while (size > 0) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                if (m_stop) {
                    return false;
                }
                continue;
            }
            const ssize_t got = recv(fd, data, size, 0);
            if (got <= 0) {
                return false;
            }
            data += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    bool write_exact(int fd, const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t done = send(fd, data, size, MSG_NOSIGNAL);
            if (done <= 0) {
                return false;
            }
            data += done;
            size -= static_cast<size_t>(done);
        }
        return true;
    }

    bool serve_command(int fd) {
        uint8_t word[8];
        if (!read_exact(fd, word, 2)) {
            return false;
        }
        if (word[0] == 'g') { // getinfo:
            if (!read_exact(fd, word, 6)) {
                return false;
            }
            const std::string info = "xvcServer_v1.0:" + std::to_string(m_budget) + "\n";
            return write_exact(fd, reinterpret_cast<const uint8_t*>(info.data()), info.size());
        }
        if (word[0] == 's' && word[1] == 'e') { // settck:<period>
            uint8_t period[4];
            return read_exact(fd, word, 5) && read_exact(fd, period, 4) && write_exact(fd, period, 4);
        }
        uint8_t count[4]; // shift:<bits><tms><tdi>
        if (!read_exact(fd, word, 4) || !read_exact(fd, count, 4)) {
            return false;
        }
        const uint32_t bits =
            count[0] | count[1] << 8 | count[2] << 16 | static_cast<uint32_t>(count[3]) << 24;
        const size_t bytes = (bits + 7) / 8;
        if (bytes * 2 > m_budget) {
            return false; // the client broke the advertised budget
        }
        std::vector<uint8_t> tms(bytes), tdi(bytes), tdo(bytes, 0);
        if (!read_exact(fd, tms.data(), bytes) || !read_exact(fd, tdi.data(), bytes)) {
            return false;
        }
        ++m_shift_commands;
        while (m_hold && !m_stop) {
            m_shift_held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_shift_held = false;
        for (uint32_t i = 0; i < bits; ++i) {
            if (clock((tms[i / 8] >> (i % 8)) & 1u, (tdi[i / 8] >> (i % 8)) & 1u)) {
                tdo[i / 8] = static_cast<uint8_t>(tdo[i / 8] | 1u << (i % 8));
            }
        }
        return write_exact(fd, tdo.data(), bytes);
    }

    void serve() {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            ++m_connections;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            while (!m_stop && serve_command(fd)) {
            }
            close(fd);
        }
    }

    std::vector<uint32_t> m_idcodes;  // one per device, device 0 nearest TDI
    uint32_t m_budget;                // advertised vector bytes
    std::vector<uint32_t> m_ir;       // current instruction per device
    std::vector<uint64_t> m_ir_shift; // instruction shift registers
    std::vector<uint64_t> m_dr_shift; // data shift registers
    STATE m_state = RST;              // common TAP state
    int m_listener = -1;              // listening socket
    uint16_t m_port = 0;              // its port
    std::atomic<bool> m_stop{false};  // ask the thread to end
    std::atomic<int> m_stuck_tdo{-1}; // TDO held at 0 or 1; -1: driven by the chain
    std::atomic<uint64_t> m_shift_commands{0};
    std::atomic<uint64_t> m_connections{0};
    std::atomic<bool> m_hold{false};       // shifts wait for their answer
    std::atomic<bool> m_shift_held{false}; // one waits now
    std::thread m_thread;                  // serving thread
};
