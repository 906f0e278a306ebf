// Options and set-up shared by the subcommands that drive the bench: which bench
// of the site settings (--bench NAME) or which scenario a private simulated lab
// runs (--sim FILE), which cables reach the kestrel hub and the DUT chain, how long
// to wait for a bench another command holds, whether the JTAG server records those
// cables' pins, and the first contact with the JTAG server, whose failures are told
// with the address tried, the setting it came from, what failed and what to do.
#pragma once

#include "run_status.h"

#include "khlab.h"
#include "pgmd_kh_manager.h"

#include "tpc/tpc.h"

#include <memory>
#include <string>
#include <vector>

struct BENCH_OPTIONS {
    std::string bench; // --bench: a [bench NAME] of the site settings ("" = the default_bench setting)
    std::string
        scenario; // --sim: khsim scenario file of a private simulated lab ("" = default healthy bench)
    std::string hub_cable;   // --hub-cable: name or persistent id ("" = the hub_cable setting)
    std::string dut_cable;   // --dut-cable: name or persistent id ("" = the dut_cable setting)
    double wait_s = -1;      // --wait: seconds to wait for a busy bench (< 0: as long as it takes)
    std::string command;     // "khbench <subcommand>", shown to others while it holds the bench
    std::string lease_label; // shown with the command while it holds the bench ("" = none)
    std::string record_dir;  // --record-jtag: folder of the pin recordings ("" = none)
    std::string svf_dir;     // --record-svf: folder of the SVF files of the cables' traffic ("" = none)
    bool svf_check = false;  // --svf-check: the SVF files compare the reads the flows check
    std::string sim_default; // scenario of a simulated bench without --sim ("" = kept or healthy lab)
};

// The bench a command uses, worked out once from --bench, --sim and the settings
// (select_bench) and handed to everything that opens, describes or records it. The
// simulated lab stands in for a bench only when the settings configure no site bench
// at all (a fresh checkout) or --sim asks for it; a named bench without a JTAG server,
// or benches configured but none chosen, are errors, never the simulator.
struct BENCH_CHOICE {
    std::string name;          // the [bench NAME] chosen ("" = none)
    std::string name_origin;   // "--bench" or "default_bench, from FILE line N" ("" = none)
    bool simulated = false;    // a simulated lab: the kept one, or a private one
    std::string scenario;      // --sim FILE: a private lab of that scenario ("" = none)
    std::string why_simulated; // "no site bench is configured" or "--sim FILE" ("" = a site bench)
};

struct TPC_LEASE;

// The bench of one command: the site's JTAG server, the kept lab or a private lab
// (lab/khlab.h), the bench lease, held from open_bench to the end of the command
// (released before a private lab stops), and with --record-jtag the recording of the command's cables by the
// JTAG server, which ends (its files complete) before the lab does.
class BENCH_SESSION {
public:
    BENCH_SESSION() = default;
    ~BENCH_SESSION();
    BENCH_SESSION(const BENCH_SESSION&) = delete;
    BENCH_SESSION& operator=(const BENCH_SESSION&) = delete;

    khlab::session lab;         // the lab or the site's server
    TPC_LEASE* lease = nullptr; // the bench lease while held
    bool busy = false;          // open_bench gave up because another command holds the bench
    BENCH_CHOICE choice;        // the bench chosen (select_bench)

    // The JTAG server's address once the bench is open ("unix:PATH", "tcp:HOST:PORT"), and
    // where it came from ("jtag_server, from FILE line 9, [bench lab-3]", "the simulated lab").
    std::string address() const;
    std::string address_origin() const;

    // With --record-jtag, asks the server to record the hub cable into hub.csv and
    // hub.vcd and the DUT cable into dut.csv and dut.vcd (`dut` false: the hub cable
    // only); with --record-svf, the same recording is turned into hub.svf and dut.svf
    // when it stops (svf_export.h). RUN_OK, or the exit code after
    // printing why not.
    RUN_STATUS start_recording(const BENCH_OPTIONS& options, bool dut = true);
    // Ends the recordings (printing any that did not complete); the files written.
    std::vector<std::string> stop_recording();

private:
    struct RECORDED_CABLE {
        TPC_CHAIN chain;         // the cable
        std::string name;        // "hub" or "dut": the files' name
        std::string start_state; // TAP state before its first recorded cycle
    };
    std::vector<RECORDED_CABLE> m_recorded; // cables being recorded
    std::string m_folder;                   // where their files go
    std::string m_svf_folder;               // --record-svf: where the SVF files go ("" = none)
    std::string m_svf_scratch;              // the recording's scratch folder without --record-jtag
    std::string m_svf_title;                // the command, for the SVF files' comment
    bool m_svf_check = false;               // --svf-check
};

// Works out the command's bench (BENCH_CHOICE) and selects its section of the site
// settings: --sim runs a private simulated lab; --bench NAME, else default_bench, names a
// site bench, which must have a JTAG server; without either, the site's jtag_server, else
// the simulated lab when the settings configure no bench at all. RUN_OK, or the
// usage exit code after printing why not (nothing started; with `error`, set there
// instead of printed). Everything that reads a bench's settings comes after it.
RUN_STATUS select_bench(const BENCH_OPTIONS& options, BENCH_CHOICE& choice, std::string* error = nullptr);
// Selects the bench (select_bench) and opens it (session.lab): the site's server, the kept
// lab or a private lab. On a simulated bench says so once on standard error ("khbench:
// simulated bench: ..."). RUN_OK or the exit code after printing why not.
RUN_STATUS open_lab(const BENCH_OPTIONS& options, BENCH_SESSION& session);
// "simulated bench (no site bench is configured): a private simulated lab", the line a
// command on a simulated bench starts with.
std::string simulated_bench_text(const BENCH_SESSION& session);

// "hub_cable, from ..." or "--hub-cable": where the cable choice of one side came from.
std::string cable_origin(const BENCH_OPTIONS& options, bool dut);

// The cable chosen for one side: --hub-cable / --dut-cable, else the hub_cable / dut_cable setting.
std::string chosen_cable(const BENCH_OPTIONS& options, bool dut);
// "hub cable 'X' (hub_cable, from ...) is not on the JTAG server at ... (its cables: ...)".
std::string cable_not_found_text(const BENCH_OPTIONS& options, bool dut);

// Selects one side's cable of a manager or an engine by name or by persistent id (all
// digits); false with `error` set (naming the server's cables when it has no such cable).
template <class BENCH>
bool select_cable(BENCH& bench, const BENCH_OPTIONS& options, bool dut, std::string& error) {
    const std::string cable = chosen_cable(options, dut);
    const bool is_id =
        !cable.empty() && cable.size() <= 9 && cable.find_first_not_of("0123456789") == std::string::npos;
    const bool found = is_id ? bench.set_tpc_hardware(dut, static_cast<DWORD>(std::stoul(cable)))
                             : bench.set_tpc_hardware(dut, cable);
    if (!found || bench.get_hardware_type(dut) == "No Hardware") {
        error = cable_not_found_text(options, dut);
        return false;
    }
    return true;
}

// "cannot reach ... (JTAG client error 81: no JTAG server at the configured address)": the
// JTAG client's account of the last error with its number and that number's text.
std::string jtag_error_text(TPC_ERROR code);
// Reaches the JTAG server and reads its cables; false after printing what failed and
// what to do.
bool reach_server(std::vector<TPC_HARDWARE>& cables);

// "" when the power_script_dir setting is an absolute folder of this machine; else what is
// wrong with it, with the setting's origin and what to set (its default names a workstation's
// drive, which is a relative folder here).
std::string power_script_dir_problem();

// Takes the bench lease for options.command (with options.lease_label), waiting as --wait
// allows with a line on standard error naming the holder; RUN_OK, or RUN_BENCH after
// printing why not (session.busy when another holds it). hold_bench calls it once the bench
// is open; a command that takes the lease later, or more than once, calls it itself.
RUN_STATUS take_lease(const BENCH_OPTIONS& options, BENCH_SESSION& session);

// Selects the bench, opens it (site server, kept lab or a private lab), reaches the
// server and takes the bench lease, waiting as --wait allows with a line on standard
// error naming the holder: open_bench without the manager, for commands that drive
// the engine themselves. RUN_BENCH when the server cannot be reached or the
// bench is busy (session.busy); RUN_USAGE, before the lease is taken, when a
// site bench's power_script_dir cannot work (power_script_dir_problem). With the lease it
// starts the file guardian (platform/thr), which holds the lease until it has removed the
// power scripts of a command killed with its whole process group.
RUN_STATUS hold_bench(BENCH_OPTIONS& options, BENCH_SESSION& session);

// hold_bench, then creates the manager, selects two distinct cables and starts the
// --record-jtag recordings. Returns RUN_OK or the exit code after printing
// why not.
RUN_STATUS open_bench(BENCH_OPTIONS& options, BENCH_SESSION& session,
                      std::unique_ptr<PGMD_KH_MANAGER>& manager);

// Makes the --sim scenario and --record-jtag paths absolute and enters the work folder (created when
// missing) before the lab starts; RUN_OK or the usage exit code after printing why not, also
// when the work folder cannot take a file ("DIR: the work folder cannot be written (Read-only
// file system)").
RUN_STATUS prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir);

// The bench a command used, for reports: "simulated lab (scenario FILE), JTAG server
// unix:PATH, hub cable 'A', DUT cable 'B'" or "bench NAME, JTAG server ...".
std::string describe_bench(const BENCH_OPTIONS& options, const BENCH_SESSION& session);
