// khbench raw: rebuilds the raw per-cycle TMS and TDI vectors from the tagged
// debug lines that 'khbench trace --options debug' prints, lists them in hex and
// optionally writes them as binary files.
#include "command.h"

#include "pgmd_common.h"
#include "pgmd_tool_manager.h"

#include <cstdio>
#include <memory>

// Defined with the trace subcommand: checks that the input file can be read.
bool check_trace_input_file(const std::string& path);

namespace {

// Filled by the options in the registrar and read by run_raw.
struct RAW_ARGUMENTS {
    std::string path;   // tagged debug file
    std::string start;  // TAP state the traced capture started in ("" = RST)
    std::string prefix; // output prefix for PREFIX.tms and PREFIX.tdi ("" = none)
};

// Two upper-case hex digits per byte, byte 0 first.
std::string bytes_as_hex(const BYTE* bytes, size_t count) {
    // A lookup table indexed by a nibble value. For example, byte 0xA5 gives 'A' from its high
    // nibble and then '5' from its low nibble.
    static const char k_digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 0xF];
    }
    return text;
}

bool write_binary(const std::string& path, const BYTE* bytes, size_t count) {
    // The fclose deleter closes the file on the early return when the write fails.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file || std::fwrite(bytes, 1, count, file.get()) != count) {
        return false;
    }
    // release() hands the file out of the unique_ptr so that fclose is called once, here, and its
    // result counts: a failed final flush makes the write fail.
    return std::fclose(file.release()) == 0;
}

int run_raw(const RAW_ARGUMENTS& args) {
    // A missing or unreadable file is a usage error (exit 4), reported before any parsing.
    if (!check_trace_input_file(args.path)) {
        return KHBENCH_EXIT_USAGE;
    }
    PGMD_TOOL_MANAGER tools;
    // An empty start skips the check and is passed on as is, which the extractor takes as
    // Test-Logic-Reset.
    if (!args.start.empty() && !tools.check_jtag_state_name(args.start)) {
        print_error("invalid start state '" + args.start + "'");
        return KHBENCH_EXIT_USAGE;
    }
    BYTE* tms = nullptr;
    BYTE* tdi = nullptr;
    // Returns the number of TCK cycles and hands out two arrays through tms and tdi.
    const unsigned long cycles = tools.extract_raw_jtag(args.path, args.start, &tms, &tdi);
    // The arrays are owned from here on and freed with delete[] on every return path, including
    // the failure below.
    const std::unique_ptr<BYTE[]> tms_owner(tms);
    const std::unique_ptr<BYTE[]> tdi_owner(tdi);
    if (cycles == 0) {
        // The extractor's message goes to standard output, so it is flushed before the error is
        // written to standard error, keeping the two in order.
        std::fflush(stdout);
        if (const std::string where = tools.get_last_error(); !where.empty()) {
            print_error(where);
        }
        return KHBENCH_EXIT_FAILED;
    }
    // Bits are rounded up to whole bytes. For example, 13 cycles give 2 bytes, and the top 3 bits
    // of byte 1 carry no cycle.
    const size_t bytes = (cycles + 7) / 8;
    const std::string out = "cycles: " + std::to_string(cycles) + "\ntms: " + bytes_as_hex(tms, bytes) +
                            "\ntdi: " + bytes_as_hex(tdi, bytes) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (!args.prefix.empty()) {
        // The .tms file is written before the .tdi file. A failure stops at once, so the .tdi file
        // is not written after a .tms failure, and a .tms file that was already written stays.
        for (const auto& [suffix, data] : {std::pair{".tms", tms}, std::pair{".tdi", tdi}}) {
            if (!write_binary(args.prefix + suffix, data, bytes)) {
                print_error(args.prefix + suffix + ": cannot be written");
                return KHBENCH_EXIT_FAILED;
            }
        }
    }
    return KHBENCH_EXIT_OK;
}

const COMMAND_REGISTRAR k_raw([](CLI::App& app, int& exit_code) {
    auto* cmd = app.add_subcommand("raw", "Rebuild raw TMS/TDI vectors from tagged trace debug lines");
    auto args = std::make_shared<RAW_ARGUMENTS>();
    cmd->add_option("FILE", args->path, "output of 'khbench trace --options debug'")->required();
    cmd->add_option("--start", args->start,
                    "TAP state the traced capture started in, as given to 'trace --start' (default RST)");
    cmd->add_option("-o,--output", args->prefix, "also write PREFIX.tms and PREFIX.tdi as binary");
    cmd->footer(
        "Reads the lines that start with \" *** PGMD JTAG DEBUG *** \" followed by a state name, the\n"
        "TDI bit and the TDO bit (one line per TCK edge) and ignores every other line. Prints\n"
        "\n"
        "  cycles: N\n"
        "  tms: HEX\n"
        "  tdi: HEX\n"
        "\n"
        "with two hex digits per byte, byte 0 first; bit i of the sequence is bit i%8 of byte i/8.\n"
        "The walk starts in Test-Logic-Reset, or in the state given with --start for a capture\n"
        "that began elsewhere (give the same state as to 'trace --start'); the first tagged state\n"
        "must follow it in one TCK cycle. A line longer than 1 MiB ends the run with\n"
        "'FILE:LINE: line longer than 1048576 bytes' (LINE counted from 1).\n"
        "\n"
        "Exit status: 0 vectors rebuilt, 1 nothing rebuilt (message on standard output, and\n"
        "'khbench: FILE:LINE: problem' on standard error) or an\n"
        "output file could not be written, 4 missing or unreadable input file, or invalid start\n"
        "state.\n"
        "\n"
        "Example: khbench trace capture.txt --start sdr --options debug > tagged.txt &&\n"
        "         khbench raw tagged.txt --start sdr -o cap");
    // Runs only after parsing, with the exit code captured by reference as in the other
    // subcommands.
    cmd->callback([&exit_code, args] { exit_code = run_raw(*args); });
});

} // namespace
