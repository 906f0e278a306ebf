// Stream sink register: per-bit and bulk shifting into the owner's consumer.
#include "registers.h"

namespace khsim {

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
    if (count == 0) {
        return;
    }
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = count - done < 64 ? count - done : 64;
        out.set_bits(out_offset + done, chunk, 0);
        done += chunk;
    }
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

} // namespace khsim
