// The bench power supply: seven rails switched by `powercntl` commands.
//
//   powercntl <rail> <volts> [<rail> <volts> ...]   switch the named rails on at those voltages
//   powercntl off                                    switch every rail off
//   powercntl                                        report: one line per rail, "Rail: <n> <volts>V ON|OFF"
// Rails 1, 3, 4 and 6 feed slots 0, 1, 2 and 3; rails 2 (3.3 V), 5 (1.2 V) and 7 (5 V) are shared by
// every slot, so a slot is supplied when its own rail and the three shared rails are on.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace khsim {

struct rail {
    bool on = false;   // output enabled
    std::string volts; // set voltage, as written
};

class power_supply {
public:
    power_supply();

    // Runs one command line; the report lines (or an error line) are appended to `out`. False on error.
    bool run(const std::string& command, std::vector<std::string>& out);
    void switch_all(bool on);
    bool slot_supplied(unsigned slot) const;
    const std::array<rail, 7>& rails() const { return m_rails; }
    std::vector<std::string> report() const;
    unsigned switch_count() const { return m_switches; }

private:
    std::array<rail, 7> m_rails; // rail n is m_rails[n - 1]
    unsigned m_switches = 0;     // on/off commands accepted
};

} // namespace khsim
