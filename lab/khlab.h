// khlab: the simulated lab, the one start-up of khsim (the simulated bench) and
// khjtagserver serving its cables, used by the khbench front end, the tests and
// the benchmarks alike.
//
// A lab lives in a fresh run folder under $TMPDIR (else /tmp), "khbench-lab.XXXXXX",
// mode 0700: khsim listens on free loopback ports (two XVC cables, two
// remote_bitbang ports, the control socket) and writes them to a ports file;
// khjtagserver serves the lab's cables ("KH-Hub" id 101 on the hub cable, "KH-DUT"
// id 102 on the DUT cable, and whatever further cables a test asks for) on a Unix
// socket in the folder. apply_settings() points the library's settings, the
// power-control stand-ins of lab/ and the tools the library runs at the lab.
//
// The front end keeps one lab running between commands (a state file in the
// per-user runtime folder, 'khbench lab start') or starts a private one for a
// command (session): it ends with the command, also on a signal or a crash.
//
// The pieces underneath are here too, for tests and benchmarks that need only
// one of the processes: spawning a process into a log, starting khsim and
// reading its ports file, starting khjtagserver on a configuration written with
// khjtag::write_server_config, and the control connection to khsim.
#pragma once

#include "server_config.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace khlab {

// ---------------------------------------------------------------------------
// Where the lab's programs and files are
// ---------------------------------------------------------------------------

// khsim and khjtagserver of this build tree, or of the folder KHBENCH_LIBEXEC names.
std::string khsim_executable();
std::string khjtagserver_executable();
// The folder of the stand-ins for the site's hosts (perl/, python/, power/).
std::string stand_in_dir();
// A scenario file shipped with khsim ("remote_update.khs", ...).
std::string scenario_path(const std::string& name);
// The folder of the simulated design suite's tools.
std::string suite_bin_dir();
// `name` looked up on PATH now (a name with a '/' as it is); `name` itself when not found.
std::string find_program(const std::string& name);
// python3 and perl as PATH finds them now: the lab's interpreters unless the
// power_python / power_perl settings name others.
std::string python3();
std::string perl();

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// Starts argv[0] with standard input from /dev/null and standard output and error
// into `log`. A `detached` process outlives its parent (a session of its own);
// otherwise it is sent SIGTERM when its parent dies.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, bool detached);
// SIGTERM, SIGKILL after 3 s; reaps the process when it is a child. Nothing for pid <= 0.
void end_process(pid_t pid);
// Polls `ready` every 10 ms for up to 20 s; false at once when the child `pid` ends.
bool wait_for(const std::function<bool()>& ready, pid_t pid);
// The last non-empty line of a log (why a process did not come up).
std::string last_log_line(const std::string& path);

// What khsim says of the scenario file `scenario` ("khsim --check"): "" when it
// loads, else khsim's reason ("FILE:LINE: problem", "FILE: a folder, not a file",
// "FILE:LINE: line longer than 1048576 bytes", ...), so that a command refuses a
// bad scenario before it starts anything.
std::string check_scenario(const std::string& scenario);
// khsim on free loopback ports, its ports file and log in `folder`, the scenario
// file `scenario` ("" = the built-in healthy bench). Fills `ports` (xvc_hub,
// xvc_dut, rbb_hub, rbb_dut, control). "" on success, else why not.
std::string start_khsim(const std::string& folder, const std::string& scenario, bool detached, pid_t& pid,
                        std::map<std::string, int>& ports);
// khjtagserver on the configuration file `config`, logging to `log`; waits until
// `socket` answers. "" on success, else why not.
std::string start_server(const std::string& config, const std::string& socket, const std::string& log,
                         bool detached, pid_t& pid);

// ---------------------------------------------------------------------------
// The lab
// ---------------------------------------------------------------------------

// One cable of the lab's khjtagserver, on one of khsim's XVC listeners.
struct cable {
    std::string name;     // hardware name
    std::uint32_t id;     // persistent id
    std::string listener; // "xvc_hub" or "xvc_dut"
    std::string port;     // port name shown to clients ("" = "xvc-hub@127.0.0.1" for xvc_hub, ...)
};
constexpr std::uint32_t k_hub_cable_id = 101; // "KH-Hub"
constexpr std::uint32_t k_dut_cable_id = 102; // "KH-DUT"
// The lab's two cables: "KH-Hub" on the hub cable, "KH-DUT" on the DUT cable.
std::vector<cable> bench_cables();

struct options {
    std::string scenario;                       // khsim scenario file ("" = the built-in healthy bench)
    bool detached = false;                      // the processes outlive this program ('khbench lab start')
    int janitor_fd = -1;                        // clean-up process to tell the folder and pids (-1: none)
    std::vector<cable> cables = bench_cables(); // cables of khjtagserver
    // Changes to khjtagserver's configuration before it is written (tests: a TCP port and
    // its token, smaller limits); none by default.
    std::function<void(khjtag::SERVER_CONFIG&)> server_settings;
};

// Where a running lab can be reached.
struct lab {
    std::string folder;               // run folder (logs, configuration, scripts)
    std::string socket;               // khjtagserver's Unix socket
    std::map<std::string, int> ports; // khsim's listeners: xvc_hub, xvc_dut, rbb_hub, rbb_dut, control
    pid_t sim_pid = -1;               // khsim process
    pid_t server_pid = -1;            // khjtagserver process
    pid_t power_pid = -1;             // simulated power-control host (lab/python/khlab_power_host.py)
    std::string python;               // the power host's interpreter (its sys.executable)
    std::string scenario;             // scenario file ("" = the built-in healthy bench)
};

// Starts khsim, khjtagserver and the simulated power-control host (with the
// power_python setting's interpreter, else python3 from PATH) in a new run
// folder. "" on success, else why not (and nothing is left running).
std::string start(const options& what, lab& lab);
// Stops the lab's processes and removes the run folder.
void stop(lab& lab);
// "127.0.0.1:<control port>": khsim's control socket, the supply's address for the stand-ins.
std::string supply_address(const lab& lab);
// Points the library's settings (jtag_server, power_*, remote_update_power_*), the
// stand-in scripts' environment and KHBENCH_JTAG_SERVER at `lab`, and gives
// remote_update_dir, when nothing else sets it, the folder remote_update of the
// current folder. The power password is a fresh one of this process; returns it.
std::string apply_settings(const lab& lab);
// Puts the simulated design suite's tools first on PATH.
void put_suite_tools_on_path();

// The state file of the lab kept by 'khbench lab start'.
std::string state_file();
bool write_state(const lab& lab, std::string& error);
// Reads the state file; false when there is none or its lab no longer runs.
bool read_running(lab& lab);
// 'khbench lab stop --force' stops a kept lab while a command holds its bench: it leaves a
// note beside the state file naming the lab's folder, the holder and the time, so that the
// command can tell its tests' bench errors for what they are.
void note_forced_stop(const lab& lab, const std::string& holder);
// "the simulated lab was stopped by 'khbench lab stop --force' at HH:MM:SS" when the lab in
// `folder` was stopped so; "" otherwise.
std::string forced_stop_text(const std::string& folder);

// SIGINT, SIGTERM and SIGHUP end this program with exit status 2 (the platform's
// interrupt handler, platform/thr: the running tool is stopped and the files
// registered for removal go), ending the processes of a private lab too.
void install_interrupt_handlers();

// The bench for one command: a site's JTAG server, the lab kept by 'khbench lab
// start', or a private lab that lives as long as this object. A signal ends the
// command with exit status 2 and the private lab is still stopped and its folder
// removed (a clean-up process watches this program).
class session {
public:
    session() = default;
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Opens the bench the front end chose: without `simulated`, the site's JTAG server of the
    // settings (nothing to start); with it, the kept lab, or a private lab when none is kept
    // or `scenario` (the front end's --sim) names one. "" on success, else why not.
    std::string open(const std::string& scenario, bool simulated);
    // The folder of the kept lab in use ("" when the bench is a private lab or a site's).
    const std::string& kept_folder() const { return m_kept_folder; }

private:
    lab m_lab;                 // the private lab, when one was started
    bool m_private = false;    // m_lab belongs to this session
    std::string m_kept_folder; // the kept lab in use
    int m_janitor_fd = -1;     // write end of the pipe to the clean-up process
};

// ---------------------------------------------------------------------------
// khsim's control socket
// ---------------------------------------------------------------------------

// One connection to the control socket: a command per line, answered by output
// lines and "ok" or "error <text>".
class control {
public:
    control() = default;
    ~control();
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    bool connect(int port);
    void close();
    // One command; false on an "error" answer (its text in `error`) or a lost connection.
    bool run(const std::string& line, std::vector<std::string>* out = nullptr, std::string* error = nullptr);
    // The bench's state report as key -> value.
    std::map<std::string, std::string> state();

private:
    int m_fd = -1;         // connection
    std::string m_pending; // bytes received and not yet consumed
};

} // namespace khlab
