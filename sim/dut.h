// A device under test in a slot: its TAP, the configuration pins the kestrel watches, its passive
// configuration engine, the test design's user-mode results and its volatile design-security key.
//
// 10-bit instruction register (Capture-IR loads 0b0000000001): 0x006 IDCODE (after Test-Logic-Reset),
// 0x3FF BYPASS, 0x001 PULSE_NCONFIG (at Update-IR, like a pulse on the NCONFIG pin), 0x00C USER0 and
// 0x00E USER1 (the serial flash loader's hub while it runs, else 1-bit bypass), and the key-programming
// instructions:
//   0x012 KEY_PROGRAM_START  at Update-IR: empties the key buffer and starts a key load
//   0x013 KEY_PROGRAM_LOAD   every bit shifted in during a load is appended (first bit = bit 0 of byte 0)
//   0x014 KEY_PROGRAM_COMMIT at Update-IR: the buffer must be an EKP file for this IDCODE (trailing zero
//                            bytes ignored); its key check becomes the device's key, else the key is
//                            kept and the failure bit set
//   0x015 KEY_PROGRAM_STATUS 32 bits: bit 0 key held, bit 1 last commit failed, bit 2 load in progress
//   0x016 KEY_CLEAR          at Update-IR: forgets the key
// Any other instruction selects the bypass. The key is volatile: power-off forgets it.
// The serial flash loader's instructions (CONFIG_START/LOAD/STARTUP/STATUS, and USER0/USER1 while the
// loader runs) are described in sfl_node.h; CONFIG_START clears the DUT's design.
// Active boot: the bench's boot hook is called after power-on and when NSTATUS rises after an NCONFIG
// pulse; the bench decides from MSEL whether the device reads its serial configuration device, and feeds
// what it reads through `begin_active_boot` / `active_boot_data` / `end_active_boot`.
//
// Configuration pins: after power-on the device is ready (NSTATUS high, CONDONE low) and takes a
// stream. An NCONFIG pulse clears it and holds NSTATUS low for the next `nstatus_low_reads` reads of the
// status by the kestrel, after which NSTATUS rises and a new stream may come (data while NSTATUS is low
// is ignored); with the "NSTATUS never rising" fault it stays low. A bad stream drives NSTATUS low until
// the next pulse; a good one raises CONDONE (never with the "CONDONE stuck low" fault), and the test
// design then answers the kestrel's user-mode reads (one of them inverted with the "wrong user-mode
// answer" fault).
#pragma once

#include "dut_config.h"
#include "registers.h"
#include "sfl_node.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace khsim {

class dut_device : public tap_device {
public:
    static constexpr std::uint32_t k_ir_idcode = 0x006, k_ir_bypass = 0x3FF, k_ir_pulse_nconfig = 0x001,
                                   k_ir_user0 = 0x00C, k_ir_user1 = 0x00E, k_ir_key_start = 0x012,
                                   k_ir_key_load = 0x013, k_ir_key_commit = 0x014, k_ir_key_status = 0x015,
                                   k_ir_key_clear = 0x016;
    // User-mode selectors of the test design.
    static constexpr std::uint32_t k_usermode_const = 0, k_usermode_osc = 1, k_usermode_jtag = 2,
                                   k_usermode_remote_update = 3;
    // Called when the test design starts a remote update to `page` (active boots hook in here).
    using remote_update_fn = std::function<void(dut_device& dut, unsigned page)>;
    // Called when the device samples its mode pins (power-on, NSTATUS rising after NCONFIG).
    using boot_fn = std::function<void(dut_device& dut)>;

    dut_device(std::string name, std::uint32_t idcode);

    void set_idcode(std::uint32_t idcode) {
        m_idcode_value = idcode;
        m_idcode.set_value(idcode);
    }
    void set_nstatus_low_reads(unsigned reads) { m_nstatus_low_reads = reads; }
    void set_nstatus_stuck(bool stuck) { m_nstatus_stuck = stuck; }
    void set_condone_stuck(bool stuck) { m_condone_stuck = stuck; }
    // CONDONE rises this long after a complete stream instead of at once.
    void set_condone_delay(std::chrono::milliseconds delay) { m_condone_delay = delay; }
    void set_wrong_key(bool wrong) { m_wrong_key = wrong; }
    // Which encrypted streams the device takes (the key_ignored and any_key faults).
    void set_key_rule(key_rule rule) { m_key_rule = rule; }
    // The test design answers every bit of this selector's result inverted (none: all right).
    void set_wrong_usermode(std::optional<std::uint32_t> selector) { m_wrong_usermode = selector; }
    void set_corrupt_cycle(std::optional<std::uint64_t> cycle) { m_config.set_corrupt_cycle(cycle); }
    void set_remote_update_hook(remote_update_fn hook) { m_remote_update = std::move(hook); }
    void set_boot_hook(boot_fn hook) { m_boot = std::move(hook); }
    dut_loader& loader() { return m_sfl; }
    const dut_loader& loader() const { return m_sfl; }
    // Active boot: a new stream starts; data as the device reads it (`width` 1 or 4 data lines); the end of
    // what the device reads (a stream that did not complete leaves NSTATUS low). `active_boot_data`
    // returns true while the device still wants data.
    void begin_active_boot();
    bool active_boot_data(unsigned width, const bit_vector& bits, std::size_t offset, std::size_t count);
    void end_active_boot();

    void power_on();
    void pulse_nconfig();
    std::uint32_t read_status(); // bit 0 NSTATUS, bit 1 CONDONE; counts as one read
    // Configuration data clocked in by the kestrel.
    void config_data(const config_clocking& clocking, const bit_vector& bits, std::size_t offset,
                     std::size_t count);
    // User mode: the kestrel's USERMODE_SELECT update and USERMODE_DATA capture.
    void usermode_select(std::uint32_t selector);
    std::uint64_t usermode_data(std::uint32_t selector) const;

    bool nstatus() const { return m_nstatus; }
    bool condone() const { return m_condone; }
    bool in_usermode() const;
    // Clock cycles where NSTATUS went low after a bad stream, else the cycles taken so far.
    std::uint32_t data_count() const;
    std::uint32_t nconfig_pulses() const { return m_pulses; }
    std::uint64_t status_reads() const { return m_status_reads; }
    std::uint32_t remote_updates() const { return m_remote_updates; }
    const config_engine& config() const { return m_config; }
    const std::optional<std::uint32_t>& key() const { return m_key; }
    bool key_failed() const { return m_key_failed; }
    const std::string& key_error() const { return m_key_error; }

protected:
    data_register& select_dr(std::uint32_t instruction) override;
    void on_update_ir(std::uint32_t instruction) override;
    void on_test_logic_reset() override { m_sfl.test_logic_reset(); }

private:
    void commit_key();
    void settle_config(); // pins after the engine has taken data
    // What the configuration engine checks a stream against.
    config_device config_identity() const;

    constant_register m_idcode;                   // IDCODE register
    std::uint32_t m_idcode_value;                 // the code it answers
    unsigned m_nstatus_low_reads = 2;             // status reads NSTATUS stays low after a pulse
    unsigned m_reads_left = 0;                    // of the current pulse
    bool m_nstatus_stuck = false;                 // fault: NSTATUS never rises
    bool m_condone_stuck = false;                 // fault: CONDONE never rises
    std::chrono::milliseconds m_condone_delay{0}; // fault: CONDONE rises this long after the stream
    std::optional<std::chrono::steady_clock::time_point> m_condone_due; // when a delayed CONDONE rises
    bool m_wrong_key = false;                                           // fault: the held key never matches
    key_rule m_key_rule = key_rule::matching;                           // fault: a laxer key check
    std::optional<std::uint32_t> m_wrong_usermode;                      // fault: an inverted answer
    bool m_resetting = false;           // NCONFIG pulsed, NSTATUS not yet risen
    bool m_nstatus = true;              // NSTATUS pin
    bool m_condone = false;             // CONDONE pin
    std::uint32_t m_pulses = 0;         // NCONFIG pulses seen
    std::uint64_t m_status_reads = 0;   // NSTATUS/CONDONE reads through the kestrel
    std::uint32_t m_remote_updates = 0; // remote updates the test design started
    config_engine m_config;             // passive configuration
    remote_update_fn m_remote_update;   // active-boot hook
    std::optional<std::uint32_t> m_key; // key check of the programmed key
    bool m_key_loading = false;         // between KEY_PROGRAM_START and KEY_PROGRAM_COMMIT
    bool m_key_failed = false;          // last commit rejected the file
    std::string m_key_error;            // why
    bit_vector m_key_buffer;            // bits received in this load
    std::size_t m_key_bits = 0;         // valid bits in m_key_buffer
    stream_register m_key_loader;       // KEY_PROGRAM_LOAD
    callback_register m_key_status;     // KEY_PROGRAM_STATUS
    dut_loader m_sfl;                   // serial flash loader
    boot_fn m_boot;                     // active-boot hook
};

} // namespace khsim
