// SVF_WRITER: turns the TCK edges of a cable's traffic into SVF statements that
// replay the same scans.
//
// It follows the TAP through every edge and writes what SVF can say:
// - the bits shifted between entering Shift-IR / Shift-DR and leaving through Exit1
//   become one SIR / SDR (TDI, and with --svf-check TDO and MASK for the reads the
//   flows check, SVF_FLOW_CHECKS), its end state (ENDIR / ENDDR) the stable state the
//   scan went on to;
// - a shift resumed from Pause goes on as a further scan from DRPAUSE / IRPAUSE,
//   which SVF shifts through Exit2 without a new capture, as the trace did;
// - edges spent in Run-Test/Idle (or a Pause state) become RUNTEST n TCK;
//   Test-Logic-Reset becomes STATE RESET;
// - a move between stable states that is not SVF's shortest path is written as a
//   STATE statement with the whole path.
// The file is therefore played cycle for cycle as recorded, with one exception: a
// scan that follows another without passing a stable state (Update-DR straight to
// Select-DR) is written from Run-Test/Idle, one Run-Test/Idle cycle more. A trace
// that ends inside a scan leaves that scan out, with a comment.
//
// Statements are written as they complete, so memory holds one scan; a poll's read
// whose check depends on what follows is held back until the next DR scan decides.
#pragma once

#include "svf_flow_checks.h"

#include "tpc/tpc_tap.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SVF_WRITER {
public:
    // Writes to `out` (kept open by the caller), starting with the comment lines of
    // `comments` (each without its '!'); the trace starts in `start`.
    SVF_WRITER(FILE* out, TPC_TAP_STATE start, bool check_reads, const std::vector<std::string>& comments);

    // One rising TCK edge.
    void edge(bool tms, bool tdi, bool tdo);
    // Ends the file (what is still open is written or noted); false when a write failed.
    bool finish();

private:
    // Bits of one scan in shift order.
    struct BITS {
        std::vector<uint8_t> bytes; // bit i in byte i/8, bit i%8
        uint64_t count = 0;         // bits
        void clear() {
            bytes.clear();
            count = 0;
        }
        void push(bool bit) {
            if (count % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() = static_cast<uint8_t>(bytes.back() | static_cast<unsigned>(bit) << (count % 8));
            ++count;
        }
    };

    void enter_stable(TPC_TAP_STATE state);
    void enter_shift(TPC_TAP_STATE state);
    // Writes the scan that ended with `end` as its end state.
    void write_scan(TPC_TAP_STATE end);
    // Gives up following `m_visited` exactly: the open scan (if any) ends in
    // Run-Test/Idle, and the moves after the last Update state go on from there.
    void settle_in_idle();
    void write_runtest();
    void write_state(TPC_TAP_STATE state);
    void write_path(const std::vector<TPC_TAP_STATE>& path);
    // Whether `path` is SVF's move from `from` (the shortest one).
    static bool is_standard(TPC_TAP_STATE from, const std::vector<TPC_TAP_STATE>& path);
    void resolve_poll(SVF_FLOW_CHECKS::POLL_FATE fate);
    void put(const std::string& text);
    void put_hex(std::string& text, const std::vector<uint8_t>& bytes, uint64_t count);

    FILE* m_out;                             // where the file goes
    bool m_check_reads;                      // --svf-check
    SVF_FLOW_CHECKS m_checks;                // which reads the flows check
    TPC_TAP_STATE m_state;                   // the traced TAP
    TPC_TAP_STATE m_svf_state;               // where the statements written so far leave the TAP
    bool m_synced;                           // a stable state has been reached (statements started)
    uint64_t m_skipped = 0;                  // edges before the first stable state
    std::vector<TPC_TAP_STATE> m_visited;    // states since m_svf_state (or since the open scan's Exit1)
    bool m_in_shift = false;                 // bits are being shifted
    bool m_scan_open = false;                // a scan was shifted and waits for its end state
    bool m_scan_ir = false;                  // it is an IR scan
    BITS m_tdi;                              // its TDI
    BITS m_tdo;                              // its TDO
    TPC_TAP_STATE m_run_state = TPC_TAP_RTI; // stable state of the edges counted in m_run_count
    uint64_t m_run_count = 0;                // edges that stayed in m_run_state
    bool m_runtest_named = false;            // a RUNTEST named a run state other than IDLE
    TPC_TAP_STATE m_end_ir = TPC_TAP_RTI;    // ENDIR in force in the file
    TPC_TAP_STATE m_end_dr = TPC_TAP_RTI;    // ENDDR in force in the file
    bool m_poll_open = false;                // a poll's read is held back
    std::string m_poll_checked;              // its statement with TDO and MASK
    std::string m_poll_unchecked;            // its statement without
    std::string m_held;                      // what was written after it
    std::string m_buffer;                    // text not yet written out
    bool m_failed = false;                   // a write failed
};
