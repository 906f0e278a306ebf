// The fault table, the fault sets and the `fault`/`clear` line parser (see faults.h).
#include "faults.h"

#include "bench.h"

#include <cstdio>

namespace khsim {

namespace {

// The largest 32-bit value, used as the upper bound of the 32-bit counts, the stream cycle and the
// IDCODE value in the table.
constexpr std::uint64_t k_u32 = 0xFFFFFFFF;
using scope = fault_scope;
using target = fault_target;
using value = fault_value;

// Prints 0x and at least `digits` uppercase hex digits, more when the number needs them: hex(0x2,
// 1) is "0x2" and hex(0x2E, 4) is "0x002E".
std::string hex(std::uint64_t number, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(number));
    return buf;
}

// Only the first "%s" is replaced, and a message without one comes back as it is. So
// with_word("invalid IDCODE '%s'", "zz") gives "invalid IDCODE 'zz'", while every value error but
// unknown_idcode's reads the same whatever word was given.
std::string with_word(const char* text, const std::string& word) {
    std::string message = text;
    const size_t at = message.find("%s");
    return at == std::string::npos ? message : message.replace(at, 2, word);
}

} // namespace

const std::vector<fault_info>& fault_table() {
    // The table is built once, on the first call, and kept for the program's life, so pointers
    // from find_fault and in fault_change stay valid. Each row follows fault_info: name, scope,
    // target, value kind, min, max, fallback, hex digits, value error, arguments and help. Rows
    // without a value carry zero bounds and an empty error. The row order is the order in which
    // names() reports and fault_help_rows lists.
    static const std::vector<fault_info> table = {
        {"kestrel_absent", scope::bench, target::hub, value::none, 0, 0, 0, 0, "", "",
         "the kestrel node is missing from the hub"},
        {"vir_width_7", scope::bench, target::hub, value::none, 0, 0, 0, 0, "", "",
         "the kestrel's virtual instruction (and so the hub's width m) is 7 bits"},
        {"eeprom_card", scope::slot, target::slot_card, value::optional, 0, 0x3, k_default_eeprom_code, 1,
         "an EEPROM card's code is 0x0 to 0x3", "<s> [code]",
         "slot s reports an EEPROM card code (default 0x2)"},
        {"unknown_idcode", scope::slot, target::dut, value::optional, 0, k_u32, k_unknown_idcode, 8,
         "invalid IDCODE '%s'", "<s> [code]",
         "the DUT in slot s answers an IDCODE no DUT row carries (default 0x0D0D06B5)"},
        {"nstatus_stuck", scope::slot, target::dut, value::none, 0, 0, 0, 0, "", "<s>",
         "NSTATUS of slot s never rises after NCONFIG"},
        {"corrupt_stream", scope::slot, target::dut, value::required, 1, k_u32, 0, 0,
         "fault 'corrupt_stream' needs a slot and a clock cycle 1 to 4294967295", "<s> <cycle>",
         "the configuration stream into slot s breaks at DCLK cycle `cycle` (1 or more, counted from the "
         "start of the stream): NSTATUS goes low there and CONFIG_DATA_COUNT reads `cycle`; a stream that "
         "completes before that cycle is not touched"},
        {"condone_stuck", scope::slot, target::dut, value::none, 0, 0, 0, 0, "", "<s>",
         "slot s takes a good stream but CONDONE never rises (NSTATUS stays high, no user mode)"},
        {"condone_delay", scope::slot, target::dut, value::required, 1, 600000, 0, 0,
         "fault 'condone_delay' needs a slot and a delay of 1 to 600000 ms", "<s> <ms>",
         "slot s raises CONDONE `ms` milliseconds after a good stream ends instead of at once, as a large "
         "device or a slow active boot does"},
        {"condone_low_reads", scope::slot, target::slot_card, value::required, 1, k_u32, 0, 0,
         "fault 'condone_low_reads' needs a slot and a count of reads 1 to 4294967295", "<s> <n>",
         "the next n status reads of slot s see CONDONE low whatever it is (then as it is; the count goes "
         "down with each read): a CONDONE that rises just before read n + 1 of a poll"},
        {"usermode_wrong", scope::slot, target::dut, value::required, 0, 15, 0, 0,
         "fault 'usermode_wrong' needs a slot and a selector 0 to 15", "<s> <selector>",
         "the test design in slot s answers `selector` with every bit of its result inverted, as broken "
         "checker logic does (0: the CONST string, 1: the oscillator string, 2: the JTAG atom's value)"},
        {"wrong_key", scope::slot, target::dut, value::none, 0, 0, 0, 0, "", "<s>",
         "the key held by slot s never matches an encrypted stream (programming still reports success)"},
        {"key_ignored", scope::slot, target::dut, value::none, 0, 0, 0, 0, "", "<s>",
         "the DUT in slot s takes an encrypted stream without a key: its design security is not enforced"},
        {"any_key", scope::slot, target::dut, value::none, 0, 0, 0, 0, "", "<s>",
         "the DUT in slot s takes an encrypted stream under whatever key it holds (a faked one too) and "
         "refuses it only without a key"},
        {"ru_no_update", scope::bench, target::board, value::none, 0, 0, 0, 0, "", "",
         "a remote update out of the factory image does nothing: the factory stays, status 0"},
        {"ru_pof_error", scope::bench, target::board, value::none, 0, 0, 0, 0, "", "",
         "a remote update out of the factory image fails with a programming-file error: the factory stays, "
         "status 1"},
        {"ru_app_no_node", scope::bench, target::hub, value::none, 0, 0, 0, 0, "", "",
         "the application image has no kestrel node (node search fails after the update)"},
        {"ru_revert_stuck", scope::bench, target::board, value::none, 0, 0, 0, 0, "", "",
         "in the application image neither the NCONFIG pulse nor a second update brings the factory back"},
        {"ru_app_version", scope::bench, target::hub, value::required, 0, 31, 0, 0,
         "fault 'ru_app_version' needs a node version 0 to 31", "<v>",
         "the application image's kestrel node reports version v (0-31) instead of 17: an update that lands "
         "in neither image (\"critical\")"},
        {"ru_fail_after", scope::bench, target::board, value::required, 0, k_u32, 0, 0,
         "fault 'ru_fail_after' needs a count of good updates 0 to 4294967295", "<n>",
         "the next n updates out of the factory image succeed, every later one fails as with `ru_no_update`"},
        {"usermode_drop", scope::bench, target::board, value::required, 0, 15, 0, 0,
         "fault 'usermode_drop' needs a selector 0 to 15", "<selector>",
         "reading USERMODE_DATA of a slot while `selector` is selected closes the hub cable's XVC connection "
         "without an answer, as a cable that fails in the middle of a scan (3: the read after the "
         "remote-update trigger of the user-mode check)"},
        {"vir_drop", scope::bench, target::board, value::required, 0, 255, 0, 0,
         "fault 'vir_drop' needs a kestrel instruction 0 to 255", "<instruction>",
         "a VIR update that loads kestrel instruction `instruction` closes the hub cable's XVC connection "
         "the "
         "same way (255: the IDLE load after a remote-update trigger)"},
        {"power_script", scope::bench, target::board, value::optional, 0, k_u32, 0, 0,
         "fault 'power_script' takes a count of commands still accepted 0 to 4294967295", "[n]",
         "the supply's controller stops answering: `powercntl` is refused after n more commands (default 0), "
         "so the lab's power scripts exit with 1"},
        {"power_glitch", scope::bench, target::board, value::optional, 0, k_u32, 0, 0,
         "fault 'power_glitch' takes a count of commands accepted first 0 to 4294967295", "[n]",
         "the supply's controller misses one command: the `powercntl` after n more (default 0) is refused "
         "and the later ones are accepted again, so one power script exits with 1 (an intermittent power "
         "host)"},
        {"pfl_write_drop", scope::bench, target::board, value::optional, 0, k_u32, 0, 0,
         "fault 'pfl_write_drop' takes a count of write shifts answered first 0 to 4294967295", "[n]",
         "the hub cable fails once while a flash card is programmed: the XVC shift that brings the PFL "
         "design write data after n more (default 0) closes the connection without an answer, then the "
         "fault is spent"},
        {"flash_program", scope::slot, target::serial_flash, value::none, 0, 0, 0, 0, "", "<s>",
         "the serial configuration device of slot s accepts program and erase commands (WEL, WIP as usual) "
         "but changes nothing"},
        {"sfl_version", scope::slot, target::serial_flash, value::required, 0, 31, 0, 0,
         "fault 'sfl_version' needs a slot and a version 0 to 31", "<s> <n>",
         "the serial flash loader in slot s reports node version n (0-31) instead of 3"},
        {"sfl_node_id", scope::slot, target::serial_flash, value::required, 0, 255, 0, 0,
         "fault 'sfl_node_id' needs a slot and a node id 0 to 255", "<s> <id>",
         "the serial flash loader in slot s reports node id `id` instead of 4, as another IP would (from "
         "its next start)"},
        {"sfl_vir_width", scope::slot, target::serial_flash, value::required, 1, 24, 0, 0,
         "fault 'sfl_vir_width' needs a slot and a width of 1 to 24 bits", "<s> <bits>",
         "the serial flash loader in slot s has a virtual instruction `bits` wide instead of 2 (from its "
         "next start)"},
        {"card_program", scope::slot, target::slot_card, value::none, 0, 0, 0, 0, "", "<s>",
         "the flash card in slot s ignores program and erase (a PFL write seems to work; the programmer's "
         "read-back finds the old content)"},
        {"pfl_nconfig_open", scope::slot, target::slot_card, value::none, 0, 0, 0, 0, "", "<s>",
         "the PFL design's NCONFIG line to the DUT in slot s is open: neither the PFL's reset nor its start "
         "clears a DUT that is already configured"},
    };
    return table;
}

// A linear scan comparing the whole name; it returns null for a name in no row, and "all" is one
// of those.
const fault_info* find_fault(const std::string& name) {
    for (const fault_info& fault : fault_table()) {
        if (name == fault.name) {
            return &fault;
        }
    }
    return nullptr;
}

// Present with the stored number while the fault is on, whatever that number is, 0 included; none
// when the fault is off.
std::optional<std::uint64_t> fault_set::value(const char* name) const {
    const auto it = m_on.find(name);
    return it == m_on.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

// The pointer aims into the map's entry, which std::map keeps in place until that name is erased
// by set with none or by clear. Writes through it change what value() and names() report.
std::uint64_t* fault_set::counter(const char* name) {
    const auto it = m_on.find(name);
    return it == m_on.end() ? nullptr : &it->second;
}

// Compares the optional before and after, so switching a fault on with the value it already holds,
// or switching off a fault that is already off, reports no change. A new value for a fault that is
// already on counts as a change.
bool fault_set::set(const fault_info& fault, std::optional<std::uint64_t> value) {
    const std::optional<std::uint64_t> before = this->value(fault.name);
    if (value) {
        m_on[fault.name] = *value;
    } else {
        m_on.erase(fault.name);
    }
    return before != value;
}

// Walks the table rather than the map, so names come in table order, and a map entry under a name
// that no row carries is never printed. A fault with a value prints it: eeprom_card at 2 with one
// hex digit reads "eeprom_card=0x2", and condone_delay at 500 reads "condone_delay=500".
std::string fault_set::names() const {
    std::string text;
    for (const fault_info& fault : fault_table()) {
        const auto it = m_on.find(fault.name);
        if (it == m_on.end()) {
            continue;
        }
        text += (text.empty() ? "" : " ") + std::string(fault.name);
        if (fault.value != fault_value::none) {
            text += "=" +
                    (fault.hex_digits != 0 ? hex(it->second, fault.hex_digits) : std::to_string(it->second));
        }
    }
    return text;
}

// Any first word other than "fault" is taken as a clear. `clear all` is recognised only as exactly
// two words and returns with a null fault; "fault all" or "clear all 1" go on to the lookup and
// fail as an unknown fault. On any false return, the change may already hold a fault, a slot or a
// fallback value.
bool parse_fault_line(const std::vector<std::string>& words, fault_change& change, std::string& error) {
    change = fault_change{};
    if (words.size() < 2) {
        error = "usage: fault|clear <name> [slot] [value]";
        return false;
    }
    change.set = words[0] == "fault";
    const std::string& name = words[1];
    if (!change.set && name == "all" && words.size() == 2) {
        return true;
    }
    change.fault = find_fault(name);
    if (change.fault == nullptr) {
        error = "unknown fault '" + name + "'";
        return false;
    }
    const fault_info& fault = *change.fault;
    std::size_t next = 2;
    // A slot fault takes its slot as the third word, parsed with an upper limit of 3; a bench
    // fault goes straight on to its value.
    if (fault.scope == fault_scope::slot) {
        std::uint64_t slot = 0;
        if (words.size() < 3 || !parse_number(words[2], 3, slot)) {
            error = "fault '" + name + "' needs a slot 0 to 3";
            return false;
        }
        change.slot = static_cast<unsigned>(slot);
        next = 3;
    }
    // Clearing never takes a value, so "clear corrupt_stream 1 500" has one word too many, while
    // "fault corrupt_stream 1 500" has room for exactly one word after the slot.
    const bool takes_value = change.set && fault.value != fault_value::none;
    if (words.size() > next + (takes_value ? 1 : 0)) {
        error = "too many arguments for " + words[0] + " '" + name + "'";
        return false;
    }
    if (!takes_value) {
        return true;
    }
    // With no value word, an optional fault takes its fallback, so "fault eeprom_card 2" sets the
    // default card code; a required fault fails with its error, given an empty word.
    if (words.size() == next) {
        change.value = fault.fallback;
        if (fault.value == fault_value::optional) {
            return true;
        }
        error = with_word(fault.value_error, "");
        return false;
    }
    std::uint64_t number = 0;
    // parse_number enforces the row's maximum, and the minimum is checked after it: "fault
    // condone_delay 0 0" fails on the delay's minimum of 1, and "fault usermode_wrong 1 16" fails
    // on its maximum of 15.
    if (!parse_number(words[next], fault.max, number) || number < fault.min) {
        error = with_word(fault.value_error, words[next]);
        return false;
    }
    change.value = number;
    return true;
}

std::string fault_help_rows() {
    std::string rows;
    for (const fault_info& fault : fault_table()) {
        // A row with no arguments gets no space inside the backticks: `fault kestrel_absent`.
        const std::string arguments = *fault.arguments != '\0' ? " " + std::string(fault.arguments) : "";
        rows += "| `fault " + std::string(fault.name) + arguments + "` | " + fault.help + " |\n";
    }
    // The clear row is added here, not taken from the table, so it always ends the list.
    return rows + "| `clear <fault> [<s>]`, `clear all` | remove faults |\n";
}

} // namespace khsim
