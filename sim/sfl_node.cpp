// Serial flash loader: the DUT's configuration instructions for the loader image, the loader's hub and the
// SPI bridge between JTAG and the board's serial configuration device.
#include "sfl_node.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace khsim {

namespace {

// The "idcode 0x..." line of a text image, if any.
std::optional<std::uint32_t> image_idcode(const std::vector<std::uint8_t>& bytes) {
    // Reads the image as text, one line at a time, taking the first word as the key and the second
    // as the value. It stops at the first "end" line and returns the value of the first "idcode"
    // line, so a later idcode line is never seen.
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "end") {
            break;
        }
        if (key == "idcode") {
            unsigned long code = 0;
            if (std::sscanf(value.c_str(), "%lx", &code) == 1) {
                return static_cast<std::uint32_t>(code);
            }
            // A value that is not hex gives 0 rather than nullopt, so start_up still compares it
            // with the device's IDCODE.
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

// Capture-DR selects the flash; with no flash set, capture does nothing and tdo() reads 1.
void spi_bridge_register::capture() {
    if (m_flash) {
        m_flash->select();
    }
}

// Only virtual instruction 1 reaches the bridge; every other value selects the shared 1-bit
// bypass.
data_register& sfl_node::select_dr(std::uint32_t instruction) {
    if (instruction == k_spi_instruction) {
        return m_bridge;
    }
    return m_bypass;
}

dut_loader::dut_loader()
    : m_hub(std::make_unique<debug_hub>(std::vector<hub_node*>{&m_node})), m_loader(k_max_image_bits),
      m_status(
          32, [this] { return status_word(); }, nullptr) {}

data_register* dut_loader::select_dr(std::uint32_t instruction) {
    switch (instruction) {
    case k_ir_config_load:
        return &m_loader;
    case k_ir_config_status:
        return &m_status;
    case k_ir_user0:
        // While no loader runs, USER0/USER1 give null, which means the loader does not claim them.
        return m_running ? &m_hub->user0_register() : nullptr;
    case k_ir_user1:
        return m_running ? &m_hub->user1_register() : nullptr;
    default:
        return nullptr;
    }
}

// CONFIG_START ends a running loader (releasing chip select) before the new load begins; the true
// result tells the caller to clear the DUT's design.
bool dut_loader::on_update_ir(std::uint32_t instruction, std::uint32_t idcode) {
    if (instruction == k_ir_config_start) {
        stop();
        m_loader.start();
        return true;
    }
    if (instruction == k_ir_config_startup) {
        start_up(idcode);
    }
    return false;
}

void dut_loader::start_up(std::uint32_t idcode) {
    if (!m_loader.loading()) {
        return;
    }
    // Set first so each early return below leaves the failure flagged along with its reason.
    m_load_failed = true;
    std::vector<std::uint8_t> bytes;
    if (!m_loader.finish(bytes)) {
        m_load_error = "image larger than the configuration memory";
        return;
    }
    const image_result result = parse_design_image(bytes, idcode);
    if (!result.design) {
        m_load_error = result.error;
        return;
    }
    if (*result.design != design_kind::sfl) {
        m_load_error = std::string("design '") + design_name(*result.design) + "' does not run on a DUT";
        return;
    }
    // Images without an idcode line are accepted on any device.
    const auto named = image_idcode(bytes);
    if (named && *named != idcode) {
        char text[96];
        std::snprintf(text, sizeof text, "loader built for IDCODE 0x%08X, device is 0x%08X", *named, idcode);
        m_load_error = text;
        return;
    }
    m_load_failed = false;
    m_load_error.clear();
    m_running = true;
    // A new loader design: its hub describes the node as it is now.
    m_hub = std::make_unique<debug_hub>(std::vector<hub_node*>{&m_node});
}

// Ending the loader does not touch m_load_failed or m_load_error, so status bit 1 still reports
// the last rejected image.
void dut_loader::stop() {
    m_node.release();
    m_running = false;
    m_loader.cancel();
}

void dut_loader::test_logic_reset() {
    if (m_running) {
        m_hub->test_logic_reset();
    }
}

// Status bits, for example: a running loader gives 1 | (sfl's number << 8); a failed load followed
// by a new load in progress gives 2 | 4 = 6.
std::uint64_t dut_loader::status_word() const {
    return (m_running ? 1U : 0U) | (m_load_failed ? 2U : 0U) | (m_loader.loading() ? 4U : 0U) |
           ((m_running ? static_cast<std::uint32_t>(design_kind::sfl) : 0U) << 8);
}

} // namespace khsim
