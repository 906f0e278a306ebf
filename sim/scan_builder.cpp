// Scan builder: TMS/TDI vectors for IR and DR scans from Run-Test/Idle.
#include "scan_builder.h"

namespace khsim {

// Grows both vectors by one bit per clock; every TMS/TDI pair goes through here, so m_used stays
// the length of both.
void scan_builder::push(bool tms, bool tdi) {
    m_tms.resize(m_used + 1);
    m_tdi.resize(m_used + 1);
    m_tms.set(m_used, tms);
    m_tdi.set(m_used, tdi);
    ++m_used;
}

void scan_builder::raw(bool tms, bool tdi) {
    push(tms, tdi);
}

// Five TMS 1 clocks reach Test-Logic-Reset from any state, and a 0 enters Run-Test/Idle; returns
// the scan count, adding no scan.
std::size_t scan_builder::reset() {
    for (int i = 0; i < 5; ++i) {
        push(true, false);
    }
    push(false, false);
    return m_scans.size();
}

void scan_builder::idle(std::size_t cycles) {
    for (std::size_t i = 0; i < cycles; ++i) {
        push(false, false);
    }
}

// Recording the offset lets captured read TDO at the same positions; TMS 1 on the last bit exits
// Shift, then 1, 0 pass Update into Run-Test/Idle.
std::size_t scan_builder::shift_bits(const bit_vector& value) {
    const std::size_t offset = m_used;
    const std::size_t n = value.size();
    m_tms.resize(m_used + n);
    m_tdi.resize(m_used + n);
    copy_bits(m_tdi, m_used, value, 0, n);
    if (n > 0) {
        m_tms.set(m_used + n - 1, true);
    }
    m_used += n;
    m_scans.emplace_back(offset, n);
    push(true, false);  // Update
    push(false, false); // Run-Test/Idle
    return m_scans.size() - 1;
}

// TMS 1,1,0,0 walks Select-DR, Select-IR and Capture-IR into Shift-IR; ir(5, 4) thus adds 4 + 4 +
// 2 = 10 clocks.
std::size_t scan_builder::ir(std::uint64_t value, std::size_t length) {
    push(true, false);
    push(true, false);
    push(false, false);
    push(false, false);
    return shift_bits(bit_vector::from_value(value, length));
}

std::size_t scan_builder::dr(std::uint64_t value, std::size_t length) {
    bit_vector v(length);
    v.set_bits(0, length < 64 ? length : 64, value);
    return dr_bits(v);
}

// TMS 1,0,0 walks Select-DR and Capture-DR into Shift-DR.
std::size_t scan_builder::dr_bits(const bit_vector& value) {
    push(true, false);
    push(false, false);
    push(false, false);
    return shift_bits(value);
}

void scan_builder::run(jtag_chain& cable) {
    cable.shift(m_tms, m_tdi, m_tdo);
}

bit_vector scan_builder::captured(std::size_t scan) const {
    // at throws std::out_of_range for an index never returned by ir, dr or dr_bits.
    const auto [offset, length] = m_scans.at(scan);
    bit_vector out(length);
    copy_bits(out, 0, m_tdo, offset, length);
    return out;
}

std::uint64_t scan_builder::captured_value(std::size_t scan) const {
    return captured(scan).get_bits(0, 64);
}

void scan_builder::clear() {
    m_tms = bit_vector();
    m_tdi = bit_vector();
    m_tdo = bit_vector();
    m_used = 0;
    m_scans.clear();
}

} // namespace khsim
