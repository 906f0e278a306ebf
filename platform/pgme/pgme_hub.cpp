// Debug-hub client of the programmer engine: instruction scans with the other devices in BYPASS, data
// scans aligned past their bypass bits, the nibble-wise information read (one stream per word) and
// VIR/VDR access.
#include "pgme/pgme_hub.h"

#include <bit>

namespace {

void set_bit(std::vector<uint8_t>& bytes, uint32_t bit, bool value) {
    if (value) {
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
    } else {
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~(1u << (bit % 8)));
    }
}

} // namespace

PGME_HUB::PGME_HUB(TPC_OPEN* device, std::vector<TPC_DEVICE> devices, std::size_t index)
    : m_device(device), m_devices(std::move(devices)), m_index(index) {}

bool PGME_HUB::load_instruction(uint32_t instruction) {
    if (m_index >= m_devices.size()) {
        return false;
    }
    uint32_t total = 0;
    for (const auto& d : m_devices) {
        total += d.ir_length;
    }
    std::vector<uint8_t> tdi((total + 7) / 8, 0xFF);
    // The device nearest TDO (last position) takes the first bits shifted.
    uint32_t offset = 0;
    for (std::size_t i = m_devices.size(); i-- > 0;) {
        if (i == m_index) {
            for (uint32_t b = 0; b < m_devices[i].ir_length; ++b) {
                set_bit(tdi, offset + b, ((instruction >> b) & 1) != 0);
            }
        }
        offset += m_devices[i].ir_length;
    }
    if (tpc_access_ir(m_device, total, tdi.data(), nullptr, 0) != TPC_OK) {
        m_current_ir = 0xFFFFFFFF;
        return false;
    }
    m_current_ir = instruction;
    return true;
}

bool PGME_HUB::dr_scan(uint32_t bits, const uint8_t* tdi, uint8_t* tdo) {
    // Devices nearer TDO than the hub's device hold one bypass bit each: the register's bits follow them.
    const uint32_t after = static_cast<uint32_t>(m_devices.size() - 1 - m_index);
    const uint32_t length = bits + static_cast<uint32_t>(m_devices.size() - 1);
    std::vector<uint8_t> zeros;
    if (tdi == nullptr) {
        zeros.assign((bits + 7) / 8, 0);
        tdi = zeros.data();
    }
    return tpc_access_dr(m_device, length, TPC_SCAN_END_IN_IDLE, after, bits, tdi, after, tdo ? bits : 0,
                         tdo) == TPC_OK;
}

bool PGME_HUB::read_word(uint32_t& word) {
    word = 0;
    // The eight captures go out as one stream from Run-Test/Idle (where the last scan left
    // the TAP), none of them deciding the next: each the data scan dr_scan would make, the
    // way in (TMS 1, 0, 0), the nibble after the bypass bits of the devices nearer TDO,
    // zeros shifted in, and the way back through Update-DR (TMS 1, 1, 0).
    const uint32_t after = static_cast<uint32_t>(m_devices.size() - 1 - m_index);
    const uint32_t length = 4 + static_cast<uint32_t>(m_devices.size() - 1);
    const uint32_t scan_cycles = 3 + length + 2;
    const uint32_t cycles = 8 * scan_cycles;
    std::vector<uint8_t> tms((cycles + 7) / 8, 0), tdi(tms.size(), 0), tdo(tms.size(), 0);
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t at = k * scan_cycles;
        set_bit(tms, at, true);                  // Select-DR; Capture-DR and Shift-DR follow
        set_bit(tms, at + 3 + length - 1, true); // the last bit leaves through Exit1-DR
        set_bit(tms, at + 3 + length, true);     // Update-DR, then Run-Test/Idle
    }
    if (tpc_any_sequence_from_idle(m_device, cycles, tdi.data(), tms.data(), tdo.data()) != TPC_OK) {
        return false;
    }
    for (uint32_t k = 0; k < 8; ++k) {
        for (uint32_t b = 0; b < 4; ++b) {
            const uint32_t bit = k * scan_cycles + 3 + after + b;
            word |= static_cast<uint32_t>((tdo[bit / 8] >> (bit % 8)) & 1u) << (4 * k + b);
        }
    }
    return true;
}

bool PGME_HUB::enumerate() {
    m_nodes.clear();
    m_hub_word = 0;
    m_vir_width = 0;
    m_address_bits = 0;
    // A VIR scan of zeros addresses the hub and restarts its information sequence; 32 bits cover any VIR.
    if (!load_instruction(k_ir_user1) || !dr_scan(32, nullptr, nullptr) || !load_instruction(k_ir_user0) ||
        !read_word(m_hub_word)) {
        return false;
    }
    if (((m_hub_word >> 8) & 0x7FF) != k_manufacturer) {
        return false;
    }
    const uint32_t count = (m_hub_word >> 19) & 0xFF;
    m_vir_width = m_hub_word & 0xFF;
    m_address_bits = static_cast<uint32_t>(std::bit_width(count));
    if (m_vir_width == 0 || m_vir_width + m_address_bits > 32) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        if (!read_word(word)) {
            m_nodes.clear();
            return false;
        }
        PGME_HUB_NODE node;
        node.address = i + 1;
        node.version = word >> 27;
        node.node_id = (word >> 19) & 0xFF;
        node.manufacturer = (word >> 8) & 0x7FF;
        node.instance = word & 0xFF;
        m_nodes.push_back(node);
    }
    return true;
}

const PGME_HUB_NODE* PGME_HUB::find_node(uint32_t node_id, uint32_t instance) const {
    for (const auto& node : m_nodes) {
        if (node.node_id == node_id && node.instance == instance) {
            return &node;
        }
    }
    return nullptr;
}

bool PGME_HUB::select_node(const PGME_HUB_NODE& node, uint32_t instruction) {
    if (m_vir_width == 0 || m_vir_width >= 32 || (instruction >> m_vir_width) != 0) {
        return false;
    }
    const uint64_t value = (static_cast<uint64_t>(node.address) << m_vir_width) | instruction;
    const uint32_t width = m_vir_width + m_address_bits;
    const uint8_t tdi[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return load_instruction(k_ir_user1) && dr_scan(width, tdi, nullptr);
}

bool PGME_HUB::vdr_scan(uint32_t bits, const uint8_t* tdi, uint8_t* tdo) {
    if (bits == 0) {
        return false;
    }
    if (m_current_ir != k_ir_user0 && !load_instruction(k_ir_user0)) {
        return false;
    }
    return dr_scan(bits, tdi, tdo);
}

bool PGME_HUB::vdr_stream(uint32_t bits, const uint8_t* tdi, uint8_t* tdo) {
    if (m_devices.size() != 1) {
        return false;
    }
    return vdr_scan(bits, tdi, tdo);
}
