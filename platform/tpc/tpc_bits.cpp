// Bit-vector helpers. tpc_copy_bits aligns the destination to a byte boundary bit by
// bit, then assembles whole destination bytes from two source bytes each, and
// finishes the tail bit by bit.
#include "tpc/tpc_bits.h"

#include <cstring>

void tpc_copy_bits(uint8_t* dst, uint64_t dst_offset, const uint8_t* src, uint64_t src_offset,
                   uint64_t count) {
    while (count > 0 && dst_offset % 8 != 0) {
        tpc_put_bit(dst, dst_offset++, tpc_get_bit(src, src_offset++));
        --count;
    }
    // After the alignment loop, dst_offset is a multiple of 8 (or count is 0), so whole
    // destination bytes can be written directly; src may still start mid-byte.
    const uint64_t whole = count / 8;
    uint8_t* out = dst + dst_offset / 8;
    const uint8_t* in = src + src_offset / 8;
    const unsigned shift = static_cast<unsigned>(src_offset % 8);
    if (shift == 0) {
        std::memcpy(out, in, whole);
    } else {
        for (uint64_t i = 0; i < whole; ++i) {
            // Each output byte takes the top 8-shift bits of in[i] and the low shift bits of
            // in[i+1]; with shift 3, bits 3–7 of in[0] become bits 0–4, and bits 0–2 of in[1]
            // become bits 5–7.
            out[i] = static_cast<uint8_t>((in[i] >> shift) | (in[i + 1] << (8 - shift)));
        }
    }
    // Both offsets move past the whole bytes, so the tail loop resumes exactly where the byte copy
    // stopped.
    dst_offset += whole * 8;
    src_offset += whole * 8;
    count -= whole * 8;
    while (count > 0) {
        tpc_put_bit(dst, dst_offset++, tpc_get_bit(src, src_offset++));
        --count;
    }
}

void tpc_fill_bits(uint8_t* dst, uint64_t offset, uint64_t count, bool value) {
    while (count > 0 && offset % 8 != 0) {
        tpc_put_bit(dst, offset++, value);
        --count;
    }
    // offset is byte-aligned here, or count is already 0, which makes this a zero-length memset.
    std::memset(dst + offset / 8, value ? 0xFF : 0x00, count / 8);
    offset += count / 8 * 8;
    count %= 8;
    while (count > 0) {
        tpc_put_bit(dst, offset++, value);
        --count;
    }
}

uint64_t tpc_count_bits(const uint8_t* data, uint64_t count) {
    uint64_t set = 0;
    for (uint64_t i = 0; i < count / 8; ++i) {
        set += static_cast<uint64_t>(__builtin_popcount(data[i]));
    }
    // The leftover bits start at the last whole-byte boundary: for count 13, byte 0 is counted
    // whole and bits 8 to 12 one at a time.
    for (uint64_t i = count / 8 * 8; i < count; ++i) {
        set += tpc_get_bit(data, i) ? 1 : 0;
    }
    return set;
}
