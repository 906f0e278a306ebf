// One simulated Kestrel Hub bench: the controller FPGA on the hub cable, four slots, the DUT chain the
// kestrel switches onto the DUT cable, and the bench power supply.
//
// The bench is driven three ways: by the two cables (`hub_cable()`, `dut_cable()`), by command lines
// (`run`), which are also the lines of a scenario file, and by state reports for tests (`state`).
// Everything that changes what sits on the DUT cable (chain order, slot power, slot contents, the loaded
// design) goes through `refresh`, which recomputes slot power and the DUT chain.
//
// Command lines (scenario files use the same lines; '#' starts a comment):
//   slot <s> empty | slot <s> dut <idcode> [card <code>] | slot <s> flash <code> | slot <s> eeprom <code>
//   hub_nodes [analyzer|kestrel|probe ...]     nodes of the kestrel designs, address 1 first
//   kestrel_version <n>                        kestrel node version in the default image
//   controller_idcode <code>   design <none|kestrel_default|kestrel_ru_factory|kestrel_ru_application>
//   supply on|off              nstatus_low_reads <n>
//   powercntl [...]            state            reset (back to the scenario last loaded)
//   slot <s> dut <idcode> [card <code>] [flash <type>]   flash <s> <sfm128|qfm128|qfm256|qfm512|unknown|none>
//   (serial configuration devices, bench_active.cpp)
//   controller_boot <none|kestrel_default|kestrel_ru_factory>   (controller_board.h)
//   fault <name> [<s>] [<value>]   clear <name> [<s>]   clear all   the faults of the fault table (faults.h);
//   a change reaches where the fault applies (apply_fault): the hub, the DUT, the serial configuration
//   device; the controller board and the flash cards read theirs when they act.
#pragma once

#include "controller.h"
#include "controller_board.h"
#include "debug_hub.h"
#include "dut.h"
#include "faults.h"
#include "jtag_chain.h"
#include "kestrel.h"
#include "pfl_design.h"
#include "power_supply.h"
#include "serial_flash.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

enum class slot_content : std::uint8_t { empty, dut, flash, eeprom };

struct slot_state {
    slot_content content = slot_content::empty;
    std::uint32_t card = 0xF;        // card code the slot reports when powered
    std::uint32_t idcode = 0;        // DUT IDCODE
    std::unique_ptr<dut_device> dut; // the DUT, when content is dut
    bool powered = false;            // supply rails and kestrel switch on
    fault_set faults;                // the slot's faults (they stay when the slot is refitted)
    // Serial configuration device of a DUT board and active boot (bench_active.cpp).
    flash_type flash_kind = flash_type::qfm256; // device fitted to a DUT board
    std::unique_ptr<serial_flash> config_flash; // that device (null: none, or no DUT board)
    std::optional<std::uint32_t> sampled_msel;  // MSEL the DUT last sampled
    std::string boot = "-";                     // last boot: source and result
    // Flash memory card and the PFL's wiring to the slot (bench_pfl.cpp).
    std::unique_ptr<flash_card> card_memory; // the chips of a flash card slot
    // The IDCODE the DUT answers (its own, or the one of the unknown_idcode fault).
    std::uint32_t answered_idcode() const {
        return static_cast<std::uint32_t>(faults.value("unknown_idcode").value_or(idcode));
    }
};

constexpr std::uint32_t k_default_eeprom_code = 0x2;
constexpr std::uint32_t k_unknown_idcode = 0x0D0D06B5;
constexpr std::uint32_t k_analyzer_node_id = 20;

// The built-in healthy scenario: scenarios/default.khs, built in by the build.
extern const char* const k_default_scenario;

class bench : public kestrel_port, public controller_port, public pfl_port {
public:
    bench();
    ~bench() override;
    bench(const bench&) = delete;
    bench& operator=(const bench&) = delete;

    // Back to an empty bench, then the scenario's lines; errors name `source` and the line.
    bool load_scenario(const std::string& text, const std::string& source, std::string& error);
    // One command line; output lines (or the error) appended to `out`.
    bool run(const std::string& line, std::vector<std::string>& out);
    std::vector<std::string> state() const;

    jtag_chain& hub_cable() { return m_hub_cable; }
    jtag_chain& dut_cable() { return m_dut_cable; }
    controller_device& controller() { return m_controller; }
    kestrel_node& kestrel() { return m_kestrel; }
    power_supply& supply() { return m_supply; }
    const slot_state& slot(unsigned s) const { return m_slots[s]; }

    // kestrel_port
    std::uint32_t slot_info() override;
    void chain_order_changed() override { refresh(); }
    void power_changed() override { refresh(); }
    void pulse_nconfig(unsigned slot) override;
    std::uint32_t config_status(unsigned slot) override;
    std::uint32_t config_data_count(unsigned slot) override;
    void config_data(unsigned width, const bit_vector& bits, std::size_t offset, std::size_t count) override;
    void usermode_select(unsigned slot, std::uint32_t selector) override;
    std::uint64_t usermode_data(unsigned slot, std::uint32_t selector) override;
    void remote_update() override;
    void vir_loaded(std::uint32_t instruction) override;
    std::uint32_t remote_update_status() override;
    void msel_changed(unsigned slot) override;
    // controller_port
    void design_changed(design_kind design) override;
    debug_hub* hub() override { return m_hub.get(); }
    design_kind design_after_nconfig(design_kind current) override;
    // PFL designs (bench_pfl.cpp)
    void pfl_control(std::uint32_t previous, std::uint32_t value) override;
    flash_card* pfl_card(unsigned slot) override;
    dut_device* pfl_dut(unsigned slot) override;
    bool pfl_nconfig_open(unsigned slot) override;
    void pfl_write_shift() override;
    const pfl_design* pfl() const { return m_pfl.get(); }
    bool board_powered() override;

private:
    void clear_everything();
    bool run_slot(const std::vector<std::string>& w, std::vector<std::string>& out);
    bool run_fault(const std::vector<std::string>& w, std::vector<std::string>& out);
    void apply_fault(const fault_info& fault, unsigned slot, bool changed);
    bool run_hub_nodes(const std::vector<std::string>& w, std::vector<std::string>& out);
    void rebuild_hub();
    void refresh();
    void apply_dut_faults(unsigned s);
    dut_device* powered_dut(unsigned s);
    // Serial configuration devices, the DUT's loader and active boot (bench_active.cpp).
    static bool is_active_line(const std::vector<std::string>& words);
    bool run_active_line(const std::vector<std::string>& words, std::vector<std::string>& out);
    void fit_serial_flash(unsigned s); // new, erased device of the slot's type; hooks the DUT to it
    void apply_active_faults(unsigned s);
    void dut_booting(unsigned s);       // the DUT samples MSEL
    void dut_remote_update(unsigned s); // the test design asks for page 1
    void boot_from_flash(unsigned s, std::uint64_t address, const std::string& source);
    void add_active_state(std::vector<std::string>& lines, unsigned s) const;
    // Flash cards and PFL designs (bench_pfl.cpp).
    void pfl_design_changed(design_kind design); // builds or drops the PFL design's loader
    std::vector<hub_node*> pfl_hub_nodes();      // the PFL design's hub: kestrel and PFL node
    void add_pfl_state(std::vector<std::string>& lines) const;
    // Controller board (bench_board.cpp).
    bool run_board_line(const std::vector<std::string>& words, std::vector<std::string>& out);
    bool board_rails_on() const;
    void supply_switched(); // the board powers off or boots when the shared rails changed

    power_supply m_supply;                            // seven rails
    kestrel_node m_kestrel;                           // the kestrel IP (state kept across hub rebuilds)
    controller_device m_controller;                   // on the hub cable
    std::array<slot_state, 4> m_slots;                // slot 0 to 3
    std::vector<std::string> m_hub_nodes;             // node names of the kestrel designs
    std::vector<std::unique_ptr<hub_node>> m_nodes;   // nodes other than the kestrel
    std::unique_ptr<debug_hub> m_hub;                 // hub of the loaded design
    std::uint64_t m_early_node_loads = 0;             // node VIR loads before enumeration, of retired hubs
    std::unique_ptr<debug_hub> m_retired_hub;         // the hub replaced last (a remote update replaces
                                                      // the hub from inside its own VIR update)
    fault_set m_faults;                               // the bench's own faults (hub, controller board)
    controller_board m_board{m_faults};               // controller board: power, boot, remote update
    std::unique_ptr<pfl_design> m_pfl;                // loader of a running PFL design
    std::uint32_t m_kestrel_version = 1;              // of the default image
    unsigned m_nstatus_low_reads = 2;                 // for every DUT
    std::uint64_t m_config_bits = 0;                  // configuration data streamed by the kestrel
    std::string m_scenario_text = k_default_scenario; // what `reset` goes back to
    std::string m_scenario_source = "default";        // its name for error messages
    jtag_chain m_hub_cable{"hub"};
    jtag_chain m_dut_cable{"dut"};
};

// Number in C notation (0x.. hex or decimal); false unless the whole text is a number that fits.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& value);

} // namespace khsim
