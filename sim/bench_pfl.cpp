// The bench's flash cards and PFL designs: the PFL design's hub and loader, the card faults, state keys.
//
// A PFL design loaded into the controller gets a loader (pfl_design) wired to one card slot and one DUT
// slot; its hub holds the kestrel node and the PFL node. While it runs, the kestrel reports the wired DUT
// slot's status and user mode, and PFL_CONTROL writes reach the loader. The fault pfl_write_drop closes
// the hub cable's connection once while the loader takes flash write data.
#include "bench.h"

namespace khsim {

void bench::pfl_design_changed(design_kind design) {
    m_pfl.reset();
    m_kestrel.set_wired_slot(std::nullopt);
    pfl_wiring wiring;
    std::string error;
    if (design != design_kind::pfl || !pfl_wiring_from_fields(m_controller.design_fields(), wiring, error)) {
        return;
    }
    m_pfl = std::make_unique<pfl_design>(wiring, *this);
    m_kestrel.set_wired_slot(wiring.dut_slot);
}

std::vector<hub_node*> bench::pfl_hub_nodes() {
    std::vector<hub_node*> nodes;
    if (!m_faults.has("kestrel_absent")) {
        nodes.push_back(&m_kestrel);
    }
    if (m_pfl) {
        nodes.push_back(m_pfl.get());
    }
    return nodes;
}

void bench::pfl_control(std::uint32_t previous, std::uint32_t value) {
    if (m_pfl) {
        m_pfl->control(previous, value);
    }
}

flash_card* bench::pfl_card(unsigned slot) {
    slot_state& s = m_slots[slot];
    if (!s.powered || s.content != slot_content::flash || !s.card_memory) {
        return nullptr;
    }
    s.card_memory->set_program_fault(s.faults.has("card_program"));
    return s.card_memory.get();
}

dut_device* bench::pfl_dut(unsigned slot) {
    return powered_dut(slot);
}

bool bench::pfl_nconfig_open(unsigned slot) {
    return m_slots[slot].faults.has("pfl_nconfig_open");
}

void bench::pfl_write_shift() {
    // pfl_write_drop counts the shifts of write data still answered down; at 0 the hub cable's
    // connection closes without an answer and the fault is spent.
    std::uint64_t* before = m_faults.counter("pfl_write_drop");
    if (!before) {
        return;
    }
    if (*before > 0) {
        --*before;
        return;
    }
    m_faults.set(*find_fault("pfl_write_drop"), std::nullopt);
    m_hub_cable.request_drop();
}

void bench::add_pfl_state(std::vector<std::string>& lines) const {
    if (m_pfl) {
        const pfl_wiring& w = m_pfl->wiring();
        lines.push_back("pfl.card_slot " + std::to_string(w.card_slot));
        lines.push_back("pfl.dut_slot " + std::to_string(w.dut_slot));
        lines.push_back(std::string("pfl.memory ") + k_flash_memories[w.memory].short_name);
        lines.push_back("pfl.configurations " + std::to_string(m_pfl->configurations()));
        lines.push_back("pfl.last " + m_pfl->last_result());
    } else {
        lines.push_back("pfl.card_slot -");
    }
    for (unsigned s = 0; s < 4; ++s) {
        if (m_slots[s].card_memory) {
            lines.push_back("slot." + std::to_string(s) + ".flash_blocks " +
                            std::to_string(m_slots[s].card_memory->used_blocks()));
        }
    }
}

} // namespace khsim
