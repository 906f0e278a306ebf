// XVC, remote_bitbang and control sessions.
#include "protocols.h"

#include <cstring>

namespace khsim {

namespace {

// Little-endian, as used for the bit count in a shift: command.
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool starts_with(const std::uint8_t* data, std::size_t size, const char* word) {
    const std::size_t n = std::strlen(word);
    return size >= n && std::memcmp(data, word, n) == 0;
}

// True when `data` could still become `word` with more input.
bool prefix_of(const std::uint8_t* data, std::size_t size, const char* word) {
    const std::size_t n = std::strlen(word);
    return size < n && std::memcmp(data, word, size) == 0;
}

} // namespace

// Appends the input, answers every complete command now buffered, then drops the consumed bytes,
// keeping a partial command for the next call. A false return closes the session.
bool xvc_session::feed(const std::uint8_t* data, std::size_t size, std::string& reply) {
    m_in.insert(m_in.end(), data, data + size);
    bool progress = true;
    while (progress) {
        progress = false;
        if (!parse_one(reply, progress)) {
            return false;
        }
    }
    if (m_pos > 0) {
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(m_pos));
        m_pos = 0;
    }
    return true;
}

bool xvc_session::parse_one(std::string& reply, bool& progress) {
    const std::uint8_t* p = m_in.data() + m_pos;
    const std::size_t left = m_in.size() - m_pos;
    if (left == 0) {
        return true;
    }
    if (starts_with(p, left, "getinfo:")) {
        reply += "xvcServer_v1.0:" + std::to_string(m_max_bytes) + "\n";
        m_cable.count_request();
        m_pos += 8;
        progress = true;
        return true;
    }
    if (starts_with(p, left, "settck:")) {
        // settck: is 7 bytes plus a 4-byte period, and the reply echoes the requested period
        // unchanged.
        if (left < 11) {
            return true;
        }
        reply.append(reinterpret_cast<const char*>(p + 7), 4);
        m_cable.count_request();
        m_pos += 11;
        progress = true;
        return true;
    }
    if (starts_with(p, left, "shift:")) {
        if (left < 10) {
            return true;
        }
        const std::uint32_t nbits = read_u32(p + 6);
        // The bit count rounds up to whole bytes, so 13 bits give 2 bytes and a 14-byte message.
        // The size limit is checked before waiting for the data, so an oversized request closes
        // the session at once instead of being buffered.
        const std::size_t nbytes = (static_cast<std::size_t>(nbits) + 7) / 8;
        if (nbytes > m_max_bytes) {
            return false;
        }
        if (left < 10 + 2 * nbytes) {
            return true;
        }
        m_tms = bit_vector::from_bytes(p + 10, nbits);
        m_tdi = bit_vector::from_bytes(p + 10 + nbytes, nbits);
        m_cable.shift(m_tms, m_tdi, m_tdo);
        if (m_cable.take_drop_request()) {
            return false; // the connection is closed without an answer
        }
        const std::size_t at = reply.size();
        reply.resize(at + nbytes);
        m_tdo.to_bytes(reinterpret_cast<std::uint8_t*>(reply.data() + at));
        m_cable.count_request();
        m_pos += 10 + 2 * nbytes;
        progress = true;
        return true;
    }
    // Wait for more bytes only while the input can still become a command.
    return prefix_of(p, left, "getinfo:") || prefix_of(p, left, "settck:") || prefix_of(p, left, "shift:");
}

// A digit 0 to 7 sets TCK, TMS and TDI from its bits 4, 2 and 1, and the cable steps only when TCK
// rises: '2' then '6' makes one step with TMS 1 and TDI 0. 'R' answers TDO as '0' or '1', 't' and
// 'u' reset, 'Q' closes, and any other byte is ignored.
bool bitbang_session::feed(const std::uint8_t* data, std::size_t size, std::string& reply) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c >= '0' && c <= '7') {
            const int v = c - '0';
            const bool tck = (v & 4) != 0;
            m_tms = (v & 2) != 0;
            m_tdi = (v & 1) != 0;
            if (tck && !m_tck) {
                m_cable.step(m_tms, m_tdi);
            }
            m_tck = tck;
        } else if (c == 'R') {
            reply += m_cable.tdo(m_tdi) ? '1' : '0';
            m_cable.count_request();
        } else if (c == 't' || c == 'u') {
            m_cable.reset();
        } else if (c == 'Q') {
            return false;
        }
    }
    return true;
}

// Lines end at '\n' and every '\r' is dropped. The line limit applies to the characters already
// kept, and a longer line gets an error and closes the session.
bool control_session::feed(const std::uint8_t* data, std::size_t size, std::string& reply) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c != '\n') {
            if (m_line.size() >= k_max_line) {
                reply += "error line too long\n";
                return false;
            }
            if (c != '\r') {
                m_line += c;
            }
            continue;
        }
        const std::string line = m_line;
        m_line.clear();
        if (line == "quit") {
            reply += "ok\n";
            return false;
        }
        if (line == "shutdown") {
            reply += "ok\n";
            m_shutdown = true;
            return false;
        }
        std::vector<std::string> out;
        const bool ok = m_bench.run(line, out);
        // When the bench fails, its last output line becomes the "error" line after the others. A
        // failure with no output gives "error failed", so every line receives exactly one final ok
        // or error line.
        if (!ok && !out.empty()) {
            const std::string error = out.back();
            out.pop_back();
            for (const auto& l : out) {
                reply += l + "\n";
            }
            reply += "error " + error + "\n";
            continue;
        }
        for (const auto& l : out) {
            reply += l + "\n";
        }
        reply += ok ? "ok\n" : "error failed\n";
    }
    return true;
}

} // namespace khsim
