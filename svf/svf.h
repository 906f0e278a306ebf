// khsvf: Serial Vector Format (SVF) on the bench. Three jobs, one entry point each:
//
// - svf_check: reads an SVF file through and reports its first error as
//   "FILE:LINE: what" without touching a cable (khbench svf --dry-run);
// - svf_play: checks the file the same way, then plays it on one cable of the JTAG
//   server (khbench svf), comparing TDO where the file asks for it;
// - svf_write: turns a recorded trace (a trace table, a VCD file or a sigrok CSV
//   export) into an SVF file that replays the same scans (khbench trace --svf,
//   khbench --record-svf).
//
// The subset played is the one every SVF player in use supports: SIR, SDR, HIR, HDR,
// TIR and TDR with TDI, TDO, MASK and SMASK (values left out carry over from the
// previous scan of that kind of the same length), ENDIR, ENDDR, STATE (with or
// without a path), RUNTEST (clock count and minimum time; MAXIMUM accepted),
// FREQUENCY and TRST (noted: the bench's cables have neither a TCK setting of the
// client's nor a TRST pin); PIO and PIOMAP are refused with their line. Files are
// read as a stream of statements: one scan is held whole (SVF writes a value's most
// significant digit first), so memory stays bounded by the longest scan, at most
// k_svf_max_scan_bits, whatever the size of the file.
//
// Nothing here throws across the interface; every problem is a result and a message.
#pragma once

#include "tpc/tpc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Longest scan (header, scan and trailer together): what the JTAG server takes in one scan.
constexpr uint64_t k_svf_max_scan_bits = uint64_t(1) << 28;

// One line of a report (an error, a TDO mismatch with its values, a note), without
// the line end; the caller prints it with its own prefix.
using SVF_MESSAGE_SINK = std::function<void(const std::string& line)>;

enum class SVF_RESULT {
    OK,           // checked (and played): every compared TDO matched
    MISMATCH,     // played; at least one TDO differed from the file's expectation
    INVALID_FILE, // the file is missing, unreadable, or breaks the format or the subset (nothing was played)
    BENCH_ERROR,  // the cable or the JTAG server failed (the play stopped there)
    BAD_DEVICE,   // --device or --ir-lengths do not fit the chain on the cable (nothing was played)
};

struct SVF_PLAY_SETTINGS {
    std::string path;          // the SVF file
    TPC_CHAIN chain = 0;       // the cable to play on (svf_play only)
    std::string cable_text;    // "the hub cable 'KH-Hub'": how notes name the cable
    uint32_t cable_tck_hz = 0; // the cable's TCK as the server reports it (0: not known)
    uint32_t device = 0;       // --device: 1-based position in the chain (1 nearest TDI); 0: the whole chain
    std::vector<uint32_t> ir_lengths; // --ir-lengths: instruction length of each device (empty: the server's)
    bool keep_going = false;          // report every TDO mismatch instead of stopping at the first
    bool notes = true;                // report what the cable cannot carry out (FREQUENCY, TRST)
    bool file_checked = false;        // svf_play: svf_check has passed the file (its check pass is left out)
    SVF_MESSAGE_SINK message;         // errors, mismatches and notes (null: dropped)
    std::function<void(uint64_t done, uint64_t total)> progress; // bytes of the file played (null: none)
};

// What a check or a play did.
struct SVF_PLAY_REPORT {
    uint64_t statements = 0; // statements carried out (checked)
    uint64_t cycles = 0;     // TCK cycles clocked
    uint64_t mismatches = 0; // TDO mismatches reported
};

// Reads the whole file as svf_play would, without a cable. OK or INVALID_FILE.
SVF_RESULT svf_check(const SVF_PLAY_SETTINGS& settings, SVF_PLAY_REPORT* report = nullptr);

// svf_check (unless file_checked), then the play on settings.chain: the chain is locked and opened for the
// play and released at the end on every path. With `device` the file must be for one
// device: its header and trailer scans are made of BYPASS for the other devices, from
// the chain's instruction lengths (the server's, or ir_lengths).
SVF_RESULT svf_play(const SVF_PLAY_SETTINGS& settings, SVF_PLAY_REPORT* report = nullptr);

struct SVF_WRITE_SETTINGS {
    std::string trace_path;   // trace table, VCD file or sigrok CSV export
    std::string output_path;  // the SVF file to write ("-": standard output)
    std::string start_state;  // TAP state at the first sample, trace tools' name ("" = RST)
    std::string signals;      // "tck=NAME,..." for VCD files and CSV exports ("" = tck, tms, tdi, tdo)
    bool check_reads = false; // --svf-check: the reads the bench's flows check become TDO with MASK
    std::string title;        // what the trace is, for the file's opening comment ("" = the trace's name)
    SVF_MESSAGE_SINK message; // why the writing failed (null: dropped)
};

// Writes the SVF file; false after a message when the trace cannot be read or the
// file cannot be written (a file being written is removed again).
bool svf_write(const SVF_WRITE_SETTINGS& settings);
