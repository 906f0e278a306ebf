// Bench power supply: powercntl command parsing and the rail report.
#include "power_supply.h"

#include <cstdlib>
#include <sstream>

namespace khsim {

namespace {

// Rails are numbered from 1 and used as m_rails[r - 1]. Slot s uses k_slot_rail[s], so slot must
// be 0 to 3.
constexpr unsigned k_slot_rail[4] = {1, 3, 4, 6};
constexpr unsigned k_shared_rails[3] = {2, 5, 7};

// The voltage must be 1 to 8 characters, all consumed by strtod, and between 0 and 20 inclusive,
// so "3.3" passes and "3.3V" fails.
bool valid_volts(const std::string& text) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && v >= 0.0 && v <= 20.0;
}

} // namespace

power_supply::power_supply() {
    // Sets the voltages shown by the report; every rail starts off because rail::on defaults to
    // false.
    const char* volts[7] = {"1.8", "3.3", "1.8", "1.8", "1.2", "1.8", "5"};
    for (unsigned i = 0; i < 7; ++i) {
        m_rails[i].volts = volts[i];
    }
}

// A change is staged in `next` and committed only when every pair is valid, so "powercntl 1 3.3 9
// 1.8" changes nothing. Rails that are not named keep their state, a rail named twice keeps its
// last voltage, and each accepted change adds one to the switch count.
bool power_supply::run(const std::string& command, std::vector<std::string>& out) {
    std::istringstream in(command);
    std::string word;
    in >> word;
    if (word != "powercntl") {
        out.push_back("powercntl: unknown command '" + word + "'");
        return false;
    }
    std::vector<std::string> args;
    while (in >> word) {
        args.push_back(word);
    }
    if (args.empty()) {
        const auto lines = report();
        out.insert(out.end(), lines.begin(), lines.end());
        return true;
    }
    // "off" alone switches every rail off, but "off" followed by more words goes to pair parsing
    // and fails as an invalid rail.
    if (args.size() == 1 && args[0] == "off") {
        switch_all(false);
        return true;
    }
    if (args.size() % 2 != 0) {
        out.push_back("powercntl: expected pairs of rail and voltage");
        return false;
    }
    std::array<rail, 7> next = m_rails;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& r = args[i];
        if (r.size() != 1 || r[0] < '1' || r[0] > '7') {
            out.push_back("powercntl: invalid rail '" + r + "'");
            return false;
        }
        if (!valid_volts(args[i + 1])) {
            out.push_back("powercntl: invalid voltage '" + args[i + 1] + "'");
            return false;
        }
        next[static_cast<unsigned>(r[0] - '1')] = {true, args[i + 1]};
    }
    m_rails = next;
    ++m_switches;
    return true;
}

// Each call counts as one switch, whether it turns the rails on at their stored voltages or off.
void power_supply::switch_all(bool on) {
    for (rail& r : m_rails) {
        r.on = on;
    }
    ++m_switches;
}

// A slot is supplied only when rails 2, 5 and 7 and its own rail are on: with those three on, rail
// 4 on means slot 2 is supplied.
bool power_supply::slot_supplied(unsigned slot) const {
    for (unsigned r : k_shared_rails) {
        if (!m_rails[r - 1].on) {
            return false;
        }
    }
    return m_rails[k_slot_rail[slot] - 1].on;
}

std::vector<std::string> power_supply::report() const {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < 7; ++i) {
        lines.push_back("Rail: " + std::to_string(i + 1) + "  " + m_rails[i].volts + "V  " +
                        (m_rails[i].on ? "ON" : "OFF"));
    }
    return lines;
}

} // namespace khsim
