// The bench's controller FPGA, alone on the hub cable.
//
// 10-bit instruction register (Capture-IR loads 0b0000000001):
//   0x006 IDCODE         32-bit identification code (the instruction after Test-Logic-Reset)
//   0x3FF BYPASS         1-bit bypass
//   0x001 PULSE_NCONFIG  at Update-IR: the FPGA reconfigures from the board's configuration device
//                        (unconfigured when it holds none)
//   0x00C USER0, 0x00E USER1   the debug hub of the loaded design (1-bit bypass when unconfigured)
// Configuration instruction set, used by the programmer engine to load a design:
//   0x002 CONFIG_START   at Update-IR: clears the design and the load buffer, starts a load
//   0x003 CONFIG_LOAD    data register is a sink: every bit shifted in during a load is appended
//                        (first bit = bit 0 of byte 0)
//   0x004 CONFIG_STARTUP at Update-IR: the buffer is checked as a design image (design_image.h); a valid
//                        one starts
//   0x005 CONFIG_STATUS  32-bit read: bit 0 configured, bit 1 last load failed, bit 2 load in progress,
//                        bits 15..8 the design (0 none, 1 default kestrel, 2 remote-update factory,
//                        3 remote-update application)
// Any other instruction selects the bypass register.
//
// What a design contains (its hub and nodes) is decided by the bench through `controller_port`.
#pragma once

#include "debug_hub.h"
#include "design_image.h"
#include "registers.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace khsim {

class controller_port {
public:
    virtual ~controller_port() = default;
    virtual void design_changed(design_kind design) = 0; // a design started or was cleared
    virtual debug_hub* hub() = 0;                        // hub of the current design, null if none
    // Design after the FPGA's NCONFIG pulse while it runs `current` (reconfiguration from the board).
    virtual design_kind design_after_nconfig(design_kind /*current*/) { return design_kind::none; }
    virtual bool board_powered() { return true; } // a design loads only into a powered board
};

class controller_device : public tap_device {
public:
    static constexpr std::uint32_t k_idcode = 0x0310D6B5;
    static constexpr std::uint32_t k_ir_idcode = 0x006, k_ir_bypass = 0x3FF, k_ir_pulse_nconfig = 0x001,
                                   k_ir_user0 = 0x00C, k_ir_user1 = 0x00E, k_ir_config_start = 0x002,
                                   k_ir_config_load = 0x003, k_ir_config_startup = 0x004,
                                   k_ir_config_status = 0x005;
    static constexpr std::size_t k_max_image_bits = std::size_t{256} << 23; // 256 MiB

    explicit controller_device(controller_port& port);

    void set_idcode(std::uint32_t idcode) {
        m_idcode_value = idcode;
        m_idcode.set_value(idcode);
    }
    design_kind design() const { return m_design; }
    void load_design(design_kind design); // also used by the control socket and scenarios
    bool load_failed() const { return m_load_failed; }
    const std::string& load_error() const { return m_load_error; }
    // Fields of the image last loaded through the configuration port (empty for other loads).
    const std::map<std::string, std::string>& design_fields() const { return m_design_fields; }

protected:
    data_register& select_dr(std::uint32_t instruction) override;
    void on_update_ir(std::uint32_t instruction) override;
    void on_test_logic_reset() override;

private:
    void start_up();
    std::uint64_t status_word() const;

    controller_port& m_port;                            // the bench
    design_kind m_design = design_kind::none;           // loaded design
    bool m_load_failed = false;                         // last CONFIG_STARTUP rejected the image
    std::string m_load_error;                           // why
    std::map<std::string, std::string> m_design_fields; // fields of the loaded image
    std::uint32_t m_idcode_value = k_idcode;            // identification code
    constant_register m_idcode{32, k_idcode};
    callback_register m_status;
    load_register m_loader; // CONFIG_LOAD
};

} // namespace khsim
