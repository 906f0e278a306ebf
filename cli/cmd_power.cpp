// khbench power on|off|cycle|status: switches or reports the bench supply by hand,
// for recovering a bench, through the same generated perl and python scripts as the
// engine's own power control (pgmdq/pgmd_kh_engine_power.cpp): the site's
// power-control host and supply controller, or the simulated lab's stand-ins.
#include "bench_command.h"

#include "cfg/site_settings.h"
#include "pgmd_kh_engine.h"

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

struct POWER_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string action;                    // on, off, cycle or status
    std::string slots = "1.8,1.8,1.8,1.8"; // --slots: supply voltage of slots 0-3 when switching on
};

// "1.8,3.0,1.8,1.2" into four voltage texts; false when it is not four numbers.
bool parse_slots(const std::string& text, std::string (&slots)[4]) {
    std::istringstream in(text);
    std::string item;
    int count = 0;
    while (std::getline(in, item, ',')) {
        if (count == 4 || item.empty() || item.find_first_not_of("0123456789.") != std::string::npos ||
            item.front() == '.' || item.back() == '.') {
            return false;
        }
        slots[count++] = item;
    }
    return count == 4;
}

// "on", "off" or "partly on" from the rail report.
std::string supply_state(PGMD_KH_ENGINE& engine, std::vector<std::string> rails) {
    const DWORD count = static_cast<DWORD>(rails.size());
    if (engine.double_confirm_powercntl_bench(false, rails.data(), count)) {
        return "on";
    }
    return engine.double_confirm_powercntl_bench(true, rails.data(), count) ? "off" : "partly on";
}

int run_power(POWER_ARGUMENTS args) {
    std::string slots[4];
    if (!parse_slots(args.slots, slots)) {
        print_error("--slots must be four voltages, slot 0 to 3, e.g. 1.8,3.0,1.8,1.2");
        return KHBENCH_EXIT_USAGE;
    }
    // The supply belongs to the bench: it is switched under the bench lease. A bench whose
    // JTAG server is down can still be switched by hand (that is when it is needed most).
    BENCH_SESSION session;
    if (const int held = exit_status(hold_bench(args.bench, session)); held != KHBENCH_EXIT_OK) {
        if (held != KHBENCH_EXIT_BENCH || session.busy) {
            return held;
        }
        print_error("switching the supply without the bench lease, since the JTAG server cannot be reached");
    }
    PGMD_KH_ENGINE engine;
    const std::string host = site_setting("power_host");
    if (args.action == "off" || args.action == "cycle") {
        if (!engine.powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8")) {
            print_error("the bench supply could not be switched off through the power-control host '" + host +
                        "' (see above; 'khbench doctor' checks the power control)");
            return KHBENCH_EXIT_FAILED;
        }
        std::printf("bench supply switched off\n");
    }
    if (args.action == "on" || args.action == "cycle") {
        std::vector<std::string> commands;
        if (!engine.powercntl_bench(true, &commands, slots[0], slots[1], slots[2], slots[3])) {
            print_error("the bench supply could not be switched on through the power-control host '" + host +
                        "' (see above; 'khbench doctor' checks the power control)");
            return KHBENCH_EXIT_FAILED;
        }
        std::printf("bench supply switched on: %s\n", commands.empty() ? "" : commands.back().c_str());
    }
    std::vector<std::string> rails;
    if (!engine.read_powercntl_bench(rails)) {
        print_error("the bench supply's rails could not be read through the power-control host '" + host +
                    "' (see above; 'khbench doctor' checks the power control)");
        return KHBENCH_EXIT_FAILED;
    }
    for (const std::string& rail : rails) {
        std::printf("%s\n", rail.c_str());
    }
    std::printf("supply: %s\n", supply_state(engine, rails).c_str());
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_power([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("power", "Switch the bench supply on, off or through a cycle, or show it");
    auto args = std::make_shared<POWER_ARGUMENTS>();
    cmd->add_option("ACTION", args->action, "on, off, cycle (off, then on) or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "cycle", "status"}));
    cmd->add_option("--slots", args->slots, "supply voltages of slots 0-3 when switching on")
        ->capture_default_str()
        ->type_name("VOLTS");
    add_bench_options(cmd, args->bench, BENCH_WAIT);
    cmd->footer(
        std::string("Runs the generated power-control scripts the bench library itself uses: a perl\n"
                    "script logs into the power-control host (power_host, power_user) and runs a\n"
                    "python script there that sends powercntl commands to the supply's controller\n"
                    "(power_supply_address). Every action ends with the supply's rail report.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 done, 1 the power control failed, 4 bad arguments or an unknown bench.\n\n"
        "Example: khbench power cycle --bench lab-3");
    cmd->callback([&exit_code, args] { exit_code = run_power(*args); });
});

} // namespace
