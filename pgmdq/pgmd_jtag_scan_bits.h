// Bit accumulator for one JTAG scan of any length.
//
// Bits are appended in shift order, bit i of the scan being bit i%64 of word
// i/64. The word being filled lives in a register-sized member so that scans
// of up to 64 bits never touch the heap; completed words go to a vector whose
// capacity is kept between scans, so appending is amortised O(1) and a scan
// of n bits costs O(n) time and n/8 bytes. The hex text is built word by word
// with convert_to_hex_string, most significant digit first, in one pass.
#pragma once

#include "pgmd_common.h"

#include <cstdint>
#include <string>
#include <vector>

class PGMD_JTAG_SCAN_BITS {
public:
    void clear() {
        m_words.clear();
        m_current = 0;
        m_count = 0;
    }

    void append(bool bit) {
        m_current |= static_cast<uint64_t>(bit) << (m_count & 63);
        ++m_count;
        if ((m_count & 63) == 0) {
            store_word();
        }
    }

    uint64_t count() const { return m_count; }

    // The first 64 bits of the scan (bit 0 = first bit shifted).
    uint64_t low_word() const { return m_words.empty() ? m_current : m_words.front(); }

    // Appends ceil(count/4) upper-case hex digits, the last bit shifted in the
    // most significant digit. Appends nothing for an empty scan.
    void append_hex(std::string& out) const {
        const uint64_t digits = (m_count + 3) / 4;
        if (digits == 0) {
            return;
        }
        out.reserve(out.size() + digits);
        const uint64_t top_digits = digits - 16 * m_words.size(); // digits of the partial word
        if (top_digits != 0) {
            out += convert_to_hex_string(m_current, static_cast<DWORD>(top_digits), false);
        }
        for (size_t i = m_words.size(); i-- > 0;) {
            out += convert_to_hex_string(m_words[i], 16, false);
        }
    }

private:
    // Moves the completed word to m_words; kept out of line so that append stays
    // small enough to be inlined into the sample loops.
    [[gnu::noinline]] void store_word() {
        m_words.push_back(m_current);
        m_current = 0;
    }

    std::vector<uint64_t> m_words; // completed 64-bit words, first shifted first
    uint64_t m_current = 0;        // word being filled
    uint64_t m_count = 0;          // bits appended
};
