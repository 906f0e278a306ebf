// IEEE 1149.1 TAP controller states, their TMS transitions, and the shortest TMS
// path between two states (five TMS-high cycles into Test-Logic-Reset).
#pragma once

#include <cstdint>

namespace khjtag {

enum TAP_STATE : uint8_t {
    TAP_RST,
    TAP_RTI,
    TAP_DR,
    TAP_CDR,
    TAP_SDR,
    TAP_E1DR,
    TAP_PDR,
    TAP_E2DR,
    TAP_UDR,
    TAP_IR,
    TAP_CIR,
    TAP_SIR,
    TAP_E1IR,
    TAP_PIR,
    TAP_E2IR,
    TAP_UIR,
    TAP_STATE_COUNT
};

TAP_STATE tap_next_state(TAP_STATE state, bool tms);
// "RST", "RTI", "DR", ... "UIR": the short names the trace tools use.
const char* tap_state_name(TAP_STATE state);

struct TAP_PATH {
    uint8_t tms;    // TMS bits, first cycle in bit 0
    uint8_t cycles; // number of cycles (at most 7)
};

// Shortest path from `from` to `to`; 0 cycles when they are equal, except that
// Test-Logic-Reset is always reached with five TMS-high cycles.
TAP_PATH tap_path(TAP_STATE from, TAP_STATE to);

} // namespace khjtag
