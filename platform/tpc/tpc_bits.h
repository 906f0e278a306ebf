// Bit vectors of the JTAG client and the JTAG server, least significant bit first
// (bit i in byte i/8, bit i%8, bit 0 shifted first, as everywhere in the wire
// protocol and the bench library): single-bit access, a fast copy between
// arbitrary bit offsets, filling and counting; and what a TDO that never changes
// usually means.
#pragma once

#include <cstddef>
#include <cstdint>

inline bool tpc_get_bit(const uint8_t* data, uint64_t index) {
    return (data[index / 8] >> (index % 8)) & 1u;
}

inline void tpc_put_bit(uint8_t* data, uint64_t index, bool value) {
    const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
    data[index / 8] =
        value ? static_cast<uint8_t>(data[index / 8] | mask) : static_cast<uint8_t>(data[index / 8] & ~mask);
}

// Copies `count` bits of src starting at src_offset to dst starting at dst_offset;
// the other bits of dst stay as they are.
void tpc_copy_bits(uint8_t* dst, uint64_t dst_offset, const uint8_t* src, uint64_t src_offset,
                   uint64_t count);

// Sets `count` bits of dst from `offset` on to `value`.
void tpc_fill_bits(uint8_t* dst, uint64_t offset, uint64_t count, bool value);

// The number of set bits among the first `count` bits of data.
uint64_t tpc_count_bits(const uint8_t* data, uint64_t count);

// What a chain whose TDO never changes usually means, for the chain scan and for reads
// that see it (an IDCODE of 0xFFFFFFFF or 0).
constexpr const char* k_tpc_tdo_all_ones =
    "TDO reads all ones: nothing drives it (the board is unpowered, the cable is unplugged or on the wrong "
    "chain)";
constexpr const char* k_tpc_tdo_all_zeros =
    "TDO reads all zeros: it is held low (by a device that holds it, or a short to ground)";
