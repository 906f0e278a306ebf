// khbench svf: plays an SVF file through khjtagserver on the hub or the DUT cable,
// holding the bench lease like every bench command (khsvf, svf/svf.h). The file is
// read through first: a syntax error or a statement the bench cannot play is reported
// as "FILE:LINE: ..." with exit status 4 before the bench is touched; --dry-run stops
// there. A TDO mismatch stops the play with its line and the expected, read and mask
// values (--keep-going reports every one); exit status 1. On a terminal a progress
// line shows how much of the file has been played.
#include "bench_command.h"

#include "svf.h"

#include "fio/fio.h"
#include "tpc/tpc.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// Options of one svf run. CLI11 fills them through the shared pointer made in the registrar, and
// run_svf gets its own copy, so it can change settings freely without touching the parsed values.
struct SVF_ARGUMENTS {
    BENCH_OPTIONS bench;
    std::string path;       // the SVF file
    std::string cable;      // --cable: hub or dut
    // Stays 0 unless --device is given: its CLI11 check accepts only 1 to 1024. So 0 reliably
    // means the file is played on the whole chain.
    uint32_t device = 0;    // --device N (0: the whole chain)
    std::string ir_lengths; // --ir-lengths L,L,...
    bool keep_going = false;
    bool dry_run = false;
};

// The message sink handed to the SVF player. A line that starts with two spaces, such as a value
// line under a mismatch report, is printed as is. Every other line gets the "khbench: " prefix.
// Each line is flushed at once.
void print_message(const std::string& line) {
    // Value lines of a mismatch report are indented under the report's first line.
    if (line.rfind("  ", 0) == 0) {
        std::fprintf(stderr, "%s\n", line.c_str());
    } else {
        std::fprintf(stderr, "khbench: %s\n", line.c_str());
    }
    std::fflush(stderr);
}

// "12.3 MB" / "950 kB".
std::string size_text(uint64_t bytes) {
    // Decimal units, switching at 1,000,000 bytes. For example, 12,345,678 gives "12.3 MB" and
    // 999,999 gives "1000 kB" (999.999 rounded to no decimals). Anything under 500 bytes, such as
    // 400, gives "0 kB".
    char text[32];
    if (bytes >= 1000000) {
        std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(text, sizeof(text), "%.0f kB", static_cast<double>(bytes) / 1e3);
    }
    return text;
}

// Splits the text at commas and appends each length to `lengths`, in the order given. An empty
// item, a non-digit (a sign or a blank included), more than four digits or a zero fails the whole
// list. The four-digit limit keeps std::stoul far from overflow and bounds each length to 1..9999.
// For example, "10,10,10" gives {10, 10, 10}, while "10,,10" and "0" fail. An empty text also
// fails, because the list stays empty.
bool parse_ir_lengths(const std::string& text, std::vector<uint32_t>& lengths) {
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty() || item.size() > 4 || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(item) == 0) {
            return false;
        }
        lengths.push_back(static_cast<uint32_t>(std::stoul(item)));
    }
    return !lengths.empty();
}

// Maps a player result to the command's exit status: 0 played and matched, 1 mismatch, 4 for a bad
// file or a --device that does not fit the chain, 6 for a bench error.
int exit_code(SVF_RESULT result) {
    switch (result) {
    case SVF_RESULT::OK:
        return KHBENCH_EXIT_OK;
    case SVF_RESULT::MISMATCH:
        return KHBENCH_EXIT_FAILED;
    case SVF_RESULT::INVALID_FILE:
    case SVF_RESULT::BAD_DEVICE:
        return KHBENCH_EXIT_USAGE;
    case SVF_RESULT::BENCH_ERROR:
        return KHBENCH_EXIT_BENCH;
    }
    // Reached only by a value outside the enumerators, which is reported as an internal error (3).
    return KHBENCH_EXIT_INTERNAL;
}

// Order of work: check the path, build the play settings, validate the device options, read the
// file through, then take the lease, find the cable, start recording and play. Every failure
// before hold_bench returns without the bench having been touched.
int run_svf(SVF_ARGUMENTS args) {
    // Existence is tested before the folder case so that each gets its own message. Both are usage
    // errors (4), caught before the SVF reader sees the path.
    if (!FIO_FILE_SYSTEM::exists(args.path.c_str())) {
        print_error(args.path + ": no such file");
        return KHBENCH_EXIT_USAGE;
    }
    if (FIO_FILE_SYSTEM::is_directory(args.path.c_str())) {
        print_error(args.path + ": is a folder, not an SVF file");
        return KHBENCH_EXIT_USAGE;
    }
    SVF_PLAY_SETTINGS settings;
    settings.path = args.path;
    settings.device = args.device;
    settings.keep_going = args.keep_going;
    settings.message = print_message;
    // A malformed list is reported with the expected form, not with the failing item.
    if (!args.ir_lengths.empty() && !parse_ir_lengths(args.ir_lengths, settings.ir_lengths)) {
        print_error(
            "--ir-lengths takes the instruction lengths of the chain's devices, from the one nearest TDI, "
            "e.g. 10,10,10");
        return KHBENCH_EXIT_USAGE;
    }
    // Device 0 plays the whole chain, where per-device instruction lengths have no use, so the
    // combination is refused.
    if (!settings.ir_lengths.empty() && args.device == 0) {
        print_error("--ir-lengths goes with --device");
        return KHBENCH_EXIT_USAGE;
    }
    // The CLI check leaves only "hub" (the default) or "dut" here.
    const bool dut = args.cable == "dut";
    SVF_PLAY_REPORT report;
    if (args.dry_run) {
        // With no cable looked up, the text names only the kind of cable. A summary is printed on
        // OK only; every other result just becomes the exit status.
        settings.cable_text = std::string("the ") + (dut ? "DUT" : "hub") + " cable";
        const SVF_RESULT result = svf_check(settings, &report);
        if (result == SVF_RESULT::OK) {
            std::printf("%s: %llu statements, no errors (dry run: nothing played)\n", args.path.c_str(),
                        static_cast<unsigned long long>(report.statements));
        }
        return exit_code(result);
    }
    // The file first, so that a bad file leaves the bench alone.
    {
        // A copy, so turning notes off for the check pass does not reach the settings the play
        // uses.
        SVF_PLAY_SETTINGS quiet = settings;
        quiet.notes = false; // the play prints them
        if (const SVF_RESULT checked = svf_check(quiet); checked != SVF_RESULT::OK) {
            return exit_code(checked);
        }
        // Set only after a check that returned OK.
        settings.file_checked = true;
    }
    // The session lives until run_svf returns, so it spans the hardware lookup, the recording and
    // the whole play. A busy or unreachable bench turns into its own exit status here (6 per the
    // enum).
    BENCH_SESSION session;
    if (const int held = exit_status(hold_bench(args.bench, session)); held != KHBENCH_EXIT_OK) {
        return held;
    }
    // A cable given as up to nine decimal digits is looked up by number; anything else is looked
    // up by name. Nine digits stay below 1,000,000,000, so the cast to uint32_t cannot wrap. For
    // example, "3" is looked up as id 3, while "hub0" or an empty text is looked up by name.
    const std::string cable = chosen_cable(args.bench, dut);
    const bool is_id =
        !cable.empty() && cable.size() <= 9 && cable.find_first_not_of("0123456789") == std::string::npos;
    TPC_HARDWARE hardware{};
    const TPC_ERROR found = is_id
                                ? tpc_find_hardware(static_cast<uint32_t>(std::stoul(cable)), &hardware, 5000)
                                : tpc_find_hardware(cable.c_str(), &hardware, 5000);
    // Exits 1, not 6: the bench was reached, but the cable is not on it. Several matches name the
    // cable and where it came from; every other failure uses the shared not-found text.
    if (found != TPC_OK) {
        print_error(found == TPC_MULTIPLE_HARDWARE ? "more than one cable matches '" + cable + "' (" +
                                                         cable_origin(args.bench, dut) + ")"
                                                   : cable_not_found_text(args.bench, dut));
        return KHBENCH_EXIT_FAILED;
    }
    // Started only once the cable is known, so a failed lookup leaves no recording behind.
    if (const int recording = exit_status(session.start_recording(args.bench));
        recording != KHBENCH_EXIT_OK) {
        return recording;
    }
    // The chain and TCK rate come from the found cable. The cable text now also carries the
    // hardware name, for messages and the summary.
    settings.chain = hardware.chain;
    settings.cable_tck_hz = hardware.max_tck_hz;
    settings.cable_text =
        std::string("the ") + (dut ? "DUT" : "hub") + " cable '" + hardware.hardware_name + "'";
    // The progress line relies on carriage return and the erase-line escape, so it is drawn only
    // when stderr is a terminal. Redirected output gets messages and no progress.
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    bool progress_shown = false;
    if (terminal) {
        // Redraws one line in place, with no newline. The percent uses integer division: 2,500,000
        // of 10,000,000 bytes gives 25% ("2.5 MB of 10.0 MB"), and a total of 0 gives 0% instead
        // of dividing by zero. Both captures are locals of run_svf, which outlive svf_play.
        settings.progress = [&progress_shown, &args](uint64_t done, uint64_t total) {
            const unsigned percent = total == 0 ? 0 : static_cast<unsigned>(done * 100 / total);
            std::fprintf(stderr, "\r\033[Kkhbench: svf %s: %u%% (%s of %s)", args.path.c_str(), percent,
                         size_text(done).c_str(), size_text(total).c_str());
            std::fflush(stderr);
            progress_shown = true;
        };
        // The old sink must be copied out before settings.message is replaced. Otherwise the new
        // lambda would end up calling itself.
        const SVF_MESSAGE_SINK print = settings.message;
        // Erases a drawn progress line before a message, so the message does not run on after the
        // percentage. The next progress call draws a fresh line under it.
        settings.message = [&progress_shown, print](const std::string& line) {
            if (progress_shown) {
                std::fprintf(stderr, "\r\033[K");
                progress_shown = false;
            }
            print(line);
        };
    }
    const SVF_RESULT result = svf_play(settings, &report);
    // Clears a leftover progress line so the summary does not start in the middle of it.
    if (progress_shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
    // The summary is printed only when the play went through to its end or to a mismatch stop;
    // other results print nothing here. Exactly one mismatch reads "mismatch", any other count
    // "mismatches".
    if (result == SVF_RESULT::OK || result == SVF_RESULT::MISMATCH) {
        std::printf("%s: played on %s: %llu statements, %llu TCK cycles, %llu TDO %s\n", args.path.c_str(),
                    settings.cable_text.c_str(), static_cast<unsigned long long>(report.statements),
                    static_cast<unsigned long long>(report.cycles),
                    static_cast<unsigned long long>(report.mismatches),
                    report.mismatches == 1 ? "mismatch" : "mismatches");
    }
    return exit_code(result);
}

// A static registrar: the subcommand is added to the registry before main runs. Options bind to
// fields of a shared SVF_ARGUMENTS, which the callback keeps alive after this lambda returns.
const COMMAND_REGISTRAR k_svf([](CLI::App& app, int& exit_code_out) {
    auto* cmd = app.add_subcommand("svf", "Play an SVF file on the hub or the DUT cable");
    auto args = std::make_shared<SVF_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "SVF file")->required();
    // Set before the option is added, so the value stays "hub" when --cable is absent.
    args->cable = "hub";
    cmd->add_option("--cable", args->cable, "the cable to play on: hub or dut (default: hub)")
        ->check(CLI::IsMember({"hub", "dut"}));
    cmd->add_option(
           "--device", args->device,
           "play a single-device file on device N of the chain (1 = nearest TDI), the others in BYPASS")
        ->check(CLI::Range(1, 1024))
        ->type_name("N");
    cmd->add_option("--ir-lengths", args->ir_lengths,
                    "with --device: each device's instruction length, from the one nearest TDI (default: as "
                    "the JTAG server found them)")
        ->type_name("L,L,...");
    cmd->add_flag("--keep-going", args->keep_going,
                  "report every TDO mismatch instead of stopping at the first");
    cmd->add_flag("--dry-run", args->dry_run, "only check the file; no bench is used");
    add_bench_options(cmd, args->bench);
    cmd->footer(
        std::string(
            "Plays the statements every SVF player supports: SIR, SDR, HIR, HDR, TIR, TDR (TDI, TDO,\n"
            "MASK, SMASK; values left out carry over from the previous scan of that kind of the\n"
            "same length), ENDIR, ENDDR, STATE (with or without a path), RUNTEST (TCK count and\n"
            "minimum time; MAXIMUM accepted), FREQUENCY and TRST (noted: the cable's TCK is set by\n"
            "the JTAG server, and it has no TRST pin). PIO and PIOMAP are refused. docs/svf.md has\n"
            "the details and a worked example.\n"
            "\n"
            "The file is read through before the bench is touched: a syntax error or a statement\n"
            "that cannot be played ends the command with 'FILE:LINE: what' and exit status 4. A\n"
            "TDO that differs from the file's TDO under its MASK stops the play with\n"
            "'FILE:LINE: TDO mismatch' and the expected, read and mask values in hex;\n"
            "--keep-going reports every mismatch. The play starts in Run-Test/Idle and leaves the\n"
            "TAP where the file ends. --device N plays a file written for one device on device N\n"
            "of the chain (HIR, HDR, TIR and TDR made of BYPASS for the others, from the chain's\n"
            "instruction lengths; give them with --ir-lengths when the JTAG server cannot tell).\n"
            "Files of any size play in bounded memory.\n\n") +
        bench_help(cmd) +
        "\n\nExit status: 0 played, every compared TDO matched; 1 a TDO mismatch; 4 no such file,\n"
        "a syntax error, a statement that cannot be played, or --device / --ir-lengths that do not\n"
        "fit the chain; 6 the bench is busy, cannot be reached, or its JTAG server failed.\n\n"
        "Examples: khbench svf idcode.svf --dry-run\n"
        "          khbench svf rec/hub.svf\n"
        "          khbench svf dut_idcode.svf --cable dut --device 2 --ir-lengths 10,10,10");
    // run_svf gets a copy of the parsed arguments. Its result goes into the int that the
    // registry's caller passed in.
    cmd->callback([&exit_code_out, args] { exit_code_out = run_svf(*args); });
});

} // namespace
