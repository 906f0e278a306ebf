// Bench wiring of the controller board (controller_board.h): the board's power follows the supply's
// shared rails, it boots its configuration device at power-on and on the controller's NCONFIG pulse,
// and the kestrel's remote update reconfigures the controller between the remote-update images.
#include "bench.h"

namespace khsim {

namespace {

constexpr unsigned k_board_rails[3] = {2, 5, 7}; // 3.3 V, 1.2 V and 5 V, shared with the slots

} // namespace

bool bench::run_board_line(const std::vector<std::string>& words, std::vector<std::string>& out) {
    return m_board.run(words, out);
}

bool bench::board_rails_on() const {
    for (unsigned r : k_board_rails) {
        if (!m_supply.rails()[r - 1].on) {
            return false;
        }
    }
    return true;
}

void bench::supply_switched() {
    if (const auto design = m_board.supply_changed(board_rails_on())) {
        m_controller.load_design(*design);
    }
}

void bench::remote_update() {
    if (const auto design = m_board.remote_update(m_controller.design())) {
        m_controller.load_design(*design);
    }
}

std::uint32_t bench::remote_update_status() {
    return m_board.status();
}

design_kind bench::design_after_nconfig(design_kind current) {
    return m_board.powered() ? m_board.nconfig(current) : design_kind::none;
}

bool bench::board_powered() {
    return m_board.powered();
}

} // namespace khsim
