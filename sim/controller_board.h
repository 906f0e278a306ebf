// The controller board around the controller FPGA: its power, its own configuration device, and the
// remote update of the remote-update test designs, with the faults a remote-update bench can show.
//
// Power. The board takes its power from the bench supply's shared rails (2: 3.3 V, 5: 1.2 V, 7: 5 V);
// it is powered while all three are on. Powering off clears the FPGA's design; powering on boots the
// design held by the board's configuration device (`controller_boot`, default none: the FPGA stays
// unconfigured until the programmer loads a design). A design cannot be loaded while the board is off.
//
// Boot and NCONFIG. The controller's PULSE_NCONFIG instruction reconfigures the FPGA from the board's
// configuration device as at power-on.
//
// Remote update. The kestrel's REMOTE_UPDATE (virtual instruction 128) acts only in the remote-update
// images: in the factory image (node version 16) it reconfigures the FPGA into the application image
// (version 17); in the application image it reconfigures back into the factory image.
// REMOTE_UPDATE_STATUS (129, 1 bit) reads 1 when the last reconfiguration request failed with a
// programming-file error; a successful update, an NCONFIG pulse and power-on clear it.
//
// Faults (scenario and control lines `fault <name>` / `clear <name>`):
//   ru_no_update       an update out of the factory image does nothing: the factory stays, status 0
//   ru_pof_error       an update out of the factory image fails with a programming-file error: status 1
//   ru_app_no_node     the application image carries no kestrel node (the other hub nodes stay)
//   ru_app_version <v> the application image's kestrel node reports version v (0-31) instead of 17: an
//                      update that lands in neither image
//   ru_revert_stuck    in the application image neither an NCONFIG pulse nor a second update brings the
//                      factory back (the application image reloads); only a power cycle does
//   ru_fail_after <n>  the next n updates out of the factory image succeed, every later one fails as
//                      with ru_no_update (a test loop sees n good attempts)
//   power_script [n]   the supply's controller stops answering: `powercntl` commands are refused after
//                      n more accepted ones (default 0), so the lab's power scripts exit with 1
#pragma once

#include "design_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

class controller_board {
public:
    // True for the scenario/control lines this class owns (controller_boot, its faults and their clears).
    static bool owns(const std::vector<std::string>& words);
    // Runs one of those lines; an error text goes to `out`. `hub_changed` is set when the hub of the
    // application image changes (the bench must rebuild a loaded one).
    bool run(const std::vector<std::string>& words, std::vector<std::string>& out, bool& hub_changed);

    bool powered() const { return m_powered; }
    // The supply's shared rails switched: the design to load, or none when the board's power is unchanged.
    std::optional<design_kind> supply_changed(bool supplied);
    // Design the FPGA runs after an NCONFIG pulse while it runs `current`.
    design_kind nconfig(design_kind current);
    // The kestrel's REMOTE_UPDATE while the FPGA runs `current`: the design to reconfigure into, if any.
    std::optional<design_kind> remote_update(design_kind current);
    std::uint32_t status() const { return m_status ? 1U : 0U; }
    // Whether the hub of `design` carries the kestrel node.
    bool has_kestrel(design_kind design) const;
    std::uint32_t application_version() const { return m_app_version.value_or(17); }
    // Counts a `powercntl` command; false when the supply's controller refuses it.
    bool accept_powercntl();

    void clear_faults();
    std::string fault_names() const; // blank-separated, "" when none
    // State report lines "key value".
    void add_state(std::vector<std::string>& lines) const;

private:
    bool run_fault(const std::vector<std::string>& words, bool set, std::vector<std::string>& out,
                   bool& hub_changed);
    bool run_app_version(const std::vector<std::string>& words, bool set, std::vector<std::string>& out,
                         bool& hub_changed);
    std::optional<design_kind> update_out_of_factory();

    design_kind m_boot = design_kind::none;       // design of the board's configuration device
    bool m_powered = true;                        // the shared rails are on
    bool m_status = false;                        // REMOTE_UPDATE_STATUS
    bool m_no_update = false;                     // fault ru_no_update
    bool m_pof_error = false;                     // fault ru_pof_error
    bool m_app_no_node = false;                   // fault ru_app_no_node
    bool m_revert_stuck = false;                  // fault ru_revert_stuck
    std::optional<std::uint64_t> m_good_updates;  // fault ru_fail_after: good updates left
    std::optional<std::uint64_t> m_power_answers; // fault power_script: commands still accepted
    std::optional<std::uint32_t> m_app_version;   // fault ru_app_version: the application's node version
    std::uint64_t m_updates = 0;                  // REMOTE_UPDATE requests in the remote-update images
    std::uint64_t m_failed_updates = 0;           // of those, updates out of the factory image that failed
    std::uint64_t m_boots = 0;                    // boots from the configuration device
    std::uint64_t m_refused_powercntl = 0;        // powercntl commands refused
};

} // namespace khsim
