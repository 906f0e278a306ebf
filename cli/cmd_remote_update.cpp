// khbench remote-update: one remote-update endurance test on the kestrel chain's
// device. The default variant is the one the test manager runs (NCONFIG pulse
// back to the factory image, JTAG kept open); --variant picks one of the other
// three. The test writes one status line per attempt into its status file in
// the remote-update status folder; the command prints the file at the end.
//
// A private simulated lab started for this command runs khsim's remote-update
// scenario (sim/scenarios/remote_update.khs), whose controller boots the
// remote-update factory image, unless --sim names another scenario.
#include "bench_command.h"

#include "cfg/site_settings.h"
#include "pgmd_kh_engine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

struct VARIANT {
    const char* status_file;       // name in the status folder
    bool (PGMD_KH_ENGINE::*run)(); // the engine's loop
    const char* description;       // for --help
};

const std::map<std::string, VARIANT>& variants() {
    static const std::map<std::string, VARIANT> k_variants = {
        {"nconfig-no-jtag",
         {"status_with_pulse_nconfig_no_jtag.txt",
          &PGMD_KH_ENGINE::remote_update_with_nconfig_no_jtag_reclaim,
          "NCONFIG pulse back to the factory image, JTAG kept open (default)"}},
        {"nconfig",
         {"status_with_pulse_nconfig.txt", &PGMD_KH_ENGINE::remote_update_with_nconfig,
          "NCONFIG pulse back to the factory image, JTAG reclaimed after each reconfiguration"}},
        {"powercycle",
         {"status_with_powercycle.txt", &PGMD_KH_ENGINE::remote_update,
          "power cycle back to the factory image"}},
        {"double",
         {"status_without_powercycle.txt", &PGMD_KH_ENGINE::remote_update_without_powercycle,
          "second remote update back to the factory image"}},
    };
    return k_variants;
}

struct REMOTE_UPDATE_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string variant = "nconfig-no-jtag";
    unsigned attempts = 0;  // 0 = the site setting
    std::string status_dir; // "" = the site setting
};

void print_status_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::printf("no status file was written (%s)\n", path.c_str());
        return;
    }
    std::printf("status file %s:\n", path.c_str());
    std::string line;
    while (std::getline(in, line)) {
        std::printf("%s\n", line.c_str());
    }
}

int run_remote_update(REMOTE_UPDATE_ARGUMENTS args) {
    const auto variant = variants().find(args.variant);
    if (variant == variants().end()) {
        cli_error("unknown variant '" + args.variant + "' (nconfig-no-jtag, nconfig, powercycle or double)");
        return KHBENCH_EXIT_USAGE;
    }
    // A simulated bench is a private lab of the remote-update bench: its controller boots the
    // factory image.
    args.bench.sim_default = khlab::scenario_path("remote_update.khs");
    BENCH_CHOICE choice;
    if (const int selected = select_bench(args.bench, choice); selected != KHBENCH_EXIT_OK) {
        return selected;
    }
    if (args.attempts != 0) {
        site_setting_override("remote_update_attempts", std::to_string(args.attempts));
    }
    if (!args.status_dir.empty()) {
        site_setting_override("remote_update_dir", std::filesystem::absolute(args.status_dir).string());
    } else if (choice.simulated && site_setting_is_default("remote_update_dir")) {
        // The simulated bench writes its status files into the current folder, never into the
        // site's fixed folder on this machine.
        site_setting_override("remote_update_dir", std::filesystem::absolute("remote_update").string());
    }
    const std::string status_dir = site_setting("remote_update_dir");
    std::error_code failed;
    std::filesystem::create_directories(status_dir, failed);
    if (failed) {
        cli_error(status_dir + ": the status folder cannot be created (--status-dir picks another)");
        return KHBENCH_EXIT_USAGE;
    }

    BENCH_SESSION session;
    if (const int held = hold_bench(args.bench, session); held != KHBENCH_EXIT_OK) {
        return held;
    }
    PGMD_KH_ENGINE engine;
    std::string why;
    if (!select_cable(engine, args.bench, false, why)) {
        cli_error(why);
        return KHBENCH_EXIT_FAILED;
    }
    if (const int recording = session.start_recording(args.bench, false); recording != KHBENCH_EXIT_OK) {
        return recording;
    }
    const bool ok = (engine.*(variant->second.run))();
    print_status_file(status_dir + "/" + variant->second.status_file);
    std::printf("remote update (%s): %s\n", args.variant.c_str(),
                ok ? "the last attempt left the test able to go on" : "failed");
    return ok ? KHBENCH_EXIT_OK : KHBENCH_EXIT_FAILED;
}

const COMMAND_REGISTRAR k_remote_update([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("remote-update", "Run a remote-update endurance test");
    auto args = std::make_shared<REMOTE_UPDATE_ARGUMENTS>();
    std::string variant_help = "test variant:";
    for (const auto& [name, variant] : variants()) {
        variant_help += "\n  " + name + ": " + variant.description;
    }
    cmd->add_option("--variant", args->variant, variant_help)->capture_default_str();
    cmd->add_option("--attempts", args->attempts,
                    "attempts at most (default: setting remote_update_attempts)")
        ->check(CLI::Range(1u, 10000000u));
    cmd->add_option("--status-dir", args->status_dir,
                    "status folder (default: setting remote_update_dir; on the simulated bench without that "
                    "setting, ./remote_update)");
    add_bench_options(cmd, args->bench, BENCH_HUB_CABLE | BENCH_RECORD | BENCH_WAIT);
    cmd->footer(
        std::string("Starts from the factory image, updates into the application image, checks which\n"
                    "image came up and returns to the factory image, attempt after attempt, until an\n"
                    "attempt fails or the attempt count is reached. One line per attempt goes to the\n"
                    "variant's status file, which is printed at the end.\n\n") +
        bench_help(cmd) +
        "\nThe private lab's controller boots the remote-update factory image.\n\n"
        "Exit status: 0 the test went through, 1 it failed, 4 bad arguments, 6 the bench is busy or\n"
        "cannot be reached.\n\n"
        "Example: khbench remote-update --variant nconfig --attempts 20 --status-dir ru");
    cmd->callback([&exit_code, args] { exit_code = run_remote_update(*args); });
});

} // namespace
