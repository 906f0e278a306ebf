// khbench trace: interprets a recorded JTAG trace (a table of TMS, TCK, TDI and
// TDO samples, a VCD file or a sigrok CSV export) into STATE / SDR / SIR / RUNTEST
// statements on standard output. The input file, the start state and the signal
// names are checked here first, so that a user mistake gets a clear message and
// exit status 4 instead of an internal error.
#include "command.h"

#include "pgmd_tool_manager.h"
#include "svf.h"

#include "fio/fio.h"

#include <cstdio>
#include <memory>

// Checks that `path` names a readable file; on failure prints why and returns false.
// Shared with the raw subcommand.
bool check_trace_input_file(const std::string& path) {
    // Three checks in order, each with its own message: existence, then not a folder, then opening
    // for reading. Any failure returns false after printing.
    if (!FIO_FILE_SYSTEM::exists(path.c_str())) {
        print_error(path + ": no such file");
        return false;
    }
    if (FIO_FILE_SYSTEM::is_directory(path.c_str())) {
        print_error(path + ": is a folder, not a trace file");
        return false;
    }
    // The file is opened only to prove it is readable. The unique_ptr closes it on every return,
    // so nothing stays open.
    std::unique_ptr<FILE, int (*)(FILE*)> file(FIO_FILE_SYSTEM::fopen(path, "rb"), &std::fclose);
    if (!file) {
        print_error(path + ": cannot be opened for reading");
        return false;
    }
    return true;
}

namespace {

// Options of one trace run, filled by CLI11 through the shared pointer made in the registrar.
struct TRACE_ARGUMENTS {
    std::string path;       // trace file
    std::string start;      // start state name ("" = RST)
    std::string options;    // option words
    std::string signals;    // --signals: pin=name list for VCD files and CSV exports
    bool svf = false;       // --svf: write an SVF file instead of the statements
    bool svf_check = false; // --svf-check: the SVF file compares the reads the flows check
    std::string output;     // -o: where the SVF file goes ("" = standard output)
};

// Validates everything the user typed before any interpretation starts. All of those mistakes exit
// 4. Then either the SVF writer or the statement interpreter runs, and a failure from either exits
// 1.
int run_trace(const TRACE_ARGUMENTS& args) {
    if (!check_trace_input_file(args.path)) {
        return KHBENCH_EXIT_USAGE;
    }
    PGMD_TOOL_MANAGER tools;
    // An empty start skips the check, leaving the default to the interpreter.
    if (!args.start.empty() && !tools.check_jtag_state_name(args.start)) {
        print_error("invalid start state '" + args.start + "'");
        return KHBENCH_EXIT_USAGE;
    }
    // Called even when --signals was not given, so the empty list goes through the same check.
    if (!tools.check_jtag_signal_names(args.signals)) {
        print_error("invalid --signals '" + args.signals + "'");
        return KHBENCH_EXIT_USAGE;
    }
    // --svf-check or -o without --svf is refused. When both are given, the message names
    // --svf-check. For example, "--svf-check -o x.svf" without --svf prints "--svf-check goes with
    // --svf".
    if (!args.svf && (args.svf_check || !args.output.empty())) {
        print_error(std::string(args.svf_check ? "--svf-check" : "--output") + " goes with --svf");
        return KHBENCH_EXIT_USAGE;
    }
    if (args.svf) {
        // The option words belong to the statement interpreter only, so they are refused instead
        // of silently ignored.
        if (!args.options.empty()) {
            print_error("--options applies to the statements, not to --svf");
            return KHBENCH_EXIT_USAGE;
        }
        SVF_WRITE_SETTINGS settings;
        settings.trace_path = args.path;
        // An empty -o becomes "-", the writer's name for standard output.
        settings.output_path = args.output.empty() ? "-" : args.output;
        settings.start_state = args.start;
        settings.signals = args.signals;
        settings.check_reads = args.svf_check;
        // Every writer message goes to standard error with the khbench prefix, keeping standard
        // output for the SVF text itself.
        settings.message = [](const std::string& line) { print_error(line); };
        // The writer's yes/no becomes 0 or 1.
        return svf_write(settings) ? KHBENCH_EXIT_OK : KHBENCH_EXIT_FAILED;
    }
    // On success the interpreter has already written the statements, so nothing more is printed.
    if (tools.extract_jtag_info(args.path, args.start, args.options, args.signals)) {
        return KHBENCH_EXIT_OK;
    }
    // Standard output holds the interpretation's own account; standard error says where.
    std::fflush(stdout);
    // An empty last error prints nothing, but the run still exits 1.
    if (const std::string where = tools.get_last_error(); !where.empty()) {
        print_error(where);
    }
    return KHBENCH_EXIT_FAILED;
}

// A static registrar, like the other subcommands. The callback keeps the shared TRACE_ARGUMENTS
// alive.
const COMMAND_REGISTRAR k_trace([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("trace", "Interpret a recorded JTAG trace as SVF-style statements");
    auto args = std::make_shared<TRACE_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "trace file")->required();
    cmd->add_option("--start", args->start, "TAP state at the first sample (default RST, any case)");
    cmd->add_option("--options", args->options,
                    "option words, joined in any way: debug, armcs-dp, ctdo, no_warning");
    cmd->add_option("--signals", args->signals,
                    "VCD or CSV export: the signals of the pins, e.g. tck=TCK0,tms=TMS0 (default: tck, tms, "
                    "tdi, tdo, any case)");
    cmd->add_flag("--svf", args->svf, "write a standard SVF file that replays the trace's scans");
    cmd->add_flag("--svf-check", args->svf_check,
                  "with --svf: compare the reads the bench's flows check (IDCODEs, configuration status)");
    cmd->add_option("-o,--output", args->output, "with --svf: the SVF file (default: standard output)")
        ->type_name("FILE");
    cmd->footer("The trace is a text table, one sample per line. The first non-blank line names the\n"
                "columns: the four words TMS, TCK, TDI and TDO in any order and any case. Every further\n"
                "non-blank line holds four values, each 0 or 1, separated by blanks or tabs:\n"
                "\n"
                "  TMS TCK TDI TDO\n"
                "  1 0 0 0\n"
                "  1 1 0 0\n"
                "\n"
                "At each rising TCK edge the TAP state machine advances with TMS. The output lists\n"
                "STATE (RESET), SIR and SDR scans (hex, first bit shifted in the lowest digit) and\n"
                "RUNTEST IDLE counts. Messages quote non-blank lines counted from 0 (the header),\n"
                "except that a line longer than 1 MiB, which no trace needs, ends the run with\n"
                "'FILE:LINE: line longer than 1048576 bytes' (LINE counted from 1, as editors do).\n"
                "A UTF-8 byte-order mark before the header is ignored.\n"
                "\n"
                "Waveform files are read too, told apart by their first line: a VCD file (first line\n"
                "a '$' keyword; GTKWave, PulseView, simulators, 'khbench --record-jtag') and sigrok's\n"
                "CSV export (first line a ';' comment or comma-separated). The signals named tck, tms,\n"
                "tdi and tdo (any case) are the pins; --signals names others, e.g.\n"
                "--signals tck=JTAG_TCK,tdo=top.dut.tdo (a name with a dot is a VCD scope path). A VCD\n"
                "sample ends at each timestamp that changes a pin (x and z count as 0); every CSV row is\n"
                "a sample. Their messages quote the file's line numbers, counted from 1.\n"
                "\n"
                "Options:\n"
                "  debug       also print one tagged line per TCK edge (input of 'khbench raw')\n"
                "  armcs-dp    annotate scans as ARM JTAG debug-port traffic (4-bit IR, 35-bit DPACC/APACC)\n"
                "  ctdo        when TDO changes at an edge, use the edge sample's TDO, not the previous one\n"
                "  no_warning  do not warn when TDO changes at an edge\n"
                "\n"
                "A malformed trace ends the run: its message goes to standard output with the\n"
                "statements, and 'khbench: FILE:LINE: problem' (LINE counted from 1) to standard\n"
                "error. Control characters of the file are shown escaped ('\\x1b').\n"
                "\n"
                "--svf writes a standard SVF file instead (any SVF player, and 'khbench svf', replays\n"
                "it): every scan as SIR or SDR with its TDI, idle stretches as RUNTEST, resets as STATE\n"
                "RESET; with --svf-check the reads the bench's flows check (IDCODEs, the configuration\n"
                "status, the user-mode CONST string and JTAG atom value) also carry TDO and MASK, the\n"
                "values that change from run to run (counters, the oscillator check) never do. A trace\n"
                "that breaks the format is reported as FILE:LINE on standard error. See docs/svf.md.\n"
                "\n"
                "Exit status: 0 interpreted, 1 the trace is malformed, 4 missing or unreadable file,\n"
                "invalid start state or invalid --signals.\n"
                "\n"
                "Examples: khbench trace capture.txt --start rti --options armcs-dp,no_warning\n"
                "          khbench trace rec/hub.csv --svf -o hub.svf");
    // run_trace reads the parsed arguments through a const reference and stores its status in the
    // caller's int.
    cmd->callback([&exit_code, args] { exit_code = run_trace(*args); });
});

} // namespace
