// The debug hub of a loaded design: nodes behind the USER1/USER0 instructions of a 10-bit IR.
//
// USER1 selects the virtual instruction register (VIR): (address << m) | instruction, m the hub's
// virtual IR width (the widest node instruction), the address `address_bits` = bit length of N wide.
// Update-DR of USER1 latches address and instruction and tells the addressed node. USER0 selects the data
// register of the addressed node for the latched instruction; address 0 is the hub itself, whose USER0
// register is 4 bits wide and captures the next nibble of the information sequence: the hub word
// (bits 7..0 m, 18..8 manufacturer 0x06E, 26..19 N, 31..27 version), then each node word (7..0 instance,
// 18..8 manufacturer, 26..19 node id, 31..27 version), least significant nibble first, wrapping to the
// hub word. An address-0 update or Test-Logic-Reset restarts the sequence; the latched VIR survives a
// Test-Logic-Reset.
#pragma once

#include "registers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace khsim {

constexpr std::uint32_t k_hub_manufacturer = 0x06E;
constexpr std::uint32_t k_hub_version = 1;

class hub_node {
public:
    virtual ~hub_node() = default;
    virtual std::uint32_t node_id() const = 0;
    virtual std::uint32_t version() const = 0;
    virtual unsigned ir_width() const = 0;
    virtual data_register& select_dr(std::uint32_t instruction) = 0;
    virtual void on_vir_update(std::uint32_t /*instruction*/) {}
    virtual void on_test_logic_reset() {}
};

// A node with no registers of its own (every instruction selects a 1-bit bypass).
class plain_node : public hub_node {
public:
    plain_node(std::uint32_t id, std::uint32_t version, unsigned ir_width)
        : m_id(id), m_version(version), m_ir_width(ir_width) {}
    std::uint32_t node_id() const override { return m_id; }
    std::uint32_t version() const override { return m_version; }
    unsigned ir_width() const override { return m_ir_width; }
    data_register& select_dr(std::uint32_t) override { return m_bypass; }

private:
    std::uint32_t m_id, m_version;    // node word fields
    unsigned m_ir_width;              // node instruction width
    constant_register m_bypass{1, 0}; // every instruction
};

// A node with an 8-bit scratch register at instruction 1 (read back what was written), so that tests can
// see that addressing reaches the right node.
class probe_node : public hub_node {
public:
    static constexpr std::uint32_t k_id = 21;
    std::uint32_t node_id() const override { return k_id; }
    std::uint32_t version() const override { return 2; }
    unsigned ir_width() const override { return 3; }
    data_register& select_dr(std::uint32_t instruction) override;
    std::uint32_t scratch() const { return m_scratch; }

private:
    std::uint32_t m_scratch = 0; // last value written
    callback_register m_scratch_reg{8, [this] { return m_scratch; },
                                    [this](const shift_register& r) { m_scratch = r.value() & 0xFF; }};
    constant_register m_bypass{1, 0}; // other instructions
};

class debug_hub {
public:
    // `nodes` in address order (address 1 first); the hub does not own them.
    explicit debug_hub(std::vector<hub_node*> nodes);

    unsigned vir_width() const { return m_ir_width; }
    unsigned address_bits() const { return m_address_bits; }
    std::uint32_t hub_word() const;
    std::uint32_t node_word(std::size_t index) const; // index 0 = address 1
    std::size_t node_count() const { return m_nodes.size(); }
    std::uint32_t address() const { return m_address; }
    std::uint32_t vir_instruction() const { return m_instruction; }
    // VIR loads addressed to a node before the hub was first enumerated (address 0): scans
    // sent to a design that nobody has looked at since it was loaded.
    std::uint64_t node_loads_before_enumeration() const { return m_early_node_loads; }

    data_register& user1_register() { return m_vir; }
    data_register& user0_register();
    void test_logic_reset();

private:
    void latch_vir(std::uint64_t value);
    std::uint64_t next_nibble();

    std::vector<hub_node*> m_nodes;       // address i+1 = m_nodes[i]
    unsigned m_ir_width;                  // m: widest node instruction
    unsigned m_address_bits;              // bit length of N
    std::uint32_t m_address = 0;          // latched node address
    std::uint32_t m_instruction = 0;      // latched virtual instruction
    std::size_t m_nibble = 0;             // next nibble of the information sequence
    bool m_enumerated = false;            // an address-0 VIR has been loaded
    std::uint64_t m_early_node_loads = 0; // node VIR loads before that
    callback_register m_vir;              // USER1 register
    callback_register m_info;             // USER0 at address 0
    constant_register m_bypass{1, 0};     // USER0 at an unused address
};

} // namespace khsim
