// SVF_MACHINE: what the statements of an SVF file mean, statement by statement, and
// the TMS/TDI stream that carries them out.
//
// The machine keeps what SVF keeps between statements: the TAP state, the end states
// of IR and DR scans, the run and end states of RUNTEST, and for each kind of scan
// (SIR, SDR, HIR, HDR, TIR, TDR) its length and the TDI, MASK and SMASK that carry
// over to the next scan of that kind of the same length. A scan of a new length
// starts with MASK and SMASK all ones and needs its TDI; TDO is compared only in the
// statement that gives it (or, for a header or trailer, in every scan while the HxR /
// TxR statement that gave it holds).
//
// An SIR or SDR is shifted as header, scan, trailer (the header first: it reaches the
// devices nearest TDO), from the current state by the shortest path to Shift-IR /
// Shift-DR, the last bit leaving through Exit1, then by the shortest path to ENDIR /
// ENDDR (five TMS-high cycles to Test-Logic-Reset; tpc_tap_path). The cycles gather
// in a stream of at most k_stream_bits that goes to the target when it is full, when a
// scan compares TDO (so that a mismatch stops the play at its own statement), before
// a RUNTEST waits, and at the end. A scan longer than the stream goes out in pieces:
// the TAP stays in Shift between them.
//
// Without a target the machine only checks: it follows the states and the lengths
// and refuses what cannot be played, so the check pass finds every error that the
// play would, in constant memory.
#pragma once

#include "svf.h"
#include "svf_reader.h"

#include <cstdint>
#include <string>
#include <vector>

// Where the cycles go.
class SVF_TARGET {
public:
    virtual ~SVF_TARGET() = default;
    // Clocks `cycles` cycles (TMS and TDI bit i in cycle i); `tdo`, when not null,
    // receives TDO of every cycle. False when the cable or the server failed.
    virtual bool clock(const uint8_t* tms, const uint8_t* tdi, uint64_t cycles, uint8_t* tdo) = 0;
    // Waits `seconds` once the cycles clocked so far have gone out.
    virtual void wait(double seconds) = 0;
    // Why the last clock() failed.
    virtual std::string error() const = 0;
};

// Header and trailer lengths of a single-device file played on one device of a chain
// (--device): the instruction registers of the other devices get BYPASS (all ones),
// their one-bit bypass registers a 0.
struct SVF_DEVICE_PADDING {
    uint64_t header_ir = 0;  // HIR: instruction bits of the devices nearer TDO
    uint64_t header_dr = 0;  // HDR: one bypass bit per device nearer TDO
    uint64_t trailer_ir = 0; // TIR: instruction bits of the devices nearer TDI
    uint64_t trailer_dr = 0; // TDR: one bypass bit per device nearer TDI
};

class SVF_MACHINE {
public:
    // `target` null: check only. `reader` names the file and lines in messages.
    SVF_MACHINE(SVF_TARGET* target, const SVF_READER& reader, const SVF_PLAY_SETTINGS& settings);

    // Plays on one device of a chain: the file may set no header or trailer of its own.
    // In a check pass the lengths do not matter yet (all 0).
    void set_device_padding(const SVF_DEVICE_PADDING& padding);
    // Prints the notes about statements the cable cannot carry out (FREQUENCY, TRST).
    void set_notes(bool notes) { m_notes = notes; }

    // Carries out one statement (its values may be taken over). False when the play
    // must stop: result() says why, the message has been sent.
    bool execute(SVF_STATEMENT& statement);
    // Sends what is left of the stream; false as execute.
    bool finish();

    // OK, MISMATCH (some TDO differed; with keep_going the play went on),
    // INVALID_FILE or BENCH_ERROR.
    SVF_RESULT result() const { return m_result; }
    // TDO mismatches reported so far.
    uint64_t mismatches() const { return m_mismatches; }
    // TCK cycles clocked so far.
    uint64_t cycles() const { return m_cycles; }

private:
    enum KIND { K_SIR, K_SDR, K_HIR, K_HDR, K_TIR, K_TDR, K_COUNT };

    // What carries over between scans of one kind.
    struct SCAN_DEFAULTS {
        uint64_t length = 0;        // bits of the last scan of this kind
        bool tdi_known = false;     // a TDI of that length was given
        std::vector<uint8_t> tdi;   // its TDI
        std::vector<uint8_t> mask;  // MASK (all ones for a new length)
        std::vector<uint8_t> smask; // SMASK (all ones for a new length)
        std::vector<uint8_t> tdo;   // header and trailer: TDO to compare in every scan
        bool compare = false;       // header and trailer: TDO was given
        uint64_t line = 0;          // where they were set
    };

    // A run of cycles to copy TDO from once the stream has been clocked.
    struct CAPTURE {
        uint64_t stream_offset;   // first cycle in the stream
        std::vector<uint8_t>* to; // where the bits go
        uint64_t to_offset;       // from this bit on
        uint64_t count;           // cycles
    };

    bool dispatch(SVF_STATEMENT& statement);
    bool scan_statement(SVF_STATEMENT& statement, KIND kind);
    bool shift_scan(SVF_STATEMENT& statement, KIND kind);
    bool state_statement(const SVF_STATEMENT& statement);
    bool runtest_statement(const SVF_STATEMENT& statement);
    void note(const SVF_STATEMENT& statement, const std::string& what);
    bool fail(SVF_RESULT result, uint64_t line, const std::string& what);

    // Stream building (nothing happens without a target).
    void move_to(TPC_TAP_STATE state);
    void append_tms(bool tms);
    // `count` cycles of constant TMS with TDI 0, in pieces.
    bool append_constant(uint64_t count, bool tms);
    // A shift of `count` bits of `tdi` (null: zeros) from bit `offset`; the last cycle
    // has TMS high when `last`. TDO of the shift goes to `capture` (may be null).
    bool append_shift(const uint8_t* tdi, uint64_t count, bool last, std::vector<uint8_t>* capture);
    // Makes room for `cycles` cycles in the stream (at most k_stream_bits).
    void grow_stream(uint64_t cycles);
    // Clocks the stream and copies the captured TDO.
    bool flush();

    SVF_TARGET* m_target;                    // null: check only
    const SVF_READER& m_reader;              // for "FILE:LINE: "
    const SVF_PLAY_SETTINGS& m_settings;     // cable, options, message sink
    bool m_device_mode = false;              // --device: the machine owns header and trailer
    bool m_notes = false;                    // print notes
    bool m_trst_noted = false;               // TRST ON was noted once
    double m_frequency_noted = -1;           // last FREQUENCY noted
    TPC_TAP_STATE m_state = TPC_TAP_RTI;     // TAP state (a play starts in Run-Test/Idle)
    TPC_TAP_STATE m_end_ir = TPC_TAP_RTI;    // ENDIR
    TPC_TAP_STATE m_end_dr = TPC_TAP_RTI;    // ENDDR
    TPC_TAP_STATE m_run_state = TPC_TAP_RTI; // RUNTEST run state
    TPC_TAP_STATE m_run_end = TPC_TAP_RTI;   // RUNTEST end state
    SCAN_DEFAULTS m_defaults[K_COUNT];       // per kind of scan
    std::vector<uint8_t> m_read[3];          // TDO read in the header, scan and trailer of a compared scan
    std::vector<uint8_t> m_tms;              // stream TMS
    std::vector<uint8_t> m_tdi;              // stream TDI
    std::vector<uint8_t> m_tdo;              // stream TDO, when something is captured
    uint64_t m_length = 0;                   // cycles in the stream
    std::vector<CAPTURE> m_captures;         // TDO wanted from the stream
    uint64_t m_line = 0;                     // line of the statement being carried out
    SVF_RESULT m_result = SVF_RESULT::OK;    // outcome so far
    uint64_t m_mismatches = 0;               // TDO mismatches reported
    uint64_t m_cycles = 0;                   // cycles clocked
};
