// IEEE 1149.1 TAP controller states, their TMS transitions (one cycle, or a whole stream),
// and the shortest TMS
// path between two states (five TMS-high cycles into Test-Logic-Reset): the one
// home of TAP paths for the JTAG server (which follows every cable's TAP through
// the streams it sends) and its clients (the SVF player builds its streams with it).
#pragma once

#include <cstdint>

enum TPC_TAP_STATE : uint8_t {
    TPC_TAP_RST,  // Test-Logic-Reset
    TPC_TAP_RTI,  // Run-Test/Idle
    TPC_TAP_DR,   // Select-DR-Scan
    TPC_TAP_CDR,  // Capture-DR
    TPC_TAP_SDR,  // Shift-DR
    TPC_TAP_E1DR, // Exit1-DR
    TPC_TAP_PDR,  // Pause-DR
    TPC_TAP_E2DR, // Exit2-DR
    TPC_TAP_UDR,  // Update-DR
    TPC_TAP_IR,   // Select-IR-Scan
    TPC_TAP_CIR,  // Capture-IR
    TPC_TAP_SIR,  // Shift-IR
    TPC_TAP_E1IR, // Exit1-IR
    TPC_TAP_PIR,  // Pause-IR
    TPC_TAP_E2IR, // Exit2-IR
    TPC_TAP_UIR,  // Update-IR
    TPC_TAP_STATE_COUNT
};

TPC_TAP_STATE tpc_tap_next_state(TPC_TAP_STATE state, bool tms);
// The state after `count` cycles of the TMS bits `tms` (bit i in byte i/8 at bit i%8) from
// `state`, as tpc_tap_next_state cycle by cycle would find it: a byte at a time through a
// table, and a run of zero bytes in a state that TMS low keeps (Run-Test/Idle, Shift-DR,
// Pause-DR, ...) passed over at once, so that following a long scan costs little beside
// sending it.
TPC_TAP_STATE tpc_tap_walk(TPC_TAP_STATE state, const uint8_t* tms, uint64_t count);
// "RST", "RTI", "DR", ... "UIR": the short names the trace tools use.
const char* tpc_tap_state_name(TPC_TAP_STATE state);

struct TPC_TAP_PATH {
    uint8_t tms;    // TMS bits, first cycle in bit 0
    uint8_t cycles; // number of cycles (at most 7)
};

// Shortest path from `from` to `to`; 0 cycles when they are equal, except that
// Test-Logic-Reset is always reached with five TMS-high cycles.
TPC_TAP_PATH tpc_tap_path(TPC_TAP_STATE from, TPC_TAP_STATE to);
