// Bit vectors: word-wise copy and search used by the TAP fast path and the wire protocols.
#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

// from_bytes and to_bytes memcpy between word storage and wire bytes, so a byte-for-byte match of
// the two layouts holds only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "khsim assumes a little-endian host");

namespace khsim {

bit_vector bit_vector::from_bytes(const std::uint8_t* bytes, std::size_t nbits) {
    bit_vector v(nbits);
    const std::size_t nbytes = (nbits + 7) / 8;
    if (nbytes > 0) {
        std::memcpy(v.m_words.data(), bytes, nbytes);
    }
    // The bits must be cleared because operator== compares whole words and relies on unused high
    // bits being 0.
    v.resize(nbits); // clears bits past the end of the last byte
    return v;
}

bit_vector bit_vector::from_value(std::uint64_t value, std::size_t nbits) {
    bit_vector v(nbits);
    // Only the low 64 bits can come from value; any bits beyond the 64th stay 0.
    v.set_bits(0, nbits < 64 ? nbits : 64, value);
    return v;
}

void bit_vector::to_bytes(std::uint8_t* bytes) const {
    const std::size_t nbytes = (m_size + 7) / 8;
    if (nbytes > 0) {
        std::memcpy(bytes, m_words.data(), nbytes);
    }
}

void bit_vector::resize(std::size_t size) {
    m_size = size;
    // Growing appends zero words and shrinking drops words; when size is a multiple of 64
    // (including 0) no masking is needed, so back() is never called on empty storage.
    m_words.resize((size + 63) / 64, 0);
    if ((size & 63) != 0) {
        // Keeps the zero-high-bits invariant, e.g. size 70 keeps only the low 6 bits of word 1.
        m_words.back() &= (std::uint64_t{1} << (size & 63)) - 1;
    }
}

void bit_vector::clear_all() {
    std::fill(m_words.begin(), m_words.end(), 0);
}

std::uint64_t bit_vector::get_bits(std::size_t offset, std::size_t count) const {
    // Bits past m_size read 0 both here and, through the zero-high-bits invariant, when a run
    // straddles the end.
    if (count == 0 || offset >= m_size) {
        return 0;
    }
    const std::size_t word = offset >> 6;
    const unsigned shift = offset & 63;
    std::uint64_t value = m_words[word] >> shift;
    // The shift != 0 guard avoids a shift by 64. Example: offset 70, count 8 gives word 1, shift
    // 6; word 2 supplies nothing unless it exists.
    if (shift != 0 && word + 1 < m_words.size()) {
        value |= m_words[word + 1] << (64 - shift);
    }
    if (count < 64) {
        value &= (std::uint64_t{1} << count) - 1;
    }
    return value;
}

void bit_vector::set_bits(std::size_t offset, std::size_t count, std::uint64_t value) {
    if (count == 0) {
        return;
    }
    // Counts of 64 or more act as 64, because shifting 1 by 64 is undefined.
    const std::uint64_t mask = count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    value &= mask;
    const std::size_t word = offset >> 6;
    const unsigned shift = offset & 63;
    // The caller must keep offset and count inside the stored words, since nothing is
    // bounds-checked. Bits shifted past bit 63 fall off and are handled below.
    m_words[word] = (m_words[word] & ~(mask << shift)) | (value << shift);
    // This handles spill into the next word. Example: offset 60, count 8 puts 4 bits at bits
    // 60..63 of this word; high is 4, so value>>4 fills bits 0..3 of word+1.
    if (shift != 0 && shift + count > 64) {
        const unsigned high = 64 - shift;
        m_words[word + 1] = (m_words[word + 1] & ~(mask >> high)) | (value >> high);
    }
}

bool bit_vector::operator==(const bit_vector& other) const {
    return m_size == other.m_size && m_words == other.m_words;
}

void copy_bits(bit_vector& dst, std::size_t dst_offset, const bit_vector& src, std::size_t src_offset,
               std::size_t count) {
    // With both offsets word-aligned, whole words are memcpy'd and only the tail goes through
    // set_bits. Example: count 130 copies 2 words, then sets 2 bits.
    if (((dst_offset | src_offset) & 63) == 0) {
        const std::size_t whole = count / 64;
        std::memcpy(dst.words() + dst_offset / 64, src.words() + src_offset / 64, whole * 8);
        const std::size_t done = whole * 64;
        if (done < count) {
            dst.set_bits(dst_offset + done, count - done, src.get_bits(src_offset + done, count - done));
        }
        return;
    }
    std::size_t done = 0;
    // For unaligned offsets, bits move in chunks of up to 64.
    while (done < count) {
        const std::size_t chunk = count - done < 64 ? count - done : 64;
        dst.set_bits(dst_offset + done, chunk, src.get_bits(src_offset + done, chunk));
        done += chunk;
    }
}

std::size_t find_bit(const bit_vector& v, std::size_t from, std::size_t end, bool value) {
    std::size_t i = from;
    while (i < end) {
        const std::size_t chunk = end - i < 64 ? end - i : 64;
        std::uint64_t bits = v.get_bits(i, chunk);
        if (!value) {
            // Inverting lets a search for 0 reuse the search for 1, but it turns bits beyond the
            // chunk into 1, so they are masked next.
            bits = ~bits;
        }
        if (chunk < 64) {
            bits &= (std::uint64_t{1} << chunk) - 1;
        }
        if (bits != 0) {
            // countr_zero gives the lowest set bit, which is the first matching index in the
            // chunk.
            return i + static_cast<std::size_t>(std::countr_zero(bits));
        }
        i += chunk;
    }
    return end;
}

} // namespace khsim
