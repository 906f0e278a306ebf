// Simulated bench: command lines and scenarios, slot power, the DUT chain, faults and the state report.
#include "bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace khsim {

// The scenario text built in from an include file; the literal it holds is closed by the semicolon
// on the next line.
const char* const k_default_scenario =
#include "khsim_default_scenario.inc"
    ;

namespace {

// Prints "0x" and then the value in uppercase hex, zero-padded to at least `digits` digits but
// never cut. For example, hex(0x1A, 4) gives "0x001A" and hex(0x12345, 4) gives "0x12345".
// Thirty-two bytes hold the prefix, sixteen digits and the terminator.
std::string hex(std::uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

// Splits on whitespace; a word that starts with '#' ends the line. So "slot 1 empty # spare" gives
// three words and "# note" gives none. w[0] exists because >> never yields an empty word.
std::vector<std::string> split_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        if (w[0] == '#') {
            break;
        }
        words.push_back(w);
    }
    return words;
}

// Any content other than dut, flash and eeprom reports as "empty".
const char* content_name(slot_content c) {
    switch (c) {
    case slot_content::dut:
        return "dut";
    case slot_content::flash:
        return "flash";
    case slot_content::eeprom:
        return "eeprom";
    default:
        return "empty";
    }
}

// Checked in this order: a failed engine wins, a done engine splits on user mode, and otherwise a
// high nSTATUS means the DUT is receiving and a low one means it is held in reset.
const char* config_phase_name(const dut_device& dut) {
    if (dut.config().state() == config_engine::phase::failed) {
        return "failed";
    }
    if (dut.config().state() == config_engine::phase::done) {
        return dut.in_usermode() ? "usermode" : "done";
    }
    return dut.nstatus() ? "receiving" : "reset";
}

// Configuration keys of a DUT slot: engine phase, data count, failure text, design and key.
template <typename add_fn> void add_config_state(add_fn& add, const std::string& p, const dut_device& dut) {
    // Each key is written for every DUT slot, with "-" where there is no text, so a DUT slot's
    // report always carries the same keys.
    add(p + "config", config_phase_name(dut));
    add(p + "data_count", std::to_string(dut.data_count()));
    add(p + "config_error", dut.config().error().empty() ? "-" : dut.config().error());
    const bool done = dut.config().state() == config_engine::phase::done;
    // A design kind is reported only once configuration is done; a half-loaded or failed stream
    // shows "-".
    add(p + "design", done && !dut.config().design().kind.empty() ? dut.config().design().kind : "-");
    add(p + "key", dut.key() ? hex(*dut.key(), 8) : "-");
    add(p + "key_error", dut.key_error().empty() ? "-" : dut.key_error());
    add(p + "remote_updates", std::to_string(dut.remote_updates()));
}

// Pushes the message and returns false, so a caller can write `return fail(out, ...)` or chain it
// after `||`.
bool fail(std::vector<std::string>& out, const std::string& message) {
    out.push_back(message);
    return false;
}

} // namespace

// Base 0 accepts "31", "0x1F" and octal "037". A sign is refused up front because strtoull would
// turn "-1" into the largest value. Trailing text, overflow past 64 bits (errno) and values above
// `max` fail, and `value` is then left untouched. For example, parse_number("0x20", 31, v) fails
// because 32 > 31.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size() || v > max) {
        return false;
    }
    value = v;
    return true;
}

// The Kestrel and the controller get the bench itself. The hub cable carries only the controller,
// and clear_everything sets up the rest.
bench::bench() : m_kestrel(*this), m_controller(*this) {
    m_hub_cable.set_devices({&m_controller});
    clear_everything();
}

bench::~bench() = default;

void bench::clear_everything() {
    m_dut_cable.set_devices({}); // the DUTs are about to go away
    // A fresh supply comes up with every rail switched on.
    m_supply = power_supply();
    m_supply.switch_all(true);
    m_faults.clear();
    // The board is rebuilt over the fault set emptied just above.
    m_board = controller_board{m_faults};
    for (slot_state& s : m_slots) {
        s = slot_state{};
    }
    // The default hub nodes, in the order rebuild_hub places them.
    m_hub_nodes = {"analyzer", "kestrel", "probe"};
    m_kestrel_version = 1;
    m_nstatus_low_reads = 2;
    m_config_bits = 0;
    m_controller.set_idcode(controller_device::k_idcode);
    m_controller.load_design(design_kind::none);
    m_kestrel.reset_registers();
    m_controller.reset_tap();
    m_hub_cable.reset();
    refresh();
    // Zeroed after every call above, so nothing they did leaves a count behind in a fresh bench.
    m_early_node_loads = 0;
}

// The text and its source are kept before anything runs, so that "reset" can replay them. Blank
// and comment-only lines are skipped. state, reset and powercntl are refused inside a scenario.
// The first failing line stops the load with "source:N: message", and earlier lines stay applied.
// For example, "reset" on the third line of scenario x gives "x:3: 'reset' is not allowed in a
// scenario".
bool bench::load_scenario(const std::string& text, const std::string& source, std::string& error) {
    m_scenario_text = text;
    m_scenario_source = source;
    clear_everything();
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (split_words(line).empty()) {
            continue;
        }
        std::vector<std::string> out;
        const auto words = split_words(line);
        if (words[0] == "state" || words[0] == "reset" || words[0] == "powercntl" || !run(line, out)) {
            error = source + ":" + std::to_string(number) + ": " +
                    (out.empty() ? "'" + words[0] + "' is not allowed in a scenario" : out.back());
            return false;
        }
    }
    return true;
}

// Dispatch order: controller_boot, then active lines, slot, fault/clear, hub_nodes, powercntl, and
// last the fixed-arity commands. A known name with wrong arguments gets "invalid arguments"; any
// other word gets "unknown command".
bool bench::run(const std::string& line, std::vector<std::string>& out) {
    const auto w = split_words(line);
    if (w.empty()) {
        return true;
    }
    const std::string& cmd = w[0];
    std::uint64_t n = 0;
    if (cmd == "controller_boot") {
        return run_board_line(w, out);
    }
    if (is_active_line(w)) {
        return run_active_line(w, out);
    }
    if (cmd == "slot") {
        return run_slot(w, out);
    }
    if (cmd == "fault" || cmd == "clear") {
        return run_fault(w, out);
    }
    if (cmd == "hub_nodes") {
        return run_hub_nodes(w, out);
    }
    if (cmd == "powercntl") {
        if (!m_board.accept_powercntl()) {
            return fail(out, "powercntl: the supply's controller does not answer");
        }
        // The words are rejoined with single spaces for the supply's own parser. The switches are
        // then applied and the chain refreshed whether or not the supply accepted the line.
        std::string joined;
        for (const auto& word : w) {
            joined += (joined.empty() ? "" : " ") + word;
        }
        const bool ok = m_supply.run(joined, out);
        supply_switched();
        refresh();
        return ok;
    }
    // "state" only with no arguments; "state x" falls through to the invalid-arguments message.
    if (cmd == "state" && w.size() == 1) {
        const auto lines = state();
        out.insert(out.end(), lines.begin(), lines.end());
        return true;
    }
    if (cmd == "supply" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        m_supply.switch_all(w[1] == "on");
        supply_switched();
        refresh();
        return true;
    }
    if (cmd == "design" && w.size() == 2) {
        const auto design = design_from_name(w[1]);
        if (!design) {
            return fail(out, "unknown design '" + w[1] + "'");
        }
        // Unloading (none) works on an unpowered board; any other design needs rails 2, 5 and 7.
        if (*design != design_kind::none && !m_board.powered()) {
            return fail(out, "the controller board is not powered (supply rails 2, 5 and 7 are off)");
        }
        m_controller.load_design(*design);
        return true;
    }
    if (cmd == "controller_idcode" && w.size() == 2 && parse_number(w[1], 0xFFFFFFFF, n)) {
        m_controller.set_idcode(static_cast<std::uint32_t>(n));
        return true;
    }
    // Versions 0 to 31. The hub is rebuilt because rebuild_hub is where the version reaches the
    // Kestrel, and it uses this value only for designs other than the two Kestrel RU ones.
    if (cmd == "kestrel_version" && w.size() == 2 && parse_number(w[1], 31, n)) {
        m_kestrel_version = static_cast<std::uint32_t>(n);
        rebuild_hub();
        return true;
    }
    // Pushed to the DUT of every slot; apply_dut_faults skips empty slots.
    if (cmd == "nstatus_low_reads" && w.size() == 2 && parse_number(w[1], 1000000, n)) {
        m_nstatus_low_reads = static_cast<unsigned>(n);
        for (unsigned s = 0; s < 4; ++s) {
            apply_dut_faults(s);
        }
        return true;
    }
    if (cmd == "reset" && w.size() == 1) {
        std::string error;
        // Copies are taken because load_scenario assigns m_scenario_text and m_scenario_source
        // from its arguments; passing the members themselves would alias them.
        const std::string text = m_scenario_text, source = m_scenario_source;
        return load_scenario(text, source, error) || fail(out, error);
    }
    static const char* const known[] = {
        "supply", "design", "controller_idcode", "kestrel_version", "nstatus_low_reads", "state", "reset"};
    if (std::find(std::begin(known), std::end(known), cmd) != std::end(known)) {
        return fail(out, "invalid arguments for '" + cmd + "'");
    }
    return fail(out, "unknown command '" + cmd + "'");
}

// Slot 0 to 3, then one of: empty (card 0xF), dut with an IDCODE and an optional card 0xC to 0xE
// (default 0xC), flash 0x4 to 0xB, or eeprom 0x0 to 0x3. An example is "slot 2 dut 0x20F3 card
// 0xD". Nothing changes until the whole line is valid.
bool bench::run_slot(const std::vector<std::string>& w, std::vector<std::string>& out) {
    std::uint64_t s = 0, code = 0, id = 0;
    if (w.size() < 3 || !parse_number(w[1], 3, s)) {
        return fail(out, "usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>");
    }
    slot_state next;
    const std::string& kind = w[2];
    if (kind == "empty" && w.size() == 3) {
        next.content = slot_content::empty;
        next.card = 0xF;
    } else if (kind == "dut" && (w.size() == 4 || w.size() == 6)) {
        if (!parse_number(w[3], 0xFFFFFFFF, id)) {
            return fail(out, "invalid IDCODE '" + w[3] + "'");
        }
        code = 0xC;
        if (w.size() == 6 && (w[4] != "card" || !parse_number(w[5], 0xF, code) || code < 0xC || code > 0xE)) {
            return fail(out, "a DUT board's card code is 0xC to 0xE");
        }
        next.content = slot_content::dut;
        next.card = static_cast<std::uint32_t>(code);
        next.idcode = static_cast<std::uint32_t>(id);
    } else if (kind == "flash" && w.size() == 4) {
        if (!parse_number(w[3], 0xF, code) || code < 0x4 || code > 0xB) {
            return fail(out, "a flash card's code is 0x4 to 0xB");
        }
        next.content = slot_content::flash;
        next.card = static_cast<std::uint32_t>(code);
    } else if (kind == "eeprom" && w.size() == 4) {
        if (!parse_number(w[3], 0xF, code) || code > 0x3) {
            return fail(out, "an EEPROM card's code is 0x0 to 0x3");
        }
        next.content = slot_content::eeprom;
        next.card = static_cast<std::uint32_t>(code);
    } else {
        return fail(out, "usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>");
    }
    slot_state& slot = m_slots[s];
    // The slot's faults outlive a change of content; only the card is new.
    next.faults = slot.faults;
    if (next.content == slot_content::flash) {
        next.card_memory = std::make_unique<flash_card>(next.card); // a new card: erased
    }
    if (next.content == slot_content::dut) {
        next.dut = std::make_unique<dut_device>("slot" + std::to_string(s), next.idcode);
    }
    // Take the old DUT off the cable before it goes away.
    m_dut_cable.set_devices({});
    // The move destroys the previous DUT and card, which is why the DUT cable was emptied first.
    slot = std::move(next);
    // The slot's faults reach the new DUT before it is powered on.
    apply_dut_faults(static_cast<unsigned>(s));
    if (slot.dut && slot.powered) {
        slot.dut->power_on();
    }
    refresh();
    return true;
}

// A null fault from parse_fault_line means clear everything: every set is emptied and re-pushed to
// each slot, and the hub is rebuilt. Otherwise, slot-scoped faults go into that slot's set and all
// others into the global set. change.set false removes the fault.
bool bench::run_fault(const std::vector<std::string>& w, std::vector<std::string>& out) {
    fault_change change;
    std::string error;
    if (!parse_fault_line(w, change, error)) {
        return fail(out, error);
    }
    if (change.fault == nullptr) { // clear all
        m_faults.clear();
        for (unsigned s = 0; s < 4; ++s) {
            m_slots[s].faults.clear();
            apply_dut_faults(s);
            apply_active_faults(s);
        }
        rebuild_hub();
        refresh();
        return true;
    }
    const fault_info& fault = *change.fault;
    fault_set& faults = fault.scope == fault_scope::slot ? m_slots[change.slot].faults : m_faults;
    const bool changed =
        faults.set(fault, change.set ? std::optional<std::uint64_t>(change.value) : std::nullopt);
    apply_fault(fault, change.slot, changed);
    return true;
}

// Hub faults cost a rebuild only when the set really changed. DUT and serial-flash faults are
// re-pushed to the slot's devices. Board and slot-card faults are read where they act, for example
// eeprom_card in slot_info.
void bench::apply_fault(const fault_info& fault, unsigned slot, bool changed) {
    switch (fault.target) {
    case fault_target::hub:
        if (changed) {
            rebuild_hub();
            refresh();
        }
        break;
    case fault_target::dut:
        apply_dut_faults(slot);
        break;
    case fault_target::serial_flash:
        apply_active_faults(slot);
        break;
    case fault_target::board:
    case fault_target::slot_card:
        break; // read where they act
    }
}

bool bench::run_hub_nodes(const std::vector<std::string>& w, std::vector<std::string>& out) {
    // Every name is checked before the count; w holds the command word too, so more than 256 words
    // means more than 255 nodes.
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] != "analyzer" && w[i] != "kestrel" && w[i] != "probe") {
            return fail(out, "unknown hub node '" + w[i] + "' (analyzer, kestrel or probe)");
        }
    }
    if (w.size() > 256) {
        return fail(out, "a hub holds at most 255 nodes");
    }
    // "hub_nodes" with no names leaves an empty list. The hub is rebuilt, but the DUT chain is not
    // refreshed.
    m_hub_nodes.assign(w.begin() + 1, w.end());
    rebuild_hub();
    return true;
}

void bench::apply_dut_faults(unsigned s) {
    slot_state& slot = m_slots[s];
    if (!slot.dut) {
        return;
    }
    // Every DUT-targeted fault of the slot is pushed on each call, so the DUT always reflects the
    // whole current set, not just the last change.
    slot.dut->set_idcode(slot.answered_idcode());
    slot.dut->set_nstatus_stuck(slot.faults.has("nstatus_stuck"));
    slot.dut->set_nstatus_low_reads(m_nstatus_low_reads);
    slot.dut->set_corrupt_cycle(slot.faults.value("corrupt_stream"));
    slot.dut->set_condone_stuck(slot.faults.has("condone_stuck"));
    slot.dut->set_condone_delay(std::chrono::milliseconds(slot.faults.value("condone_delay").value_or(0)));
    slot.dut->set_wrong_key(slot.faults.has("wrong_key"));
    // key_ignored wins over any_key; with neither, the key must match.
    slot.dut->set_key_rule(slot.faults.has("key_ignored") ? key_rule::ignored
                           : slot.faults.has("any_key")   ? key_rule::any_held
                                                          : key_rule::matching);
    const auto wrong = slot.faults.value("usermode_wrong");
    // The usermode_wrong value is narrowed to 32 bits; without the fault, the DUT answers
    // normally.
    slot.dut->set_wrong_usermode(wrong ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*wrong))
                                       : std::nullopt);
}

void bench::rebuild_hub() {
    m_controller.invalidate_dr();
    // Node loads seen by the outgoing hub are banked before it is replaced, so the
    // early_node_loads total in state() survives rebuilds.
    m_early_node_loads += m_hub ? m_hub->node_loads_before_enumeration() : 0;
    // The previous hub stays alive in m_retired_hub until the next rebuild.
    m_retired_hub = std::move(m_hub);
    m_nodes.clear();
    const design_kind design = m_controller.design();
    // With no design there is no hub at all: m_hub stays null and state() reports "-".
    if (design == design_kind::none) {
        return;
    }
    m_kestrel.set_ir_width(m_faults.has("vir_width_7") ? 7 : 8);
    // The RU factory design reports 16, the RU application design reports what the board says, and
    // any other design reports the configured m_kestrel_version.
    m_kestrel.set_version(design == design_kind::kestrel_ru_factory       ? 16
                          : design == design_kind::kestrel_ru_application ? m_board.application_version()
                                                                          : m_kestrel_version);
    std::vector<hub_node*> nodes;
    // Nodes follow m_hub_nodes order. The Kestrel joins only when it is not faulted absent and the
    // board says the design has one; analyzer and probe nodes are created anew on each rebuild.
    for (const std::string& name : m_hub_nodes) {
        if (name == "kestrel") {
            if (!m_faults.has("kestrel_absent") && m_board.has_kestrel(design)) {
                nodes.push_back(&m_kestrel);
            }
            continue;
        }
        if (name == "probe") {
            m_nodes.push_back(std::make_unique<probe_node>());
        } else {
            m_nodes.push_back(std::make_unique<plain_node>(k_analyzer_node_id, 6, 5));
        }
        nodes.push_back(m_nodes.back().get());
    }
    // The PFL design replaces the whole list built above.
    if (design == design_kind::pfl) {
        nodes = pfl_hub_nodes();
    }
    m_hub = std::make_unique<debug_hub>(std::move(nodes));
}

void bench::design_changed(design_kind design) {
    m_kestrel.reset_registers();
    pfl_design_changed(design);
    rebuild_hub();
    refresh();
}

// A slot is powered when the supply feeds it and the Kestrel switches it on. power_on runs only on
// an off-to-on edge, so a DUT that stays powered keeps its state.
void bench::refresh() {
    for (unsigned s = 0; s < 4; ++s) {
        slot_state& slot = m_slots[s];
        const bool powered = m_supply.slot_supplied(s) && m_kestrel.slot_switched_on(s);
        if (powered && !slot.powered && slot.dut) {
            slot.dut->power_on();
        }
        slot.powered = powered;
    }
    std::vector<tap_device*> chain;
    if (m_controller.design() != design_kind::none) {
        const auto pos = m_kestrel.chain_positions();
        // The chain is ordered by Kestrel position 1 to 7; positions outside that range never
        // join, and at equal positions the lower slot comes first. For example, positions
        // {2,1,0,3} with four powered DUTs give slot1, slot0, slot3.
        for (unsigned p = 1; p <= 7; ++p) {
            for (unsigned s = 0; s < 4; ++s) {
                if (pos[s] == p && m_slots[s].powered && m_slots[s].dut) {
                    chain.push_back(m_slots[s].dut.get());
                }
            }
        }
    }
    m_dut_cable.set_devices(chain);
}

// Null for an empty or unpowered slot; callers then do nothing or answer 0.
dut_device* bench::powered_dut(unsigned s) {
    return m_slots[s].powered ? m_slots[s].dut.get() : nullptr;
}

// Four bits per slot, slot s at bits 4s to 4s+3. An unpowered slot reads 0xF, and the eeprom_card
// fault replaces the real code. For example, slot 0 powered with card 0xC, slot 2 powered with
// card 0x4, and slots 1 and 3 off gives 0xF4FC.
std::uint32_t bench::slot_info() {
    std::uint32_t info = 0;
    for (unsigned s = 0; s < 4; ++s) {
        const slot_state& slot = m_slots[s];
        std::uint32_t code = 0xF;
        if (slot.powered) {
            code = static_cast<std::uint32_t>(slot.faults.value("eeprom_card").value_or(slot.card));
        }
        info |= (code & 0xF) << (4 * s);
    }
    return info;
}

void bench::pulse_nconfig(unsigned slot) {
    if (dut_device* dut = powered_dut(slot)) {
        dut->pulse_nconfig();
    }
}

std::uint32_t bench::config_status(unsigned slot) {
    dut_device* dut = powered_dut(slot);
    if (dut == nullptr) {
        return 0;
    }
    std::uint32_t status = dut->read_status();
    // While the condone_low_reads counter is above zero, each read uses one count and clears bit 1
    // (value 2). A counter of 3 masks three reads, and the fourth shows the DUT's own bit.
    std::uint64_t* masked = m_slots[slot].faults.counter("condone_low_reads");
    if (masked != nullptr && *masked > 0) {
        --*masked;
        status &= ~2U;
    }
    return status;
}

std::uint32_t bench::config_data_count(unsigned slot) {
    dut_device* dut = powered_dut(slot);
    return dut ? dut->data_count() : 0;
}

void bench::config_data(unsigned width, const bit_vector& bits, std::size_t offset, std::size_t count) {
    // Counted even when no selected slot has a powered DUT.
    m_config_bits += count;
    const kestrel_registers& k = m_kestrel.registers();
    for (unsigned s = 0; s < 4; ++s) {
        // dut_select bit s picks slot s: 0x5 feeds slots 0 and 2. Each gets the same bits with its
        // own MSEL and the shared clock ratio.
        dut_device* dut = ((k.dut_select >> s) & 1U) ? powered_dut(s) : nullptr;
        if (dut) {
            dut->config_data(config_clocking{width, k.msel[s], k.clock_ratio}, bits, offset, count);
        }
    }
}

void bench::vir_loaded(std::uint32_t instruction) {
    // An unset vir_drop compares unequal to every instruction, so only the instruction named by
    // the fault asks the hub cable to drop.
    if (m_faults.value("vir_drop") == instruction) {
        m_hub_cable.request_drop();
    }
}

void bench::usermode_select(unsigned slot, std::uint32_t selector) {
    if (dut_device* dut = powered_dut(slot)) {
        dut->usermode_select(selector);
    }
}

std::uint64_t bench::usermode_data(unsigned slot, std::uint32_t selector) {
    // The drop is requested before the data is read, so the value is still returned for this call.
    if (m_faults.value("usermode_drop") == selector) {
        m_hub_cable.request_drop();
    }
    dut_device* dut = powered_dut(slot);
    return dut ? dut->usermode_data(selector) : 0;
}

// One "key value" line per entry in a fixed order; "-" stands for no value or no hub.
std::vector<std::string> bench::state() const {
    std::vector<std::string> lines;
    auto add = [&lines](const std::string& key, const std::string& value) {
        lines.push_back(key + " " + value);
    };
    const kestrel_registers& k = m_kestrel.registers();
    add("controller.design", design_name(m_controller.design()));
    add("controller.load_failed", m_controller.load_failed() ? "1" : "0");
    add("controller.load_error", m_controller.load_error().empty() ? "-" : m_controller.load_error());
    add("controller.tap", tap_state_name(m_controller.state()));
    add("controller.tap_resets", std::to_string(m_controller.tms_resets()));
    m_board.add_state(lines);
    add("hub.nodes", m_hub ? std::to_string(m_hub->node_count()) : "-");
    add("hub.vir_width", m_hub ? std::to_string(m_hub->vir_width()) : "-");
    add("hub.address", m_hub ? std::to_string(m_hub->address()) : "-");
    add("hub.instruction", m_hub ? std::to_string(m_hub->vir_instruction()) : "-");
    // Loads banked from earlier hubs plus those of the current one.
    add("hub.early_node_loads",
        std::to_string(m_early_node_loads + (m_hub ? m_hub->node_loads_before_enumeration() : 0)));
    add("kestrel.chain_order", hex(k.chain_order, 4));
    add("kestrel.dut_select", hex(k.dut_select, 2));
    add("kestrel.preload", k.preload ? hex(*k.preload, 8) : "-");
    add("kestrel.power", hex(k.power, 12));
    add("kestrel.clock_ratio", std::to_string(k.clock_ratio));
    add("kestrel.usermode_select", std::to_string(k.usermode_select));
    add("kestrel.pfl_control", hex(k.pfl_control, 4));
    add("kestrel.nconfig_pulses", std::to_string(k.nconfig_pulses));
    add("kestrel.remote_updates", std::to_string(k.remote_updates));
    add("kestrel.stream_bits", std::to_string(k.stream_bits));
    std::string chain;
    // Names appear in cable order, as refresh() built the chain.
    for (const tap_device* d : m_dut_cable.devices()) {
        chain += (chain.empty() ? "" : ",") + d->name();
    }
    add("dut_chain", chain.empty() ? "-" : chain);
    add("dut_cable.tap", tap_state_name(m_dut_cable.cable_state()));
    for (unsigned s = 0; s < 4; ++s) {
        const slot_state& slot = m_slots[s];
        const std::string p = "slot." + std::to_string(s) + ".";
        add(p + "content", content_name(slot.content));
        add(p + "card", hex(slot.card, 1));
        add(p + "powered", slot.powered ? "1" : "0");
        add(p + "msel", hex(k.msel[s], 2));
        add_active_state(lines, s);
        if (slot.dut) {
            add(p + "idcode", hex(slot.answered_idcode(), 8));
            add(p + "nstatus", slot.dut->nstatus() ? "1" : "0");
            add(p + "condone", slot.dut->condone() ? "1" : "0");
            add(p + "status_reads", std::to_string(slot.dut->status_reads()));
            add(p + "nconfig_pulses", std::to_string(slot.dut->nconfig_pulses()));
            add(p + "tap", tap_state_name(slot.dut->state()));
            add(p + "instruction", hex(slot.dut->instruction(), 3));
            add_config_state(add, p, *slot.dut);
        }
        const std::string faults = slot.faults.names();
        add(p + "faults", faults.empty() ? "-" : faults);
    }
    // The supply's seven rails, reported as rails 1 to 7.
    for (unsigned r = 0; r < 7; ++r) {
        const rail& rl = m_supply.rails()[r];
        add("supply.rail." + std::to_string(r + 1), std::string(rl.on ? "on " : "off ") + rl.volts);
    }
    add("supply.switches", std::to_string(m_supply.switch_count()));
    const std::string faults = m_faults.names();
    add("faults", faults.empty() ? "-" : faults);
    add_pfl_state(lines);
    add("config_bits", std::to_string(m_config_bits));
    add("hub_cable.cycles", std::to_string(m_hub_cable.cycles()));
    add("dut_cable.cycles", std::to_string(m_dut_cable.cycles()));
    add("hub_cable.clients", std::to_string(m_hub_cable.clients()));
    add("dut_cable.clients", std::to_string(m_dut_cable.clients()));
    add("hub_cable.requests", std::to_string(m_hub_cable.requests()));
    add("dut_cable.requests", std::to_string(m_dut_cable.requests()));
    return lines;
}

} // namespace khsim
