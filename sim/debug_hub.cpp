// Debug hub: VIR latching, node addressing and the nibble-wise information sequence.
#include "debug_hub.h"

#include <algorithm>
#include <bit>

namespace khsim {

// Instruction 1 selects the 8-bit scratch register; every other instruction, 0 included, selects
// the 1-bit bypass.
data_register& probe_node::select_dr(std::uint32_t instruction) {
    if (instruction == 1) {
        return m_scratch_reg;
    }
    return m_bypass;
}

namespace {

// Starts at 1, so a hub with no nodes, or only nodes of width 0, still has a 1-bit instruction
// field. For example, node widths 3 and 5 give 5.
unsigned widest(const std::vector<hub_node*>& nodes) {
    unsigned m = 1;
    for (const hub_node* n : nodes) {
        m = std::max(m, n->ir_width());
    }
    return m;
}

} // namespace

// m_ir_width and m_address_bits are declared before m_vir, so they are set when the VIR width is
// computed. The address field is the bit length of N. For example, one probe node gives m = 3 and
// 1 address bit, so the VIR is 4 bits; four nodes need 3 address bits. m_info captures a nibble
// and has no update action.
debug_hub::debug_hub(std::vector<hub_node*> nodes)
    : m_nodes(std::move(nodes)), m_ir_width(widest(m_nodes)),
      m_address_bits(static_cast<unsigned>(std::bit_width(m_nodes.size()))),
      m_vir(m_ir_width + m_address_bits, nullptr, [this](const shift_register& r) { latch_vir(r.value()); }),
      m_info(
          4, [this] { return next_nibble(); }, nullptr) {}

std::uint32_t debug_hub::hub_word() const {
    // The node count is masked to 8 bits, so more than 255 nodes wraps in this field. The VIR
    // width is masked the same way.
    return (k_hub_version << 27) | ((static_cast<std::uint32_t>(m_nodes.size()) & 0xFF) << 19) |
           (k_hub_manufacturer << 8) | (m_ir_width & 0xFF);
}

// The instance field counts earlier nodes with the same id. With ids [21, 7, 21], the third node
// gets instance 1 and the first gets 0.
std::uint32_t debug_hub::node_word(std::size_t index) const {
    const hub_node* node = m_nodes[index];
    std::uint32_t instance = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (m_nodes[i]->node_id() == node->node_id()) {
            ++instance;
        }
    }
    return ((node->version() & 0x1F) << 27) | ((node->node_id() & 0xFF) << 19) | (k_hub_manufacturer << 8) |
           (instance & 0xFF);
}

void debug_hub::latch_vir(std::uint64_t value) {
    // The low m bits are the instruction and the rest is the address. With m = 3, the value 0b1010
    // gives instruction 2 and address 1.
    m_instruction = static_cast<std::uint32_t>(value & ((std::uint64_t{1} << m_ir_width) - 1));
    m_address = static_cast<std::uint32_t>(value >> m_ir_width);
    // Address 0 is the hub itself. It restarts the information sequence and notifies no node.
    if (m_address == 0) {
        m_nibble = 0;
        m_enumerated = true;
        return;
    }
    if (!m_enumerated) {
        ++m_early_node_loads;
    }
    // An address above N is still latched and counted as early, but no node hears of it; USER0
    // then selects the bypass.
    if (m_address <= m_nodes.size()) {
        m_nodes[m_address - 1]->on_vir_update(m_instruction);
    }
}

std::uint64_t debug_hub::next_nibble() {
    // m_nibble walks N+1 words of 8 nibbles each. With N = 1, m_nibble 9 reads bits 7..4 of node
    // 0's word, and the position wraps to 0 after 15.
    const std::size_t words = m_nodes.size() + 1;
    const std::size_t word = m_nibble / 8;
    const std::uint32_t value = word == 0 ? hub_word() : node_word(word - 1);
    const std::uint64_t nibble = (value >> (4 * (m_nibble % 8))) & 0xF;
    m_nibble = (m_nibble + 1) % (8 * words);
    return nibble;
}

// The address and instruction latched by the last USER1 update decide which register USER0
// selects.
data_register& debug_hub::user0_register() {
    if (m_address == 0) {
        return m_info;
    }
    if (m_address <= m_nodes.size()) {
        return m_nodes[m_address - 1]->select_dr(m_instruction);
    }
    return m_bypass;
}

void debug_hub::test_logic_reset() {
    // The latched VIR lives in user logic and survives; only the information sequence restarts.
    m_nibble = 0;
    for (hub_node* n : m_nodes) {
        n->on_test_logic_reset();
    }
}

} // namespace khsim
