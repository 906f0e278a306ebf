// Bit vectors for the simulated bench.
//
// Bit i of a vector lives in 64-bit word i/64 at bit i%64, which on a little-endian host is the same
// layout as "bit i in byte i/8 at bit i%8" used on every wire (XVC, the JTAG server). The copy and
// shift helpers work a word at a time so that long Shift-DR runs cost a few operations per 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace khsim {

class bit_vector {
public:
    bit_vector() = default;
    explicit bit_vector(std::size_t size) : m_size(size), m_words((size + 63) / 64, 0) {}

    static bit_vector from_bytes(const std::uint8_t* bytes, std::size_t nbits);
    static bit_vector from_value(std::uint64_t value, std::size_t nbits);
    void to_bytes(std::uint8_t* bytes) const; // writes ceil(size/8) bytes

    std::size_t size() const { return m_size; }
    void resize(std::size_t size);
    void clear_all();

    bool get(std::size_t i) const { return (m_words[i >> 6] >> (i & 63)) & 1U; }
    void set(std::size_t i, bool v) {
        const std::uint64_t mask = std::uint64_t{1} << (i & 63);
        if (v) {
            m_words[i >> 6] |= mask;
        } else {
            m_words[i >> 6] &= ~mask;
        }
    }
    // Up to 64 bits starting at bit `offset`, bit 0 of the result first; bits past the end read 0.
    std::uint64_t get_bits(std::size_t offset, std::size_t count) const;
    void set_bits(std::size_t offset, std::size_t count, std::uint64_t value);

    const std::uint64_t* words() const { return m_words.data(); }
    std::uint64_t* words() { return m_words.data(); }

    bool operator==(const bit_vector& other) const;

private:
    std::size_t m_size = 0;             // number of bits
    std::vector<std::uint64_t> m_words; // storage, unused high bits kept 0
};

// Copies `count` bits from `src` at `src_offset` to `dst` at `dst_offset` (no overlap).
void copy_bits(bit_vector& dst, std::size_t dst_offset, const bit_vector& src, std::size_t src_offset,
               std::size_t count);

// Index of the first bit at or after `from` (below `end`) that equals `value`, else `end`.
std::size_t find_bit(const bit_vector& v, std::size_t from, std::size_t end, bool value);

} // namespace khsim
