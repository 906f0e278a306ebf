// Kestrel registers: captures from the bench, updates into the bench, instruction-only actions.
#include "kestrel.h"

#include <algorithm>

namespace khsim {

namespace {

// Takes the low `width` bits of the shifted contents, starting at bit 0.
std::uint32_t low_bits(const shift_register& r, unsigned width) {
    return static_cast<std::uint32_t>(r.bits().get_bits(0, width));
}

} // namespace

// Each callback register gets a width, a capture function and an update function, with nullptr for
// read-only registers. The lambdas hold `this`, so they always act on this node's m_regs and
// m_port.
kestrel_node::kestrel_node(kestrel_port& port)
    : m_port(port), m_slot_info(
                        16, [this] { return m_port.slot_info(); }, nullptr),
      m_chain_order(
          15, [this] { return m_regs.chain_order; },
          [this](const shift_register& r) {
              // The value is stored before the port is told, so the port reads the new order
              // through registers() or chain_positions().
              m_regs.chain_order = low_bits(r, 15);
              m_port.chain_order_changed();
          }),
      m_dut_select(
          8, [this] { return m_regs.dut_select; },
          [this](const shift_register& r) { m_regs.dut_select = low_bits(r, 8); }),
      m_config_status(
          2,
          [this]() -> std::uint64_t {
              // Read at Capture time from the status slot; when no slot is selected and none is
              // wired, it reads 0.
              const auto slot = status_slot();
              return slot ? m_port.config_status(*slot) : 0;
          },
          nullptr),
      m_msel(
          6, [this]() -> std::uint64_t { return status_slot() ? m_regs.msel[*status_slot()] : 0; },
          [this](const shift_register& r) {
              // Only bits 0 to 3 of DUT_SELECT name slots, and each selected slot gets the same
              // MSEL and its own notification. With no slot selected, the write changes nothing,
              // and the read-back shows the status slot's value.
              for (unsigned s = 0; s < 4; ++s) {
                  if ((m_regs.dut_select >> s) & 1U) {
                      m_regs.msel[s] = low_bits(r, 6);
                      m_port.msel_changed(s);
                  }
              }
          }),
      m_clock_ratio(
          5, [this] { return m_regs.clock_ratio; },
          [this](const shift_register& r) { m_regs.clock_ratio = low_bits(r, 5); }),
      m_data_count(
          32,
          [this]() -> std::uint64_t {
              const auto slot = status_slot();
              return slot ? m_port.config_data_count(*slot) : 0;
          },
          nullptr),
      m_usermode_select(
          4, [this] { return m_regs.usermode_select; },
          [this](const shift_register& r) {
              // The selector is stored even when no slot takes it. When none of bits 0 to 3 is
              // set, a wired PFL slot receives it instead.
              m_regs.usermode_select = low_bits(r, 4);
              for (unsigned s = 0; s < 4; ++s) {
                  if ((m_regs.dut_select >> s) & 1U) {
                      m_port.usermode_select(s, m_regs.usermode_select);
                  }
              }
              if ((m_regs.dut_select & 0xFU) == 0 && m_wired_slot) {
                  m_port.usermode_select(*m_wired_slot, m_regs.usermode_select);
              }
          }),
      m_usermode_data(
          64,
          [this]() -> std::uint64_t {
              const auto slot = status_slot();
              return slot ? m_port.usermode_data(*slot, m_regs.usermode_select) : 0;
          },
          nullptr),
      m_power(
          48, [this] { return m_regs.power; },
          [this](const shift_register& r) {
              m_regs.power = r.bits().get_bits(0, 48);
              m_port.power_changed();
          }),
      m_pfl_control(
          16, [this] { return m_regs.pfl_control; },
          [this](const shift_register& r) {
              // The old value is kept so the port sees both sides of the change.
              const std::uint32_t previous = m_regs.pfl_control;
              m_regs.pfl_control = low_bits(r, 16);
              m_port.pfl_control(previous, m_regs.pfl_control);
          }),
      m_ru_status(
          1, [this]() -> std::uint64_t { return m_port.remote_update_status() & 1U; }, nullptr),
      m_x1(make_sink(1), nullptr), m_x8(make_sink(8), nullptr), m_x16(make_sink(16), nullptr),
      m_x32([this](const bit_vector& bits, std::size_t offset,
                   std::size_t count) { x32_data(bits, offset, count); },
            [this](const stream_register& r) { x32_update(r); }) {}

// X1, X8 and X16 forward every chunk at once, tagged with their word width.
stream_register::sink_fn kestrel_node::make_sink(unsigned width) {
    return [this, width](const bit_vector& bits, std::size_t offset, std::size_t count) {
        forward(width, bits, offset, count);
    };
}

// stream_bits counts only bits passed on to the port, so a 32-bit preload scan adds nothing.
void kestrel_node::forward(unsigned width, const bit_vector& bits, std::size_t offset, std::size_t count) {
    m_regs.stream_bits += count;
    m_port.config_data(width, bits, offset, count);
}

// The register has already counted these bits: the scan held `before` bits ahead of them.
void kestrel_node::x32_data(const bit_vector& bits, std::size_t offset, std::size_t count) {
    // Bits up to 32 fill the head buffer, and the head is forwarded once, when a chunk first
    // passes bit 32. Example with chunks of 20: the first chunk (before 0) fills head bits 0 to
    // 19. The second (before 20) fills bits 20 to 31, forwards the 32-bit head, then forwards its
    // last 8 bits. Later chunks (before above 32) forward whole. A chunk starting at exactly 32
    // still forwards the head first.
    const std::uint64_t before = m_x32.count() - count;
    std::size_t held = 0;
    if (before < 32) {
        held = static_cast<std::size_t>(std::min<std::uint64_t>(32 - before, count));
        copy_bits(m_x32_head, static_cast<std::size_t>(before), bits, offset, held);
    }
    if (before + count > 32) {
        if (before <= 32) {
            forward(32, m_x32_head, 0, 32); // the scan is longer than a preload word
        }
        forward(32, bits, offset + held, count - held);
    }
}

// At Update-DR a scan of exactly 32 bits becomes the preload and reaches no DUT. A shorter scan
// releases its held bits here. Longer scans were already forwarded, and an empty scan does
// nothing.
void kestrel_node::x32_update(const stream_register& r) {
    if (r.count() == 32) {
        m_regs.preload = static_cast<std::uint32_t>(m_x32_head.get_bits(0, 32));
    } else if (r.count() < 32 && r.count() > 0) {
        forward(32, m_x32_head, 0, static_cast<std::size_t>(r.count()));
    }
}

// Instructions 4, 128, 255 and any value not listed select the 1-bit bypass; 4 and 128 act in
// on_vir_update instead.
data_register& kestrel_node::select_dr(std::uint32_t instruction) {
    switch (instruction) {
    case 1:
        return m_slot_info;
    case 2:
        return m_chain_order;
    case 3:
        return m_dut_select;
    case 5:
        return m_config_status;
    case 6:
        return m_x1;
    case 7:
        return m_x8;
    case 8:
        return m_x16;
    case 9:
        return m_x32;
    case 10:
        return m_msel;
    case 11:
        return m_clock_ratio;
    case 12:
        return m_data_count;
    case 13:
        return m_usermode_select;
    case 14:
        return m_usermode_data;
    case 48:
        return m_power;
    case 56:
        return m_pfl_control;
    case 129:
        return m_ru_status;
    default:
        return m_bypass;
    }
}

// The port hears of every VIR load before any action. An NCONFIG_PULSE is counted even when no
// slot is selected.
void kestrel_node::on_vir_update(std::uint32_t instruction) {
    m_port.vir_loaded(instruction);
    if (instruction == 4) {
        ++m_regs.nconfig_pulses;
        for (unsigned s = 0; s < 4; ++s) {
            if ((m_regs.dut_select >> s) & 1U) {
                m_port.pulse_nconfig(s);
            }
        }
    } else if (instruction == 128) {
        // The counter is raised before the call because the node may no longer be usable once
        // remote_update returns.
        ++m_regs.remote_updates;
        m_port.remote_update(); // may reconfigure the controller: nothing of this node is used after it
    }
}

// Only register contents are cleared; the X32 head buffer, version, IR width and wired slot keep
// their values.
void kestrel_node::reset_registers() {
    m_regs = kestrel_registers{};
}

// Slot s takes bits 3s to 3s+2: chain_order 0b010001 puts slot 0 first and slot 1 second, with
// slots 2 and 3 out. Bits 12 to 14 are not read here.
std::array<unsigned, 4> kestrel_node::chain_positions() const {
    std::array<unsigned, 4> pos{};
    for (unsigned s = 0; s < 4; ++s) {
        pos[s] = (m_regs.chain_order >> (3 * s)) & 7U;
    }
    return pos;
}

// The lowest set bit among 0 to 3 wins, so DUT_SELECT 0b0110 gives slot 1. With none set, the
// wired slot is used, which may itself be empty.
std::optional<unsigned> kestrel_node::status_slot() const {
    for (unsigned s = 0; s < 4; ++s) {
        if ((m_regs.dut_select >> s) & 1U) {
            return s;
        }
    }
    return m_wired_slot;
}

} // namespace khsim
