// Wire protocols of khsim, as byte-in/byte-out sessions independent of sockets.
//
// XVC 1.0 (one session per TCP connection, on the hub or the DUT cable):
//   "getinfo:"                      -> "xvcServer_v1.0:<max vector bytes>\n"
//   "settck:" + u32 period (LE)     -> the same 4 bytes (the simulated cable runs at any period)
//   "shift:" + u32 nbits (LE) + TMS bytes + TDI bytes (ceil(nbits/8) each, bit i in byte i/8 bit i%8)
//                                   -> TDO bytes; TDO bit i is the value before the i-th rising TCK edge
//   A shift longer than the advertised budget, or an unknown command, ends the session.
//
// remote_bitbang (OpenOCD's protocol), one character per action:
//   '0'..'7' set TCK (4), TMS (2), TDI (1); a rising TCK clocks the cable   'R' -> '0' or '1' (TDO)
//   'r' 's' 't' 'u' reset lines: TRST asserted in 't' and 'u' sends every TAP to Test-Logic-Reset
//   'B' 'b' blink, 'Z' 'z' sleeps, other characters are ignored; 'Q' ends the session.
//
// Control (text lines): a command line of `bench::run`; the reply is its output lines followed by
// "ok" or "error <text>". "quit" ends the session; "shutdown" ends the simulator.
#pragma once

#include "bench.h"
#include "jtag_chain.h"

#include <cstdint>
#include <string>
#include <vector>

namespace khsim {

constexpr std::uint32_t k_default_xvc_vector_bytes = 1U << 20;

class session {
public:
    virtual ~session() = default;
    // Consumes input bytes and appends reply bytes; returns false when the session must end.
    virtual bool feed(const std::uint8_t* data, std::size_t size, std::string& reply) = 0;
    bool shutdown_requested() const { return m_shutdown; }

protected:
    bool m_shutdown = false; // the peer asked the simulator to stop
};

class xvc_session : public session {
public:
    xvc_session(jtag_chain& cable, std::uint32_t max_vector_bytes)
        : m_cable(cable), m_max_bytes(max_vector_bytes) {}
    bool feed(const std::uint8_t* data, std::size_t size, std::string& reply) override;

private:
    bool parse_one(std::string& reply, bool& progress);

    jtag_chain& m_cable;            // cable served
    std::uint32_t m_max_bytes;      // advertised vector budget per TMS or TDI vector
    std::vector<std::uint8_t> m_in; // unparsed input
    std::size_t m_pos = 0;          // parse position in m_in
    bit_vector m_tms, m_tdi, m_tdo; // shift buffers
};

class bitbang_session : public session {
public:
    explicit bitbang_session(jtag_chain& cable) : m_cable(cable) {}
    bool feed(const std::uint8_t* data, std::size_t size, std::string& reply) override;

private:
    jtag_chain& m_cable; // cable served
    bool m_tck = false;  // pin levels as last written
    bool m_tms = true;
    bool m_tdi = false;
};

class control_session : public session {
public:
    explicit control_session(bench& b) : m_bench(b) {}
    bool feed(const std::uint8_t* data, std::size_t size, std::string& reply) override;

private:
    static constexpr std::size_t k_max_line = 4096;
    bench& m_bench;     // bench controlled
    std::string m_line; // partial line
};

} // namespace khsim
