// The simulated lab behind khbench. When no site configuration names a JTAG
// server, a command that needs the bench runs against a lab: khsim (the
// simulated bench) and khjtagserver serving its two XVC cables ("KH-Hub" id 101,
// "KH-DUT" id 102) on a Unix socket and loopback ports inside a fresh temporary
// run folder. Either a lab kept running by 'khbench lab start' (found through a
// state file in the per-user runtime folder) or a private one started for the
// command and stopped when it ends, also on errors and signals.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

// Where a running lab can be reached.
struct LAB_INFO {
    std::string folder;               // run folder (logs, configuration, scripts)
    std::string socket;               // khjtagserver's Unix socket
    std::map<std::string, int> ports; // khsim's listeners: xvc_hub, xvc_dut, rbb_hub, rbb_dut, control
    pid_t sim_pid = -1;               // khsim process
    pid_t server_pid = -1;            // khjtagserver process
    std::string scenario;             // scenario file ("" = the built-in healthy bench)
};

// Starts khsim and khjtagserver in a new run folder. `detached` processes
// outlive khbench (lab start); otherwise they die with it, and the folder and
// pids are reported to the clean-up process on `janitor_fd` (-1: none). "" on success.
std::string start_lab(const std::string& scenario, bool detached, LAB_INFO& lab, int janitor_fd = -1);
// Stops both processes and removes the run folder.
void stop_lab(LAB_INFO& lab);
// Points the library's settings and the stand-in scripts' environment at `lab`.
void apply_lab_settings(const LAB_INFO& lab);
// Puts the simulated design suite's tools first on PATH.
void put_suite_tools_on_path();

// SIGINT, SIGTERM and SIGHUP end khbench with exit status 2, ending a private
// lab's processes first.
void install_interrupt_handlers();

// The state file of the lab kept by 'khbench lab start'.
std::string lab_state_file();
bool write_lab_state(const LAB_INFO& lab, std::string& error);
// Reads the state file; false when there is none or its lab no longer runs.
bool read_running_lab(LAB_INFO& lab);

// The bench for one command: a site's JTAG server, the lab kept by
// 'khbench lab start', or a private lab that lives as long as this object.
// SIGINT, SIGTERM and SIGHUP end the command with exit status 2 and the private
// lab is still stopped and its folder removed.
class BENCH_SESSION {
public:
    BENCH_SESSION() = default;
    ~BENCH_SESSION();
    BENCH_SESSION(const BENCH_SESSION&) = delete;
    BENCH_SESSION& operator=(const BENCH_SESSION&) = delete;

    // `scenario` is --bench (empty: default). "" on success, else why not.
    std::string open(const std::string& scenario);

private:
    LAB_INFO m_lab;         // the private lab, when one was started
    bool m_private = false; // m_lab belongs to this session
    int m_janitor_fd = -1;  // write end of the pipe to the clean-up process
};
