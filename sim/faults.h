// The faults a scenario or the control socket injects into the simulated bench, as one table.
//
// A line `fault <name> [<s>] [<value>]` switches a fault on, `clear <name> [<s>]` off, `clear all` every
// fault off. Each row of the table gives the fault's name, whether it belongs to the bench or to one
// slot (then the slot comes first), its value (none, optional with a default, or required) with the
// value's range and how the state report prints it, where it applies (what the bench refreshes when
// it changes), and the help text of sim/README.md's list, which `khsim --faults` prints from the table
// and a unit test holds against the README.
//
// The faults switched on are kept in a fault_set per slot and one for the bench: a name and its value
// (0 for a fault without one). The parts of the bench read them from there (bench.cpp, bench_active.cpp,
// bench_pfl.cpp, controller_board.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

enum class fault_scope : std::uint8_t { bench, slot };

// Where a fault applies: what the bench brings up to date when it changes.
enum class fault_target : std::uint8_t {
    hub,          // the hub of the loaded design is rebuilt
    board,        // the controller board reads it when it acts
    dut,          // the slot's DUT is told
    serial_flash, // the slot's serial configuration device and the DUT's loader are told
    slot_card, // the slot's card (its code, its status pins, a flash card, the PFL's wiring) reads it when it
               // acts
};

enum class fault_value : std::uint8_t { none, optional, required };

struct fault_info {
    const char* name;        // as written after `fault` and `clear`
    fault_scope scope;       // bench-wide or one slot
    fault_target target;     // where it applies
    fault_value value;       // whether a value follows (after the slot)
    std::uint64_t min;       // smallest value
    std::uint64_t max;       // largest value
    std::uint64_t fallback;  // value of an optional one when none is given
    int hex_digits;          // the value in the state report: 0 decimal, else 0x and this many digits
    const char* value_error; // error for a missing or bad value ("%s": the word given)
    const char* arguments;   // what follows the name, for the help ("<s> [code]")
    const char* help;        // what the fault does
};

// Every fault, in the order of the state report.
const std::vector<fault_info>& fault_table();
const fault_info* find_fault(const std::string& name);

// The faults switched on in one place (the bench or one slot), with their values.
class fault_set {
public:
    bool has(const char* name) const { return m_on.count(name) != 0; }
    std::optional<std::uint64_t> value(const char* name) const;
    // The value of a fault that counts down while it acts; null when the fault is off.
    std::uint64_t* counter(const char* name);
    // Switches `fault` on with `value`, or off with none; true when that changed anything.
    bool set(const fault_info& fault, std::optional<std::uint64_t> value);
    void clear() { m_on.clear(); }
    // "name name=value ..." in table order; "" when none is on.
    std::string names() const;

private:
    std::map<std::string, std::uint64_t> m_on; // fault name -> value
};

// One `fault` or `clear` line, checked against the table.
struct fault_change {
    const fault_info* fault = nullptr; // null for `clear all`
    bool set = false;                  // `fault` (on) or `clear` (off)
    unsigned slot = 0;                 // slot of a slot fault
    std::uint64_t value = 0;           // value of a fault switched on
};
// False with the reason in `error` when the line does not fit the table.
bool parse_fault_line(const std::vector<std::string>& words, fault_change& change, std::string& error);

// The list of sim/README.md: one Markdown table row per fault, the `clear` row last.
std::string fault_help_rows();

} // namespace khsim
