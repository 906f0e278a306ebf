// Stream sink register: per-bit and bulk shifting into the owner's consumer; the load register of a
// configuration port, whose buffer grows by doubling up to the configuration memory's size.
#include "registers.h"

#include <algorithm>

namespace khsim {

// Newest bit enters at bit 63, oldest leaves bit 0; the sink gets each bit through the reused
// one-bit m_one.
void stream_register::shift(bool tdi) {
    m_last = (m_last >> 1) | (std::uint64_t{tdi} << 63);
    ++m_count;
    if (m_sink) {
        m_one.set(0, tdi);
        m_sink(m_one, 0, 1);
    }
}

void stream_register::shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count,
                                 bit_vector& out, std::size_t out_offset) {
    // Returning early keeps the shift by 64 - count below from ever being a shift by 64.
    if (count == 0) {
        return;
    }
    std::size_t done = 0;
    while (done < count) {
        // TDO reads 0, so the output range is zeroed at most 64 bits per call: 150 bits take 64,
        // 64 and 22.
        const std::size_t chunk = count - done < 64 ? count - done : 64;
        out.set_bits(out_offset + done, chunk, 0);
        done += chunk;
    }
    // Bulk keeps the same m_last as bit-by-bit shifting: 64 or more bits leave only the input's
    // last 64, fewer land in the top bits.
    if (count >= 64) {
        m_last = in.get_bits(in_offset + count - 64, 64);
    } else {
        m_last = (m_last >> count) | (in.get_bits(in_offset, count) << (64 - count));
    }
    m_count += count;
    if (m_sink) {
        m_sink(in, in_offset, count);
    }
}

// The sink lambda holds `this`, so bits shifted in reach this object's take.
load_register::load_register(std::size_t max_bits)
    : stream_register([this](const bit_vector& bits, std::size_t offset,
                             std::size_t count) { take(bits, offset, count); },
                      nullptr),
      m_max_bits(max_bits) {}

void load_register::start() {
    m_loading = true;
    m_overflow = false;
    m_load = bit_vector();
    m_load_bits = 0;
}

void load_register::cancel() {
    m_loading = false;
    m_load = bit_vector();
    m_load_bits = 0;
}

bool load_register::finish(std::vector<std::uint8_t>& bytes) {
    const bool fits = !m_overflow;
    // Ten bits give two bytes; the resize drops spare doubled capacity before copying.
    bytes.assign(fits ? (m_load_bits + 7) / 8 : 0, 0);
    if (fits) {
        m_load.resize(m_load_bits);
        m_load.to_bytes(bytes.data());
    }
    cancel();
    return fits;
}

void load_register::take(const bit_vector& bits, std::size_t offset, std::size_t count) {
    if (!m_loading || m_overflow) {
        return;
    }
    // Once a load exceeds the memory the rest is dropped, and only start clears the overflow.
    if (m_load_bits + count > m_max_bits) {
        m_overflow = true;
        return;
    }
    if (m_load.size() < m_load_bits + count) {
        // Capacity at least doubles: single bits grow it 1, 2, 4, 8.
        m_load.resize(std::max(m_load_bits + count, m_load.size() * 2));
    }
    copy_bits(m_load, m_load_bits, bits, offset, count);
    m_load_bits += count;
}

} // namespace khsim
