// The bench's flash cards and PFL designs: fault lines, the PFL design's hub and loader, state keys.
//
// A PFL design loaded into the controller gets a loader (pfl_design) wired to one card slot and one DUT
// slot; its hub holds the kestrel node and the PFL node. While it runs, the kestrel reports the wired DUT
// slot's status and user mode, and PFL_CONTROL writes reach the loader.
#include "bench.h"

namespace khsim {

namespace {

bool fail_pfl(std::vector<std::string>& out, const std::string& message) {
    out.push_back(message);
    return false;
}

} // namespace

bool bench::is_pfl_line(const std::vector<std::string>& w) {
    return w.size() >= 2 && (w[0] == "fault" || w[0] == "clear") &&
           (w[1] == "card_program" || w[1] == "pfl_nconfig_open");
}

bool bench::run_pfl_line(const std::vector<std::string>& w, std::vector<std::string>& out) {
    std::uint64_t s = 0;
    if (w.size() != 3 || !parse_number(w[2], 3, s)) {
        return fail_pfl(out, "fault '" + w[1] + "' needs a slot 0 to 3");
    }
    const bool set = w[0] == "fault";
    (w[1] == "card_program" ? m_slots[s].card_program : m_slots[s].pfl_nconfig_open) = set;
    return true;
}

void bench::clear_pfl_faults() {
    for (slot_state& slot : m_slots) {
        slot.card_program = false;
        slot.pfl_nconfig_open = false;
    }
}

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
    if (!m_kestrel_absent) {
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
    s.card_memory->set_program_fault(s.card_program);
    return s.card_memory.get();
}

dut_device* bench::pfl_dut(unsigned slot) {
    return powered_dut(slot);
}

bool bench::pfl_nconfig_open(unsigned slot) {
    return m_slots[slot].pfl_nconfig_open;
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

std::string bench::pfl_fault_names(unsigned s) const {
    std::string names;
    names += m_slots[s].card_program ? " card_program" : "";
    names += m_slots[s].pfl_nconfig_open ? " pfl_nconfig_open" : "";
    return names;
}

} // namespace khsim
