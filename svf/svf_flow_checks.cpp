// SVF_FLOW_CHECKS (see svf_flow_checks.h): one table of the kestrel's checked reads,
// the device instructions and the hub's node table followed scan by scan.
#include "svf_flow_checks.h"

#include "tpc/tpc_bits.h"

#include <algorithm>

namespace {

constexpr unsigned k_ir_bits = 10;   // instruction register of every bench device
constexpr uint32_t k_bypass = 0x3FF; // BYPASS
constexpr uint32_t k_idcode = 0x006; // IDCODE: 32-bit register
constexpr uint32_t k_user0 = 0x00C;  // the selected hub node's data register
constexpr uint32_t k_user1 = 0x00E;  // the hub's virtual instruction register
constexpr uint32_t k_hub_mark_mask = 0x3FF00;
constexpr uint32_t k_hub_mark = 0x6E00;    // hub word bits 17..8
constexpr uint32_t k_kestrel_node_id = 15; // node word bits 26..19
constexpr uint32_t k_nconfig_pulse = 4;    // kestrel instruction that pulses NCONFIG
constexpr uint32_t k_usermode_select = 13; // kestrel instruction: which user-mode result is read next

// The kestrel register reads that the flows check.
struct CHECKED_READ {
    uint32_t instruction; // kestrel instruction of the register read
    int selector;         // the user-mode selector written before it (-1: any)
    uint64_t bits;        // the register bits compared (from bit 0)
    bool poll;            // read until it shows a value: the last read only
    const char* what;     // for the file's comment
};

constexpr CHECKED_READ k_checked_kestrel_reads[] = {
    {5, -1, 0x3, true, "configuration status (NSTATUS, CONDONE)"},
    {14, 0, ~uint64_t(0), false, "user-mode CONST string"},
    {14, 2, 0xFFFFFFFF, false, "user-mode JTAG atom value"},
    // Not checked: the data count (12), the oscillator string (selector 1), the remote-update
    // status (129): their values differ from run to run.
};

uint64_t low_bits(const std::vector<uint8_t>& bits, uint64_t length) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(length, 64); ++i) {
        value |= static_cast<uint64_t>(tpc_get_bit(bits.data(), i)) << i;
    }
    return value;
}

unsigned significant_bits(uint32_t value) {
    unsigned bits = 0;
    for (; value != 0; value >>= 1) {
        ++bits;
    }
    return bits;
}

void mask_range(std::vector<uint8_t>& mask, uint64_t from, uint64_t count) {
    tpc_fill_bits(mask.data(), from, count, true);
}

} // namespace

void SVF_FLOW_CHECKS::reset() {
    m_instructions.clear();
    m_enumerating = false;
}

SVF_FLOW_CHECKS::VERDICT SVF_FLOW_CHECKS::scan(bool ir, uint64_t length, const std::vector<uint8_t>& tdi,
                                               const std::vector<uint8_t>& tdo, std::vector<uint8_t>& mask,
                                               POLL_FATE& fate) {
    fate = POLL_ENDS;
    mask.assign((length + 7) / 8, 0);
    if (ir) {
        m_instructions.clear();
        if (length == 0 || length % k_ir_bits != 0 || length > 64 * k_ir_bits) {
            return NOT_CHECKED;
        }
        for (uint64_t device = 0; device < length / k_ir_bits; ++device) {
            uint32_t instruction = 0;
            for (unsigned b = 0; b < k_ir_bits; ++b) {
                instruction |= static_cast<uint32_t>(tpc_get_bit(tdi.data(), device * k_ir_bits + b)) << b;
            }
            m_instructions.push_back(instruction);
        }
        return NOT_CHECKED;
    }
    if (m_instructions.empty()) {
        return NOT_CHECKED;
    }
    if (m_instructions.size() == 1 && (m_instructions[0] == k_user0 || m_instructions[0] == k_user1)) {
        return hub_scan(length, tdi, tdo, mask, fate);
    }
    // Devices in IDCODE and BYPASS: the layout of the scan, the IDCODEs compared.
    uint64_t offset = 0;
    bool any = false;
    for (const uint32_t instruction : m_instructions) {
        const uint64_t width = instruction == k_idcode ? 32 : instruction == k_bypass ? 1 : 0;
        if (width == 0) {
            return NOT_CHECKED;
        }
        if (instruction == k_idcode && offset + width <= length) {
            mask_range(mask, offset, width);
            any = true;
        }
        offset += width;
    }
    if (offset != length || !any) {
        return NOT_CHECKED;
    }
    m_what = "IDCODE";
    return CHECKED;
}

SVF_FLOW_CHECKS::VERDICT SVF_FLOW_CHECKS::hub_scan(uint64_t length, const std::vector<uint8_t>& tdi,
                                                   const std::vector<uint8_t>& tdo,
                                                   std::vector<uint8_t>& mask, POLL_FATE& fate) {
    const uint64_t node_mask = m_node_bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << m_node_bits) - 1;
    const auto kestrel_instruction = [&](uint64_t vir, uint32_t& instruction) {
        if (m_kestrel == 0 || m_node_bits == 0 || m_node_bits + m_address_bits > 64) {
            return false;
        }
        const uint64_t address = (vir >> m_node_bits) & ((uint64_t(1) << m_address_bits) - 1);
        instruction = static_cast<uint32_t>(vir & node_mask);
        return address == m_kestrel;
    };
    if (m_instructions[0] == k_user1) {
        const uint64_t vir = low_bits(tdi, length);
        m_enumerating = vir == 0 && tpc_count_bits(tdi.data(), length) == 0;
        m_nibbles = 0;
        m_word = 0;
        m_words = 0;
        m_vir = vir;
        uint32_t instruction = 0;
        if (kestrel_instruction(vir, instruction)) {
            if (instruction == k_checked_kestrel_reads[0].instruction) {
                fate = POLL_REPEATS;
            } else if (instruction == k_nconfig_pulse) {
                fate = POLL_DROPPED;
            }
        }
        return NOT_CHECKED;
    }
    // USER0: the data register of the node the VIR selects.
    if (m_enumerating) {
        if (length == 4) {
            m_word |= static_cast<uint32_t>(low_bits(tdo, 4)) << (4 * m_nibbles);
            if (++m_nibbles == 8) {
                take_hub_word(m_word);
                m_nibbles = 0;
                m_word = 0;
            }
        }
        return NOT_CHECKED;
    }
    uint32_t instruction = 0;
    if (!kestrel_instruction(m_vir, instruction)) {
        return NOT_CHECKED;
    }
    if (instruction == k_usermode_select) {
        m_selector = static_cast<int>(low_bits(tdi, length) & 0xF);
        return NOT_CHECKED;
    }
    for (const CHECKED_READ& read : k_checked_kestrel_reads) {
        if (read.instruction != instruction || (read.selector >= 0 && read.selector != m_selector)) {
            continue;
        }
        for (uint64_t bit = 0; bit < std::min<uint64_t>(length, 64); ++bit) {
            if ((read.bits >> bit) & 1) {
                tpc_put_bit(mask.data(), bit, true);
            }
        }
        m_what = read.what;
        return read.poll ? POLLED : CHECKED;
    }
    return NOT_CHECKED;
}

void SVF_FLOW_CHECKS::take_hub_word(uint32_t word) {
    const unsigned index = m_words++;
    if (index == 0) {
        if ((word & k_hub_mark_mask) != k_hub_mark) {
            m_node_bits = 0;
            m_kestrel = 0;
            return;
        }
        m_node_bits = word & 0xFF;
        m_address_bits = significant_bits((word >> 19) & 0xFF);
        m_kestrel = 0;
        return;
    }
    if (m_node_bits != 0 && m_kestrel == 0 && ((word >> 19) & 0xFF) == k_kestrel_node_id) {
        m_kestrel = index;
    }
}
