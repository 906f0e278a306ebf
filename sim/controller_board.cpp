// Controller board: power transitions, boots from the board's configuration device, remote updates
// between the factory and application images, the remote-update and power-script faults.
#include "controller_board.h"

#include "bench.h"

#include <algorithm>

namespace khsim {

namespace {

const char* const k_flag_faults[] = {"ru_no_update", "ru_pof_error", "ru_app_no_node", "ru_revert_stuck"};

bool is_flag_fault(const std::string& name) {
    return std::find(std::begin(k_flag_faults), std::end(k_flag_faults), name) != std::end(k_flag_faults);
}

bool fail(std::vector<std::string>& out, const std::string& message) {
    out.push_back(message);
    return false;
}

} // namespace

bool controller_board::owns(const std::vector<std::string>& words) {
    if (words.empty()) {
        return false;
    }
    if (words[0] == "controller_boot") {
        return true;
    }
    if ((words[0] == "fault" || words[0] == "clear") && words.size() >= 2) {
        return is_flag_fault(words[1]) || words[1] == "ru_fail_after" || words[1] == "power_script" ||
               words[1] == "ru_app_version";
    }
    return false;
}

bool controller_board::run(const std::vector<std::string>& words, std::vector<std::string>& out,
                           bool& hub_changed) {
    hub_changed = false;
    if (words[0] != "controller_boot") {
        return run_fault(words, words[0] == "fault", out, hub_changed);
    }
    const auto design = words.size() == 2 ? design_from_name(words[1]) : std::nullopt;
    if (!design || (*design != design_kind::none && *design != design_kind::kestrel_default &&
                    *design != design_kind::kestrel_ru_factory)) {
        return fail(out, "usage: controller_boot none|kestrel_default|kestrel_ru_factory");
    }
    m_boot = *design;
    return true;
}

bool controller_board::run_fault(const std::vector<std::string>& words, bool set,
                                 std::vector<std::string>& out, bool& hub_changed) {
    const std::string& name = words[1];
    if (is_flag_fault(name)) {
        if (words.size() != 2) {
            return fail(out, "too many arguments for fault '" + name + "'");
        }
        bool& flag = name == "ru_no_update"     ? m_no_update
                     : name == "ru_pof_error"   ? m_pof_error
                     : name == "ru_app_no_node" ? m_app_no_node
                                                : m_revert_stuck;
        hub_changed = name == "ru_app_no_node" && flag != set;
        flag = set;
        return true;
    }
    if (name == "ru_app_version") {
        return run_app_version(words, set, out, hub_changed);
    }
    std::optional<std::uint64_t>& counter = name == "ru_fail_after" ? m_good_updates : m_power_answers;
    if (!set) {
        if (words.size() != 2) {
            return fail(out, "too many arguments for clear '" + name + "'");
        }
        counter.reset();
        return true;
    }
    std::uint64_t n = 0;
    if (name == "ru_fail_after") {
        if (words.size() != 3 || !parse_number(words[2], 0xFFFFFFFF, n)) {
            return fail(out, "fault 'ru_fail_after' needs a count of good updates 0 to 4294967295");
        }
    } else if (words.size() > 3 || (words.size() == 3 && !parse_number(words[2], 0xFFFFFFFF, n))) {
        return fail(out, "fault 'power_script' takes a count of commands still accepted 0 to 4294967295");
    }
    counter = n;
    return true;
}

bool controller_board::run_app_version(const std::vector<std::string>& words, bool set,
                                       std::vector<std::string>& out, bool& hub_changed) {
    std::uint64_t version = 0;
    if (set && (words.size() != 3 || !parse_number(words[2], 31, version))) {
        return fail(out, "fault 'ru_app_version' needs a node version 0 to 31");
    }
    if (!set && words.size() != 2) {
        return fail(out, "too many arguments for clear 'ru_app_version'");
    }
    m_app_version = set ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(version)) : std::nullopt;
    hub_changed = true;
    return true;
}

std::optional<design_kind> controller_board::supply_changed(bool supplied) {
    if (supplied == m_powered) {
        return std::nullopt;
    }
    m_powered = supplied;
    m_status = false;
    if (!supplied) {
        return design_kind::none;
    }
    ++m_boots;
    return m_boot;
}

design_kind controller_board::nconfig(design_kind current) {
    m_status = false;
    if (current == design_kind::kestrel_ru_application && m_revert_stuck) {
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
        m_status = false;
        if (m_revert_stuck) {
            return std::nullopt;
        }
        return design_kind::kestrel_ru_factory;
    }
    return std::nullopt; // the other designs carry no remote-update logic
}

std::optional<design_kind> controller_board::update_out_of_factory() {
    const bool out_of_good_updates = m_good_updates && *m_good_updates == 0;
    if (m_no_update || m_pof_error || out_of_good_updates) {
        ++m_failed_updates;
        m_status = m_pof_error;
        return std::nullopt;
    }
    if (m_good_updates) {
        --*m_good_updates;
    }
    m_status = false;
    return design_kind::kestrel_ru_application;
}

bool controller_board::has_kestrel(design_kind design) const {
    return !(design == design_kind::kestrel_ru_application && m_app_no_node);
}

bool controller_board::accept_powercntl() {
    if (!m_power_answers) {
        return true;
    }
    if (*m_power_answers == 0) {
        ++m_refused_powercntl;
        return false;
    }
    --*m_power_answers;
    return true;
}

void controller_board::clear_faults() {
    m_no_update = m_pof_error = m_app_no_node = m_revert_stuck = false;
    m_good_updates.reset();
    m_power_answers.reset();
    m_app_version.reset();
}

std::string controller_board::fault_names() const {
    std::string names;
    auto add = [&names](bool on, const std::string& name) {
        if (on) {
            names += (names.empty() ? "" : " ") + name;
        }
    };
    add(m_no_update, "ru_no_update");
    add(m_pof_error, "ru_pof_error");
    add(m_app_no_node, "ru_app_no_node");
    add(m_revert_stuck, "ru_revert_stuck");
    add(m_app_version.has_value(), "ru_app_version=" + std::to_string(m_app_version.value_or(0)));
    add(m_good_updates.has_value(), "ru_fail_after=" + std::to_string(m_good_updates.value_or(0)));
    add(m_power_answers.has_value(), "power_script=" + std::to_string(m_power_answers.value_or(0)));
    return names;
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
