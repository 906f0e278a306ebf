// Test driver: the scans a JTAG host makes to reach the simulated controller, its hub and the kestrel,
// built as raw TMS/TDI vectors and run through any cable (in process or over XVC).
#pragma once

#include "bench.h"
#include "scan_builder.h"

#include <functional>

namespace khsim_test {

using khsim::bit_vector;
using khsim::scan_builder;

// Shifts TMS/TDI vectors through a cable and returns TDO.
using cable_fn = std::function<bit_vector(const bit_vector& tms, const bit_vector& tdi)>;

inline cable_fn local_cable(khsim::jtag_chain& chain) {
    return [&chain](const bit_vector& tms, const bit_vector& tdi) {
        bit_vector tdo;
        chain.shift(tms, tdi, tdo);
        return tdo;
    };
}

constexpr std::uint64_t k_user0 = 0x00C, k_user1 = 0x00E, k_idcode = 0x006;

class hub_driver {
public:
    explicit hub_driver(cable_fn cable) : m_cable(std::move(cable)) {}

    void run(scan_builder& s) { s.set_tdo(m_cable(s.tms(), s.tdi())); }

    std::uint64_t ir_capture() {
        scan_builder s;
        const auto k = s.ir(0x3FF, 10);
        run(s);
        return s.captured_value(k);
    }
    std::uint64_t read_dr(std::uint64_t instruction, std::size_t bits) {
        scan_builder s;
        s.ir(instruction, 10);
        const auto k = s.dr(0, bits);
        run(s);
        return s.captured_value(k);
    }
    void reset() {
        scan_builder s;
        s.reset();
        run(s);
    }
    // Information word sequence: USER1 with a 32-bit zero VIR, USER0, then 8 nibbles per word.
    std::vector<std::uint32_t> hub_words(std::size_t words) {
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(0, 32);
        s.ir(k_user0, 10);
        std::vector<std::size_t> scans;
        for (std::size_t i = 0; i < 8 * words; ++i) {
            scans.push_back(s.dr(0, 4));
        }
        run(s);
        std::vector<std::uint32_t> out(words, 0);
        for (std::size_t i = 0; i < scans.size(); ++i) {
            out[i / 8] |= static_cast<std::uint32_t>(s.captured_value(scans[i])) << (4 * (i % 8));
        }
        return out;
    }
    // Node addressing as the bench engine does it (defaults: kestrel at node 2 of 3, m = 8).
    void set_node(unsigned address, unsigned address_bits, unsigned ir_length) {
        m_address = address;
        m_address_bits = address_bits;
        m_ir_length = ir_length;
    }
    std::uint64_t vir(std::uint64_t instruction) const {
        return instruction | (std::uint64_t{m_address} << m_ir_length);
    }
    void load_vir(std::uint64_t instruction) {
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(vir(instruction), m_ir_length + m_address_bits);
        run(s);
    }
    std::uint64_t read(std::uint64_t instruction, std::size_t count) {
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(vir(instruction), m_ir_length + m_address_bits);
        s.ir(k_user0, 10);
        const auto k = s.dr(0, count);
        run(s);
        return s.captured_value(k);
    }
    void write(std::uint64_t instruction, std::size_t count, std::uint64_t value, bool commit = false) {
        scan_builder s;
        s.ir(k_user1, 10);
        s.dr(vir(instruction), m_ir_length + m_address_bits);
        s.ir(k_user0, 10);
        s.dr(value, count);
        if (commit) {
            s.ir(k_user1, 10);
            s.dr(vir(255), m_ir_length + m_address_bits);
        }
        run(s);
    }
    // Loads a design through the controller's configuration instructions.
    void configure(const std::string& image) {
        scan_builder s;
        s.ir(0x002, 10);
        s.ir(0x003, 10);
        bit_vector bits =
            bit_vector::from_bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size() * 8);
        s.dr_bits(bits);
        s.ir(0x004, 10);
        s.idle(16);
        run(s);
    }

private:
    cable_fn m_cable;
    unsigned m_address = 2, m_address_bits = 2, m_ir_length = 8;
};

// IDCODEs of every device on a DUT chain, nearest TDI first (IR all IDCODE, one DR scan).
inline std::vector<std::uint32_t> dut_idcodes(const cable_fn& cable, std::size_t devices) {
    scan_builder s;
    bit_vector ir(10 * devices);
    for (std::size_t d = 0; d < devices; ++d) {
        ir.set_bits(10 * d, 10, k_idcode);
    }
    s.reset();
    s.raw(true, false);
    s.raw(true, false);
    s.raw(false, false);
    s.raw(false, false);
    // IR scan of the whole chain, then a DR scan of 32 bits per device.
    for (std::size_t i = 0; i < ir.size(); ++i) {
        s.raw(i + 1 == ir.size(), ir.get(i));
    }
    s.raw(true, false);
    s.raw(false, false);
    const auto k = s.dr(0, 32 * devices);
    s.set_tdo(cable(s.tms(), s.tdi()));
    const bit_vector got = s.captured(k);
    // The device nearest TDO shifts out first.
    std::vector<std::uint32_t> ids(devices);
    for (std::size_t d = 0; d < devices; ++d) {
        ids[d] = static_cast<std::uint32_t>(got.get_bits(32 * (devices - 1 - d), 32));
    }
    return ids;
}

} // namespace khsim_test
