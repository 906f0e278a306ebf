// The bench options shared by the subcommands that drive the bench (--bench, --sim,
// --hub-cable, --dut-cable, --record-jtag, --record-svf, --svf-check, --wait), each
// command offering those it acts on, and the help text that describes them. What the
// options choose is worked out by the run library's bench session (bench_session.h).
#include "bench_command.h"

#include <string>

// Registers on cmd the options chosen by the bits of set, each bound to its field of options so
// that parsing writes into it (options must outlive the parse). --bench and --sim are added
// whatever set holds. For example, set = BENCH_HUB_CABLE | BENCH_WAIT adds --bench, --sim,
// --hub-cable and --wait, but no recording options.
void add_bench_options(CLI::App* cmd, BENCH_OPTIONS& options, unsigned set) {
    // The full command text, for example "khbench svf" for a subcommand named svf.
    options.command = "khbench " + cmd->get_name();
    cmd->add_option("--bench", options.bench,
                    "the site settings' [bench NAME] to use (default: default_bench)")
        ->type_name("NAME");
    cmd->add_option("--sim", options.scenario, "khsim scenario file for a private simulated lab")
        ->type_name("FILE");
    if (set & BENCH_HUB_CABLE) {
        cmd->add_option("--hub-cable", options.hub_cable,
                        "kestrel hub cable: name or id (default: hub_cable)")
            ->type_name("CABLE");
    }
    if (set & BENCH_DUT_CABLE) {
        cmd->add_option("--dut-cable", options.dut_cable, "DUT chain cable: name or id (default: dut_cable)")
            ->type_name("CABLE");
    }
    if (set & BENCH_RECORD) {
        // The help names the dut.csv and dut.vcd files only when the same set also offers
        // --dut-cable, so the text matches the cables this command can select.
        cmd->add_option("--record-jtag", options.record_dir,
                        (set & BENCH_DUT_CABLE)
                            ? "record the cables' pins into DIR (hub.csv, hub.vcd, dut.csv, dut.vcd)"
                            : "record the hub cable's pins into DIR (hub.csv, hub.vcd)")
            ->type_name("DIR");
        cmd->add_option("--record-svf", options.svf_dir,
                        "write the cables' traffic as SVF files into DIR (hub.svf, dut.svf)")
            ->type_name("DIR");
        // Registered as a flag taking no value, and only together with the two recording options
        // under BENCH_RECORD.
        cmd->add_flag("--svf-check", options.svf_check,
                      "with --record-svf: the SVF files compare the reads the flows check");
    }
    if (set & BENCH_WAIT) {
        // CLI::NonNegativeNumber rejects a negative value during parsing; per the help text, 0
        // means give up at once.
        cmd->add_option(
               "--wait", options.wait_s,
               "seconds to wait while another command holds the bench (default: as long as it takes)")
            ->check(CLI::NonNegativeNumber);
    }
}

// Builds the help from the options cmd actually carries, so it gives the full text only when
// called after add_bench_options. The base paragraph is always present, and each later paragraph
// is appended only when its option exists.
std::string bench_help(const CLI::App* cmd) {
    // get_option_no_throw returns null for an option cmd lacks, so takes tests whether an option
    // is present without throwing.
    const auto takes = [cmd](const char* option) { return cmd->get_option_no_throw(option) != nullptr; };
    std::string help =
        "The bench is the [bench NAME] section of the site settings that --bench names (default:\n"
        "the default_bench setting), which must name its JTAG server (jtag_server). Only when the\n"
        "settings configure no bench at all (no jtag_server, no default_bench, no [bench NAME])\n"
        "does the command use the simulated lab: the one 'khbench lab start' keeps running, else\n"
        "a private one for its run, said on standard error ('khbench: simulated bench ...');\n"
        "--sim FILE always runs a private simulated lab with that khsim scenario file; one that\n"
        "khsim refuses (missing, a folder, a bad line, a line longer than 1 MiB, a file larger\n"
        "than 64 MiB) stops the command with exit status 4 before anything starts.";
    if (takes("--record-jtag")) {
        help +=
            takes("--dut-cable")
                ? "\n--record-jtag DIR has the JTAG server record every TCK cycle of the hub and DUT cables\n"
                  "while the command runs: DIR/hub.csv and DIR/dut.csv (for 'khbench trace'), DIR/hub.vcd\n"
                  "and DIR/dut.vcd (for GTKWave or PulseView)."
                : "\n--record-jtag DIR has the JTAG server record every TCK cycle of the hub cable\n"
                  "while the command runs: DIR/hub.csv (for 'khbench trace') and DIR/hub.vcd (for\n"
                  "GTKWave or PulseView).";
    }
    if (takes("--record-svf")) {
        // The DUT file is listed only for commands with --dut-cable, giving "(DIR/hub.svf,
        // DIR/dut.svf)"; otherwise the text reads "(DIR/hub.svf)".
        help += "\n--record-svf DIR writes the same traffic as SVF files (DIR/hub.svf" +
                std::string(takes("--dut-cable") ? ", DIR/dut.svf" : "") +
                ") that 'khbench svf' or any SVF\n"
                "player replays (with --svf-check they compare the reads the flows check: IDCODEs,\n"
                "the configuration status).";
    }
    if (takes("--wait")) {
        help += "\nThe command holds the whole bench (both cables and its power) from start to end; while\n"
                "another command holds it, it waits ('waiting for the bench, held by USER@HOST (pid N,\n"
                "COMMAND, since HH:MM:SS)') for at most --wait SECONDS (default: as long as it takes;\n"
                "--wait 0 gives up at once) and then exits 6 naming the holder. 'khbench bench status'\n"
                "shows who holds it.";
    }
    // Commands offering none of --record-jtag, --record-svf and --wait get only the base
    // paragraph.
    return help;
}
