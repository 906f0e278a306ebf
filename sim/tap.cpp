// TAP controller, shift registers and the word-wise Shift-DR fast path.
#include "tap.h"

namespace khsim {

namespace {

// Next state for TMS 0 and TMS 1, in the order of tap_state.
constexpr tap_state k_next[16][2] = {
    {tap_state::RTI, tap_state::RST},  {tap_state::RTI, tap_state::DR},   {tap_state::CDR, tap_state::IR},
    {tap_state::SDR, tap_state::E1DR}, {tap_state::SDR, tap_state::E1DR}, {tap_state::PDR, tap_state::UDR},
    {tap_state::PDR, tap_state::E2DR}, {tap_state::SDR, tap_state::UDR},  {tap_state::RTI, tap_state::DR},
    {tap_state::CIR, tap_state::RST},  {tap_state::SIR, tap_state::E1IR}, {tap_state::SIR, tap_state::E1IR},
    {tap_state::PIR, tap_state::UIR},  {tap_state::PIR, tap_state::E2IR}, {tap_state::SIR, tap_state::UIR},
    {tap_state::RTI, tap_state::DR},
};

// Indexed by the tap_state value, so this order must follow the enum.
constexpr const char* k_names[16] = {"RST", "RTI", "DR",  "CDR", "SDR",  "E1DR", "PDR",  "E2DR",
                                     "UDR", "IR",  "CIR", "SIR", "E1IR", "PIR",  "E2IR", "UIR"};

} // namespace

// Rows follow the enum order; for example SDR with TMS 1 leads to E1DR and with TMS 0 stays in
// SDR.
tap_state next_tap_state(tap_state from, bool tms) {
    return k_next[static_cast<unsigned>(from)][tms ? 1 : 0];
}

const char* tap_state_name(tap_state state) {
    return k_names[static_cast<unsigned>(state)];
}

// Per edge it reads TDO before shifting, so the result is the same as clocking the register one
// edge at a time.
void data_register::shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count,
                               bit_vector& out, std::size_t out_offset) {
    for (std::size_t i = 0; i < count; ++i) {
        out.set(out_offset + i, tdo());
        shift(in.get(in_offset + i));
    }
}

// Only the low 64 bits can be loaded from capture_value; in a longer register the bits above stay
// 0.
void shift_register::capture() {
    m_bits.clear_all();
    m_bits.set_bits(0, m_bits.size() < 64 ? m_bits.size() : 64, capture_value());
    m_shifted = 0;
}

// Each word moves right by one, and bit 0 of the next word comes in as its bit 63. TDI then lands
// in bit n-1. For example, 3 bits b0 b1 b2 become b1 b2 tdi.
void shift_register::shift(bool tdi) {
    const std::size_t n = m_bits.size();
    // Move every bit one place towards TDO, a word at a time.
    std::uint64_t* w = m_bits.words();
    const std::size_t words = (n + 63) / 64;
    for (std::size_t i = 0; i < words; ++i) {
        w[i] >>= 1;
        if (i + 1 < words) {
            w[i] |= w[i + 1] << 63;
        }
    }
    m_bits.set(n - 1, tdi);
    ++m_shifted;
}

void shift_register::shift_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count,
                                bit_vector& out, std::size_t out_offset) {
    const std::size_t n = m_bits.size();
    if (count <= 64 && n <= 64) {
        // Short register and short run: bit by bit is cheapest.
        for (std::size_t i = 0; i < count; ++i) {
            out.set(out_offset + i, m_bits.get(0));
            shift(in.get(in_offset + i));
        }
        return;
    }
    // Output: the register's bits first, then the input delayed by the register length.
    const std::size_t from_reg = count < n ? count : n;
    copy_bits(out, out_offset, m_bits, 0, from_reg);
    if (count > n) {
        copy_bits(out, out_offset + n, in, in_offset, count - n);
    }
    // New contents: the last n bits of (register ++ input).
    if (count >= n) {
        copy_bits(m_bits, 0, in, in_offset + count - n, n);
    } else {
        // The scratch buffer avoids copying within m_bits onto itself; swapping keeps both buffers
        // allocated for the next call.
        m_scratch.resize(n);
        copy_bits(m_scratch, 0, m_bits, count, n - count);
        copy_bits(m_scratch, n - count, in, in_offset, count);
        std::swap(m_bits, m_scratch);
    }
    m_shifted += count;
}

void shift_register::update() {
    on_update();
}

tap_device::tap_device(std::string name, unsigned ir_length, std::uint32_t ir_capture, std::uint32_t reset_ir)
    : m_name(std::move(name)), m_ir_length(ir_length), m_ir_capture(ir_capture), m_reset_ir(reset_ir),
      m_ir(reset_ir), m_ir_shift(ir_length) {}

bool tap_device::tdo() const {
    if (m_state == tap_state::SDR && m_dr != nullptr) {
        return m_dr->tdo();
    }
    if (m_state == tap_state::SIR) {
        return m_ir_shift.get(0);
    }
    return true; // not driven: the line's pull-up
}

// The action of the state held before the edge (capture, shift, idle) happens first, then the
// transition. Entry actions run only on a change of state, so holding TMS high in RST neither
// counts nor repeats a reset.
void tap_device::clock(bool tms, bool tdi) {
    const tap_state from = m_state;
    switch (from) {
    case tap_state::CDR:
        // The register is chosen anew at every Capture-DR, so a new instruction takes effect at
        // the next capture.
        m_dr = &select_dr(m_ir);
        m_dr->capture();
        break;
    case tap_state::SDR:
        if (m_dr == nullptr) {
            m_dr = &select_dr(m_ir); // switched into a chain mid-scan: shift whatever is selected
        }
        m_dr->shift(tdi);
        break;
    case tap_state::CIR:
        m_ir_shift.clear_all();
        m_ir_shift.set_bits(0, m_ir_length, m_ir_capture);
        break;
    case tap_state::SIR: {
        // Bits 1..len-1 move down one place and TDI fills the top bit; bit 0 is what tdo() drove
        // before this edge.
        const std::uint64_t v = m_ir_shift.get_bits(1, m_ir_length - 1);
        m_ir_shift.set_bits(0, m_ir_length - 1, v);
        m_ir_shift.set(m_ir_length - 1, tdi);
        break;
    }
    case tap_state::RTI:
        on_run_test_idle();
        break;
    default:
        break;
    }
    m_state = next_tap_state(from, tms);
    if (m_state == from) {
        return;
    }
    switch (m_state) {
    case tap_state::RST:
        ++m_tms_resets;
        reset_tap();
        break;
    case tap_state::UDR:
        if (m_dr != nullptr) {
            m_dr->update();
        }
        break;
    case tap_state::UIR:
        // All m_ir_length shifted bits become the instruction, which the subclass's hook sees at
        // once.
        m_ir = static_cast<std::uint32_t>(m_ir_shift.get_bits(0, m_ir_length));
        on_update_ir(m_ir);
        break;
    default:
        break;
    }
}

// The state is neither checked nor changed here; the caller keeps the controller in Shift-DR. If
// no register was captured, the current instruction's register is used.
void tap_device::shift_dr_bulk(const bit_vector& in, std::size_t in_offset, std::size_t count,
                               bit_vector& out, std::size_t out_offset) {
    if (m_dr == nullptr) {
        m_dr = &select_dr(m_ir);
    }
    m_dr->shift_bulk(in, in_offset, count, out, out_offset);
}

// Power-on and TRST come here directly and do not count in m_tms_resets; only clock() counts
// entries driven by TMS.
void tap_device::reset_tap() {
    m_state = tap_state::RST;
    m_ir = m_reset_ir;
    m_dr = nullptr;
    on_test_logic_reset();
}

} // namespace khsim
