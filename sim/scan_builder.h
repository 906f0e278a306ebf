// Raw TMS/TDI vectors for instruction and data scans, as a JTAG host would send them.
//
// Every scan starts and ends in Run-Test/Idle: IR scan = TMS 1,1,0,0, the bits (TMS 1 on the last), 1, 0;
// DR scan = TMS 1,0,0, the bits, 1, 0. After `run` (or after feeding the vectors to a cable yourself and
// calling `set_tdo`), `captured(k)` gives the TDO bits of the k-th scan. Tests and benchmarks use it to
// drive a simulated cable exactly as a JTAG server would.
#pragma once

#include "bits.h"
#include "jtag_chain.h"

#include <cstdint>
#include <vector>

namespace khsim {

class scan_builder {
public:
    std::size_t reset();                                     // Test-Logic-Reset, then RTI
    std::size_t ir(std::uint64_t value, std::size_t length); // returns the scan's index
    std::size_t dr(std::uint64_t value, std::size_t length); // up to 64 bits of value
    std::size_t dr_bits(const bit_vector& value);            // any length
    void idle(std::size_t cycles);
    void raw(bool tms, bool tdi);

    const bit_vector& tms() const { return m_tms; }
    const bit_vector& tdi() const { return m_tdi; }
    std::size_t size() const { return m_tms.size(); }

    void run(jtag_chain& cable); // shift everything, keep TDO
    void set_tdo(const bit_vector& tdo) { m_tdo = tdo; }
    bit_vector captured(std::size_t scan) const;
    std::uint64_t captured_value(std::size_t scan) const; // first 64 bits
    void clear();

private:
    void push(bool tms, bool tdi);
    std::size_t shift_bits(const bit_vector& value);

    bit_vector m_tms, m_tdi, m_tdo;
    std::size_t m_used = 0;                                   // bits in use
    std::vector<std::pair<std::size_t, std::size_t>> m_scans; // offset and length of each shift
};

} // namespace khsim
