// Controller board: power transitions, boots from the board's configuration device, remote updates
// between the factory and application images, as the remote-update and power-script faults bend them.
#include "controller_board.h"

namespace khsim {

namespace {

// Lets each usage error push its message and return false in a single statement.
bool fail(std::vector<std::string>& out, const std::string& message) {
    out.push_back(message);
    return false;
}

} // namespace

bool controller_board::run(const std::vector<std::string>& words, std::vector<std::string>& out) {
    // Exactly two words are required, and the first word is not checked; the application image
    // cannot be the boot design.
    const auto design = words.size() == 2 ? design_from_name(words[1]) : std::nullopt;
    if (!design || (*design != design_kind::none && *design != design_kind::kestrel_default &&
                    *design != design_kind::kestrel_ru_factory)) {
        return fail(out, "usage: controller_boot none|kestrel_default|kestrel_ru_factory");
    }
    m_boot = *design;
    return true;
}

std::optional<design_kind> controller_board::supply_changed(bool supplied) {
    // Only a change in power acts. m_powered starts true, so a first call with rails on loads
    // nothing.
    if (supplied == m_powered) {
        return std::nullopt;
    }
    m_powered = supplied;
    // Both power edges clear REMOTE_UPDATE_STATUS.
    m_status = false;
    if (!supplied) {
        return design_kind::none;
    }
    // A boot is counted even when the configuration device holds none.
    ++m_boots;
    return m_boot;
}

design_kind controller_board::nconfig(design_kind current) {
    m_status = false;
    // With ru_revert_stuck the application keeps running through NCONFIG and no boot is counted,
    // but the status is still cleared.
    if (current == design_kind::kestrel_ru_application && m_faults->has("ru_revert_stuck")) {
        return current;
    }
    ++m_boots;
    return m_boot;
}

std::optional<design_kind> controller_board::remote_update(design_kind current) {
    if (current == design_kind::kestrel_ru_factory) {
        ++m_updates;
        return update_out_of_factory();
    }
    if (current == design_kind::kestrel_ru_application) {
        ++m_updates;
        // The request is counted and the status cleared even when ru_revert_stuck blocks the
        // return to the factory image.
        m_status = false;
        if (m_faults->has("ru_revert_stuck")) {
            return std::nullopt;
        }
        return design_kind::kestrel_ru_factory;
    }
    return std::nullopt; // the other designs carry no remote-update logic
}

std::optional<design_kind> controller_board::update_out_of_factory() {
    std::uint64_t* good_updates = m_faults->counter("ru_fail_after");
    const bool pof_error = m_faults->has("ru_pof_error");
    // Only ru_pof_error sets the status to 1. ru_fail_after at 0 is not decremented, so every
    // later update fails. Example: ru_fail_after 2 gives two successes, then failures.
    if (m_faults->has("ru_no_update") || pof_error || (good_updates && *good_updates == 0)) {
        ++m_failed_updates;
        m_status = pof_error;
        return std::nullopt;
    }
    if (good_updates) {
        --*good_updates;
    }
    m_status = false;
    return design_kind::kestrel_ru_application;
}

bool controller_board::has_kestrel(design_kind design) const {
    // Only the application image with ru_app_no_node lacks the kestrel node.
    return !(design == design_kind::kestrel_ru_application && m_faults->has("ru_app_no_node"));
}

std::uint32_t controller_board::application_version() const {
    // Without the fault the version is 17, the application image's node version.
    return static_cast<std::uint32_t>(m_faults->value("ru_app_version").value_or(17));
}

bool controller_board::accept_powercntl() {
    // power_glitch set to N lets N commands through and refuses the next one. Example: N=1 accepts
    // the first, refuses the second, and lets the third reach power_script.
    if (std::uint64_t* before = m_faults->counter("power_glitch")) {
        if (*before > 0) {
            --*before;
        } else {
            // The one command missed: the fault is spent.
            m_faults->set(*find_fault("power_glitch"), std::nullopt);
            ++m_refused_powercntl;
            return false;
        }
    }
    // A command refused by power_glitch never reaches this point, so it does not use up
    // power_script's count.
    std::uint64_t* answers = m_faults->counter("power_script");
    if (!answers) {
        return true;
    }
    // Once the count reaches 0, every command is refused for as long as power_script stays set.
    if (*answers == 0) {
        ++m_refused_powercntl;
        return false;
    }
    --*answers;
    return true;
}

void controller_board::add_state(std::vector<std::string>& lines) const {
    lines.push_back(std::string("controller.powered ") + (m_powered ? "1" : "0"));
    lines.push_back(std::string("controller.boot ") + design_name(m_boot));
    lines.push_back("controller.boots " + std::to_string(m_boots));
    lines.push_back("ru.updates " + std::to_string(m_updates));
    lines.push_back("ru.failed_updates " + std::to_string(m_failed_updates));
    lines.push_back("ru.status " + std::to_string(status()));
    lines.push_back("supply.refused " + std::to_string(m_refused_powercntl));
}

} // namespace khsim
