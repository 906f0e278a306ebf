// A DUT's serial flash loader: the design the programmer loads into a DUT through JTAG to reach the serial
// configuration device on the DUT board.
//
// DUT configuration instructions (the same codes and status word as the controller's, controller.h):
//   0x002 CONFIG_START   at Update-IR: the DUT's design is cleared and a load starts
//   0x003 CONFIG_LOAD    every bit shifted in during a load is appended (first bit = bit 0 of byte 0)
//   0x004 CONFIG_STARTUP at Update-IR: the load must be a design image (design_image.h) of kind `sfl`; a
//                        text image may name its device with a line "idcode 0x........", which must then be
//                        the DUT's; a valid one starts the loader
//   0x005 CONFIG_STATUS  32 bits: bit 0 loader running, bit 1 last load failed, bit 2 load in progress,
//                        bits 15..8 the design_kind number of the running design (0 none)
// The loader runs until the next NCONFIG pulse, power-off or CONFIG_START. While it runs, USER1/USER0
// reach its debug hub (debug_hub.h) with one node: node id 4, version 3, virtual instruction width 2 (the
// bench's `sfl_version`, `sfl_node_id` and `sfl_vir_width` faults change them; id and width take effect
// when the loader next starts, as a new loader design would bring them). Virtual instruction 1 selects the
// SPI bridge: Capture-DR asserts the flash's chip select, each Shift-DR clock sends TDI to the flash (MOSI)
// and the TDO of that clock is the flash's MISO bit, Update-DR releases chip select (so does the next
// Capture-DR or a Test-Logic-Reset). SPI is MSB first, so DR bit k carries bit (7 - k % 8) of byte k / 8.
// Without a flash on the board MISO reads 1. Other virtual instructions select a 1-bit bypass.
#pragma once

#include "debug_hub.h"
#include "design_image.h"
#include "registers.h"
#include "serial_flash.h"

#include <cstdint>
#include <memory>
#include <string>

namespace khsim {

// The SPI bridge register: one clock of Shift-DR is one SPI clock.
class spi_bridge_register : public data_register {
public:
    void set_flash(serial_flash* flash) { m_flash = flash; }
    void capture() override;
    bool tdo() const override { return m_flash ? m_flash->miso() : true; }
    void shift(bool tdi) override {
        if (m_flash) {
            m_flash->clock(tdi);
        }
    }
    void update() override { release(); }
    void release() {
        if (m_flash) {
            m_flash->deselect();
        }
    }

private:
    serial_flash* m_flash = nullptr; // the board's device (null: none)
};

class sfl_node : public hub_node {
public:
    static constexpr std::uint32_t k_id = 4;
    static constexpr std::uint32_t k_default_version = 3;
    static constexpr unsigned k_default_ir_width = 2;
    static constexpr std::uint32_t k_spi_instruction = 1;

    std::uint32_t node_id() const override { return m_id; }
    std::uint32_t version() const override { return m_version; }
    unsigned ir_width() const override { return m_ir_width; }
    data_register& select_dr(std::uint32_t instruction) override;
    void on_test_logic_reset() override { m_bridge.release(); }

    void set_version(std::uint32_t version) { m_version = version; }
    void set_node_id(std::uint32_t id) { m_id = id; }
    void set_ir_width(unsigned width) { m_ir_width = width; }
    void set_flash(serial_flash* flash) {
        m_bridge.release();
        m_bridge.set_flash(flash);
    }
    void release() { m_bridge.release(); }

private:
    std::uint32_t m_id = k_id;                   // node word id
    std::uint32_t m_version = k_default_version; // node word version
    unsigned m_ir_width = k_default_ir_width;    // virtual instruction width
    spi_bridge_register m_bridge;                // instruction 1
    constant_register m_bypass{1, 0};            // other instructions
};

// The DUT side of the loader: its configuration instructions, the load buffer and the loader's hub.
class dut_loader {
public:
    static constexpr std::uint32_t k_ir_config_start = 0x002, k_ir_config_load = 0x003,
                                   k_ir_config_startup = 0x004, k_ir_config_status = 0x005,
                                   k_ir_user0 = 0x00C, k_ir_user1 = 0x00E;
    static constexpr std::size_t k_max_image_bits = std::size_t{8} << 20; // a loader image is small

    dut_loader();

    // The register a DUT instruction selects when the loader owns it, else null.
    data_register* select_dr(std::uint32_t instruction);
    // Update-IR: true when the instruction is CONFIG_START (the DUT must clear its design).
    bool on_update_ir(std::uint32_t instruction, std::uint32_t idcode);
    void stop(); // NCONFIG pulse or power-off: the loader ends
    void test_logic_reset();

    bool running() const { return m_running; }
    bool load_failed() const { return m_load_failed; }
    const std::string& load_error() const { return m_load_error; }
    void set_flash(serial_flash* flash) { m_node.set_flash(flash); }
    void set_version(std::uint32_t version) { m_node.set_version(version); }
    std::uint32_t version() const { return m_node.version(); }
    // Node id and virtual instruction width of the loader's node from its next start on.
    void set_node_id(std::uint32_t id) { m_node.set_node_id(id); }
    void set_vir_width(unsigned width) { m_node.set_ir_width(width); }

private:
    void start_up(std::uint32_t idcode);
    std::uint64_t status_word() const;

    bool m_running = false;           // the loader runs
    bool m_load_failed = false;       // last CONFIG_STARTUP rejected the image
    std::string m_load_error;         // why
    sfl_node m_node;                  // the loader's only node
    std::unique_ptr<debug_hub> m_hub; // its hub, built when the loader starts
    load_register m_loader;           // CONFIG_LOAD
    callback_register m_status;       // CONFIG_STATUS
};

} // namespace khsim
