// Options and set-up shared by the subcommands that drive the bench: which
// scenario a private simulated lab runs, which cables reach the kestrel hub and
// the DUT chain, how long to wait for a bench another command holds, and whether the
// JTAG server records those cables' pins.
#pragma once

#include "command.h"

#include "khlab.h"
#include "pgmd_kh_manager.h"
#include "tpc/tpc.h"

#include <memory>
#include <string>
#include <vector>

struct BENCH_OPTIONS {
    std::string scenario;             // --bench: khsim scenario file ("" = default healthy bench)
    std::string hub_cable = "KH-Hub"; // --hub-cable: name or persistent id of the kestrel hub's cable
    std::string dut_cable = "KH-DUT"; // --dut-cable: name or persistent id of the DUT chain's cable
    double wait_s = -1;               // --wait: seconds to wait for a busy bench (< 0: as long as it takes)
    std::string command;              // "khbench <subcommand>", shown to others while it holds the bench
    std::string record_dir;           // --record-jtag: folder of the pin recordings ("" = none)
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

    // With --record-jtag, asks the server to record the hub cable into hub.csv and
    // hub.vcd and the DUT cable into dut.csv and dut.vcd (`dut` false: the hub cable
    // only). KHBENCH_EXIT_OK, or the exit code after printing why not.
    int start_recording(const BENCH_OPTIONS& options, bool dut = true);
    // Ends the recordings (printing any that did not complete); the files written.
    std::vector<std::string> stop_recording();

private:
    struct RECORDED_CABLE {
        TPC_CHAIN chain;  // the cable
        std::string name; // "hub" or "dut": the files' name
    };
    std::vector<RECORDED_CABLE> m_recorded; // cables being recorded
    std::string m_folder;                   // where their files go
};

void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options);

// Selects one cable by name or by persistent id (all digits); false with `error` set.
bool select_cable(PGMD_KH_MANAGER& manager, bool dut, const std::string& cable, std::string& error);

// Opens the bench (site server, kept lab or a private lab) and takes the bench lease,
// waiting as --wait allows with a line on standard error naming the holder: open_bench
// without the manager, for commands that drive the engine themselves.
int hold_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session);

// Opens the bench (site server, kept lab or a private lab), takes the bench lease
// (waiting as --wait allows, with a line on standard error naming the holder),
// creates the manager and selects two distinct cables. Returns KHBENCH_EXIT_OK or the
// exit code after printing why not: KHBENCH_EXIT_BENCH when the bench is busy
// (session.busy) or cannot be reached.
int open_bench(const BENCH_OPTIONS& options, BENCH_SESSION& session,
               std::unique_ptr<PGMD_KH_MANAGER>& manager);

// Makes the --bench scenario and --record-jtag paths absolute and enters the work
// folder (created when missing) before the lab starts; KHBENCH_EXIT_OK or the usage
// exit code after printing why not.
int prepare_work_folder(BENCH_OPTIONS& options, const std::string& work_dir);

// Footer text describing the bench options, for --help.
extern const char* const k_bench_help;
