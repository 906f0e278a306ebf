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
// Faults (the bench's fault set, faults.h): ru_no_update, ru_pof_error, ru_app_no_node, ru_app_version,
// ru_revert_stuck (only a power cycle brings the factory image back), ru_fail_after (counts the good
// updates left down), power_script (counts the `powercntl` commands still accepted down) and
// power_glitch (counts down to the one `powercntl` command it refuses, then switches itself off).
#pragma once

#include "design_image.h"
#include "faults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace khsim {

class controller_board {
public:
    // `faults`: the bench's fault set, where the board's faults are.
    explicit controller_board(fault_set& faults) : m_faults(&faults) {}

    // Runs a `controller_boot` line; an error text goes to `out`.
    bool run(const std::vector<std::string>& words, std::vector<std::string>& out);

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
    std::uint32_t application_version() const;
    // Counts a `powercntl` command; false when the supply's controller refuses it.
    bool accept_powercntl();

    // State report lines "key value".
    void add_state(std::vector<std::string>& lines) const;

private:
    std::optional<design_kind> update_out_of_factory();

    fault_set* m_faults;                    // the bench's faults
    design_kind m_boot = design_kind::none; // design of the board's configuration device
    bool m_powered = true;                  // the shared rails are on
    bool m_status = false;                  // REMOTE_UPDATE_STATUS
    std::uint64_t m_updates = 0;            // REMOTE_UPDATE requests in the remote-update images
    std::uint64_t m_failed_updates = 0;     // of those, updates out of the factory image that failed
    std::uint64_t m_boots = 0;              // boots from the configuration device
    std::uint64_t m_refused_powercntl = 0;  // powercntl commands refused
};

} // namespace khsim
