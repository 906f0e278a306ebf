// Controller FPGA: instruction decoding, the configuration load buffer and design start-up.
#include "controller.h"

namespace khsim {

// The IR is 10 bits long, Capture-IR loads 0x001 and IDCODE is the reset instruction. Status is
// computed at each read through status_word, and the loader is sized for the largest image.
controller_device::controller_device(controller_port& port)
    : tap_device("controller", 10, 0x001, k_ir_idcode), m_port(port),
      m_status(
          32, [this] { return status_word(); }, nullptr),
      m_loader(k_max_image_bits) {}

data_register& controller_device::select_dr(std::uint32_t instruction) {
    switch (instruction) {
    case k_ir_idcode:
        return m_idcode;
    case k_ir_config_load:
        return m_loader;
    case k_ir_config_status:
        return m_status;
    case k_ir_user0:
        // With no design there is no hub, so USER0 and USER1 fall back to the 1-bit bypass.
        if (debug_hub* hub = m_port.hub()) {
            return hub->user0_register();
        }
        return m_bypass;
    case k_ir_user1:
        if (debug_hub* hub = m_port.hub()) {
            return hub->user1_register();
        }
        return m_bypass;
    default:
        return m_bypass;
    }
}

void controller_device::on_update_ir(std::uint32_t instruction) {
    switch (instruction) {
    case k_ir_pulse_nconfig:
        // A pending load is dropped before the board picks the design; an unpowered board yields
        // none.
        m_loader.cancel();
        load_design(m_port.design_after_nconfig(m_design));
        break;
    case k_ir_config_start:
        // The design is cleared first, so status bit 0 reads 0 for the whole load.
        load_design(design_kind::none);
        m_loader.start();
        break;
    case k_ir_config_startup:
        start_up();
        break;
    default:
        break;
    }
}

void controller_device::on_test_logic_reset() {
    if (debug_hub* hub = m_port.hub()) {
        hub->test_logic_reset();
    }
}

void controller_device::start_up() {
    // CONFIG_STARTUP without a preceding CONFIG_START is ignored and changes no status.
    if (!m_loader.loading()) {
        return;
    }
    std::vector<std::uint8_t> bytes;
    const bool fits = m_loader.finish(bytes);
    // Power is checked before size, so an unpowered board reports that error even for an oversized
    // image.
    if (!m_port.board_powered()) {
        m_load_failed = true;
        m_load_error = "the controller board is not powered";
        return;
    }
    if (!fits) {
        m_load_failed = true;
        m_load_error = "image larger than the configuration memory";
        return;
    }
    image_result result = parse_design_image(bytes, m_idcode_value);
    if (result.design == design_kind::sfl) {
        // A DUT's serial flash loader (sfl_node.h) does not run on the controller.
        result = {std::nullopt, "design 'sfl' does not run on the controller"};
    }
    // On failure the design stays none, as CONFIG_START left it, and m_design_fields keeps the
    // previous load's fields.
    m_load_failed = !result.design.has_value();
    m_load_error = result.error;
    if (result.design) {
        m_design_fields = result.fields; // read by the bench when the design starts
        load_design(*result.design);
    }
}

void controller_device::load_design(design_kind design) {
    invalidate_dr();
    m_design = design;
    // Clearing to none keeps the failure flag and error, so status bit 1 survives; starting a
    // design resets both.
    if (design != design_kind::none) {
        m_load_failed = false;
        m_load_error.clear();
    }
    // The bench is told after m_design changes, so it sees the new design.
    m_port.design_changed(design);
}

std::uint64_t controller_device::status_word() const {
    // Example: the remote-update application (3), configured with no failure and no load, reads 1
    // | 3<<8 = 0x301.
    return (m_design != design_kind::none ? 1U : 0U) | (m_load_failed ? 2U : 0U) |
           (m_loader.loading() ? 4U : 0U) | (static_cast<std::uint32_t>(m_design) << 8);
}

} // namespace khsim
