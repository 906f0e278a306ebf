// Simulated JTAG cable: per-cycle stepping and the bulk Shift-DR path.
#include "jtag_chain.h"

#include <algorithm>

namespace khsim {

// Only devices new to the cable are put into the cable tracker's TAP state and have their DR
// invalidated. Devices that stay keep their state, and devices removed from the list are left
// untouched.
void jtag_chain::set_devices(const std::vector<tap_device*>& devices) {
    for (tap_device* d : devices) {
        if (std::find(m_devices.begin(), m_devices.end(), d) == m_devices.end()) {
            d->set_state(m_cable_state);
            d->invalidate_dr();
        }
    }
    m_devices = devices;
}

bool jtag_chain::tdo(bool tdi) const {
    return m_devices.empty() ? tdi : m_devices.back()->tdo();
}

// The cable tracker advances even on an empty chain. Every device's TDO is sampled before any
// device is clocked, so device k shifts in device k-1's pre-edge value. Clocking and reading in
// one pass would ripple a bit through the whole chain in one cycle.
bool jtag_chain::step(bool tms, bool tdi) {
    ++m_cycles;
    m_cable_state = next_tap_state(m_cable_state, tms);
    if (m_devices.empty()) {
        return tdi;
    }
    m_outputs.resize(m_devices.size());
    for (std::size_t k = 0; k < m_devices.size(); ++k) {
        m_outputs[k] = m_devices[k]->tdo();
    }
    bool in = tdi;
    for (std::size_t k = 0; k < m_devices.size(); ++k) {
        m_devices[k]->clock(tms, in);
        in = m_outputs[k];
    }
    return m_outputs.back();
}

bool jtag_chain::all_in_shift_dr() const {
    return std::all_of(m_devices.begin(), m_devices.end(),
                       [](const tap_device* d) { return d->state() == tap_state::SDR; });
}

void jtag_chain::bulk_shift_dr(const bit_vector& tdi, std::size_t offset, std::size_t count,
                               bit_vector& tdo) {
    m_stage_a.resize(count);
    m_stage_b.resize(count);
    const bit_vector* in = &tdi;
    std::size_t in_offset = offset;
    // Each device reads the previous output and writes into whichever stage buffer it is not
    // reading, at offset 0. The last device writes straight into tdo at the caller's offset, and a
    // single device goes from tdi to tdo directly. m_cable_state needs no update because TMS stays
    // low, which keeps Shift-DR.
    for (std::size_t k = 0; k < m_devices.size(); ++k) {
        const bool last = k + 1 == m_devices.size();
        bit_vector& out = last ? tdo : (in == &m_stage_a ? m_stage_b : m_stage_a);
        const std::size_t out_offset = last ? offset : 0;
        m_devices[k]->shift_dr_bulk(*in, in_offset, count, out, out_offset);
        in = &out;
        in_offset = out_offset;
    }
    m_cycles += count;
}

void jtag_chain::shift(const bit_vector& tms, const bit_vector& tdi, bit_vector& tdo) {
    const std::size_t n = tms.size();
    tdo.resize(n);
    std::size_t i = 0;
    while (i < n) {
        // The run ends at the next TMS-high bit, found by find_bit; that exit bit and runs shorter
        // than 64 bits go through step one cycle at a time.
        if (m_cable_state == tap_state::SDR && !m_devices.empty() && !tms.get(i) && all_in_shift_dr()) {
            const std::size_t end = find_bit(tms, i, n, true);
            if (end - i >= 64) {
                bulk_shift_dr(tdi, i, end - i, tdo);
                i = end;
                continue;
            }
        }
        tdo.set(i, step(tms.get(i), tdi.get(i)));
        ++i;
    }
}

// TRST moves the tracker and every device to Test-Logic-Reset; the cycle and request counters are
// kept.
void jtag_chain::reset() {
    m_cable_state = tap_state::RST;
    for (tap_device* d : m_devices) {
        d->reset_tap();
    }
}

} // namespace khsim
