// The kestrel: the bench controller's IP, a node of the debug hub (node id 15).
//
// Each virtual instruction selects one register (widths as the bench engine uses them). Write registers
// act at Update-DR with the shifted contents and capture their current value, so a read-back shows what
// was written; read registers capture bench state; instruction-only registers act when the VIR is
// latched. What the registers do to slots and DUTs goes through `kestrel_port`, which the bench provides.
//
//   1 SLOT_INFO R16   four card codes, slot 0 in bits 3..0      2 CHAIN_ORDER W15   3 bits per slot + count
//   3 DUT_SELECT W8   4 NCONFIG_PULSE (instruction)             5 CONFIG_STATUS R2  NSTATUS, CONDONE
//   6/7/8 CONFIG_DATA_X1/X8/X16 streams                         9 CONFIG_DATA_X32   stream; 32 bits = preload
//  10 MSEL W6        11 CLOCK_RATIO W5     12 CONFIG_DATA_COUNT R32     13 USERMODE_SELECT W4
//  14 USERMODE_DATA R64 (the lowest selected slot's test design)   48 POWER W48   56 PFL_CONTROL W16
// 128 REMOTE_UPDATE   129 REMOTE_UPDATE_STATUS R1
// 255 IDLE. Any other instruction selects a 1-bit bypass.
//
// The data streams go to every selected slot. An X32 scan holds back its first 32 bits until a 33rd
// arrives: a scan of exactly 32 bits is the preload word and never reaches a DUT.
#pragma once

#include "debug_hub.h"

#include <array>
#include <cstdint>
#include <optional>

namespace khsim {

// What the kestrel can see and drive on the bench.
class kestrel_port {
public:
    virtual ~kestrel_port() = default;
    virtual std::uint32_t slot_info() = 0;                  // 16-bit card codes
    virtual void chain_order_changed() = 0;                 // DUT chain must be rebuilt
    virtual void power_changed() = 0;                       // slot switches changed
    virtual void pulse_nconfig(unsigned slot) = 0;          // NCONFIG low then released
    virtual std::uint32_t config_status(unsigned slot) = 0; // bit 0 NSTATUS, bit 1 CONDONE (a read)
    virtual std::uint32_t config_data_count(unsigned slot) = 0;
    // Configuration data for the selected slots, `width` bits per DCLK word.
    virtual void config_data(unsigned width, const bit_vector& bits, std::size_t offset,
                             std::size_t count) = 0;
    virtual void usermode_select(unsigned slot, std::uint32_t selector) = 0;        // USERMODE_SELECT written
    virtual std::uint64_t usermode_data(unsigned slot, std::uint32_t selector) = 0; // USERMODE_DATA read
    virtual void remote_update() {}                                                 // REMOTE_UPDATE latched
    virtual void vir_loaded(std::uint32_t /*instruction*/) {}  // a VIR update reached the node
    virtual void msel_changed(unsigned /*slot*/) {}            // MSEL written for a slot
    virtual std::uint32_t remote_update_status() { return 0; } // REMOTE_UPDATE_STATUS
    virtual void pfl_control(std::uint32_t /*previous*/, std::uint32_t /*value*/) {} // PFL_CONTROL written
};

struct kestrel_registers {
    std::uint32_t chain_order = 0;        // 15 bits
    std::uint32_t dut_select = 0;         // 8 bits
    std::array<std::uint32_t, 4> msel{};  // per slot
    std::optional<std::uint32_t> preload; // last single 32-bit X32 write
    std::uint64_t power = 0;              // 48 bits; a slot is on when its 12-bit field is 0
    std::uint32_t clock_ratio = 0;        // 5 bits
    std::uint32_t usermode_select = 0;    // 4 bits
    std::uint32_t pfl_control = 0;        // 16 bits
    std::uint64_t stream_bits = 0;        // configuration data bits taken
    std::uint32_t nconfig_pulses = 0;     // pulses issued
    std::uint32_t remote_updates = 0;     // remote-update requests
};

class kestrel_node : public hub_node {
public:
    static constexpr std::uint32_t k_id = 15;
    explicit kestrel_node(kestrel_port& port);

    std::uint32_t node_id() const override { return k_id; }
    std::uint32_t version() const override { return m_version; }
    unsigned ir_width() const override { return m_ir_width; }
    data_register& select_dr(std::uint32_t instruction) override;
    void on_vir_update(std::uint32_t instruction) override;

    void set_version(std::uint32_t version) { m_version = version; }
    void set_ir_width(unsigned width) { m_ir_width = width; }
    const kestrel_registers& registers() const { return m_regs; }
    void reset_registers(); // design (re)load
    // Chain position (0 = not in chain, 1 = first after TDI) of each slot.
    std::array<unsigned, 4> chain_positions() const;
    bool slot_switched_on(unsigned slot) const { return ((m_regs.power >> (12 * slot)) & 0xFFF) == 0; }
    // The slot that CONFIG_STATUS and the data count report: the lowest selected one.
    std::optional<unsigned> status_slot() const;
    // The DUT slot a PFL design is wired to: status, data count and user mode report it while no slot is
    // selected (the PFL flow selects none).
    void set_wired_slot(std::optional<unsigned> slot) { m_wired_slot = slot; }

private:
    stream_register::sink_fn make_sink(unsigned width);
    void x32_data(const bit_vector& bits, std::size_t offset, std::size_t count);
    void x32_update(const stream_register& r);
    void forward(unsigned width, const bit_vector& bits, std::size_t offset, std::size_t count);

    kestrel_port& m_port;        // the bench
    std::uint32_t m_version = 1; // node word version
    unsigned m_ir_width = 8;     // virtual instruction width
    kestrel_registers m_regs;    // register contents
    callback_register m_slot_info, m_chain_order, m_dut_select, m_config_status, m_msel, m_clock_ratio,
        m_data_count, m_usermode_select, m_usermode_data, m_power, m_pfl_control, m_ru_status;
    stream_register m_x1, m_x8, m_x16, m_x32;
    constant_register m_bypass{1, 0};
    bit_vector m_x32_head{32};            // first 32 bits of the current X32 scan, held back
    std::optional<unsigned> m_wired_slot; // DUT slot of a loaded PFL design
};

} // namespace khsim
