// khbench lab start|stop|status: keeps one simulated lab (khsim and
// khjtagserver) running for interactive work. Its state file in the per-user
// runtime folder lets later commands use it instead of a private lab.
#include "command.h"

#include "khlab.h"

#include "tpc/tpc.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// Prints the socket twice, bare and in the unix:PATH form shown as jtag_server, then each named
// port and the scenario, with "(default)" when none was given.
void print_lab(const khlab::lab& lab) {
    std::printf("socket: %s\n", lab.socket.c_str());
    std::printf("jtag_server: unix:%s\n", lab.socket.c_str());
    for (const auto& [name, port] : lab.ports) {
        std::printf("port %s: %d\n", name.c_str(), port);
    }
    std::printf("scenario: %s\n", lab.scenario.empty() ? "(default)" : lab.scenario.c_str());
    std::printf("folder: %s\n", lab.folder.c_str());
}

// read_running can fail yet fill lab.folder, for a lab whose processes died; that leftover is
// stopped first. A scenario is checked before anything starts, so a bad one exits with
// KHBENCH_EXIT_USAGE. The lab starts detached so it outlives this command; if its state cannot be
// written it is stopped again, so no lab runs that later commands cannot find.
int lab_start(const std::string& scenario) {
    khlab::lab lab;
    if (khlab::read_running(lab)) {
        print_error("a lab is already running (see 'khbench lab status')");
        return KHBENCH_EXIT_FAILED;
    }
    if (!lab.folder.empty()) {
        khlab::stop(lab); // what is left of a lab that died
    }
    if (!scenario.empty()) {
        if (const std::string problem = khlab::check_scenario(scenario); !problem.empty()) {
            print_error("--sim: " + problem);
            return KHBENCH_EXIT_USAGE;
        }
    }
    khlab::options what;
    what.scenario = scenario;
    what.detached = true;
    const std::string error = khlab::start(what, lab);
    if (!error.empty()) {
        print_error(error);
        return KHBENCH_EXIT_FAILED;
    }
    std::string why;
    if (!khlab::write_state(lab, why)) {
        khlab::stop(lab);
        print_error(why);
        return KHBENCH_EXIT_FAILED;
    }
    std::printf("lab started\n");
    print_lab(lab);
    return KHBENCH_EXIT_OK;
}

// apply_settings points the JTAG client at the lab's server before the lease is asked for; a
// failed query counts as not held. With --force the holder is recorded through note_forced_stop
// before stopping. The state file is removed in every case, and "no lab is running" still fails
// after a dead lab's folder is cleaned up.
int lab_stop(bool force) {
    khlab::lab lab;
    const bool running = khlab::read_running(lab);
    if (running) {
        // A command that holds the lab's bench would see its tests fail for no reason of theirs.
        khlab::apply_settings(lab);
        TPC_LEASE_STATUS status{};
        if (tpc_get_lease_status(&status, 2000) == TPC_OK && status.held) {
            if (!force) {
                print_error(std::string("the lab's bench is held by ") + status.holder +
                            ": not stopped ('khbench lab stop --force' stops it anyway; that command's tests "
                            "then end as bench errors)");
                return KHBENCH_EXIT_FAILED;
            }
            khlab::note_forced_stop(lab, status.holder);
        }
        // Drops the connection to the lab's server before its processes are stopped.
        tpc_disconnect();
    }
    if (!lab.folder.empty()) {
        khlab::stop(lab); // also a lab whose processes died: its folder goes
    }
    ::unlink(khlab::state_file().c_str());
    if (!running) {
        print_error("no lab is running");
        return KHBENCH_EXIT_FAILED;
    }
    std::printf("lab stopped\n");
    return KHBENCH_EXIT_OK;
}

// Fails with KHBENCH_EXIT_FAILED when no lab runs, so a script can test for one by exit status
// alone.
int lab_status() {
    khlab::lab lab;
    if (!khlab::read_running(lab)) {
        std::printf("no lab is running\n");
        return KHBENCH_EXIT_FAILED;
    }
    std::printf("lab running\n");
    print_lab(lab);
    return KHBENCH_EXIT_OK;
}

// scenario and force live in shared_ptrs because the subcommand callbacks run after this lambda
// has returned; require_subcommand(1) makes exactly one of start, stop and status required.
const COMMAND_REGISTRAR k_lab([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("lab", "Keep a simulated lab running for interactive work");
    cmd->require_subcommand(1);
    auto scenario = std::make_shared<std::string>();
    auto* start = cmd->add_subcommand("start", "Start khsim and khjtagserver and keep them running");
    start->add_option("--sim", *scenario, "khsim scenario file (default: the healthy bench)");
    start->callback([&exit_code, scenario] { exit_code = lab_start(*scenario); });
    auto force = std::make_shared<bool>(false);
    auto* stop = cmd->add_subcommand("stop", "Stop the running lab and remove its folder");
    stop->add_flag("--force", *force, "stop it even while a command holds its bench");
    stop->callback([&exit_code, force] { exit_code = lab_stop(*force); });
    cmd->add_subcommand("status", "Show the running lab's socket and ports")->callback([&exit_code] {
        exit_code = lab_status();
    });
    cmd->footer("While a lab runs, bench commands without --sim use it (when the settings configure no\n"
                "site bench). Its state file is $XDG_RUNTIME_DIR/khbench/lab.state (else\n"
                "/tmp/khbench-UID/lab.state). 'lab stop' refuses while a command holds the lab's\n"
                "bench, naming it; --force stops the lab anyway, and that command's tests end as bench\n"
                "errors that say the lab was stopped.\n"
                "\n"
                "Exit status: 0 done, 1 no lab running (stop, status), it could not start, or its bench\n"
                "is held (stop without --force), 4 a --sim scenario that khsim refuses (missing, a\n"
                "folder, a bad line, a line longer than 1 MiB, a file larger than 64 MiB).\n"
                "\n"
                "Example: khbench lab start && khbench slots && khbench lab stop");
});

} // namespace
