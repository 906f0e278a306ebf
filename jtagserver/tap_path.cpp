// TAP state machine and shortest paths, found by a breadth-first search over the
// sixteen states once and kept in a table.
#include "tap_path.h"

#include <array>

namespace khjtag {

namespace {

// Successor for TMS 0 and TMS 1 of each state.
constexpr TAP_STATE k_next[TAP_STATE_COUNT][2] = {
    {TAP_RTI, TAP_RST},  {TAP_RTI, TAP_DR},   {TAP_CDR, TAP_IR},   {TAP_SDR, TAP_E1DR},
    {TAP_SDR, TAP_E1DR}, {TAP_PDR, TAP_UDR},  {TAP_PDR, TAP_E2DR}, {TAP_SDR, TAP_UDR},
    {TAP_RTI, TAP_DR},   {TAP_CIR, TAP_RST},  {TAP_SIR, TAP_E1IR}, {TAP_SIR, TAP_E1IR},
    {TAP_PIR, TAP_UIR},  {TAP_PIR, TAP_E2IR}, {TAP_SIR, TAP_UIR},  {TAP_RTI, TAP_DR},
};

// Short names of the states, as the trace tools spell them.
constexpr const char* k_names[TAP_STATE_COUNT] = {"RST", "RTI", "DR",  "CDR", "SDR",  "E1DR", "PDR",  "E2DR",
                                                  "UDR", "IR",  "CIR", "SIR", "E1IR", "PIR",  "E2IR", "UIR"};

using PATH_TABLE = std::array<std::array<TAP_PATH, TAP_STATE_COUNT>, TAP_STATE_COUNT>;

PATH_TABLE build_paths() {
    PATH_TABLE table{};
    for (int from = 0; from < TAP_STATE_COUNT; ++from) {
        std::array<bool, TAP_STATE_COUNT> seen{};
        std::array<TAP_STATE, TAP_STATE_COUNT> queue{};
        int head = 0;
        int tail = 0;
        queue[tail++] = static_cast<TAP_STATE>(from);
        seen[from] = true;
        while (head < tail) {
            const TAP_STATE state = queue[head++];
            for (int tms = 0; tms < 2; ++tms) {
                const TAP_STATE next = k_next[state][tms];
                if (!seen[next]) {
                    seen[next] = true;
                    const TAP_PATH& before = table[from][state];
                    table[from][next] = TAP_PATH{static_cast<uint8_t>(before.tms | tms << before.cycles),
                                                 static_cast<uint8_t>(before.cycles + 1)};
                    queue[tail++] = next;
                }
            }
        }
        table[from][TAP_RST] = TAP_PATH{0x1F, 5};
    }
    return table;
}

} // namespace

TAP_STATE tap_next_state(TAP_STATE state, bool tms) {
    return k_next[state][tms ? 1 : 0];
}

TAP_PATH tap_path(TAP_STATE from, TAP_STATE to) {
    static const PATH_TABLE table = build_paths();
    return table[from][to];
}

const char* tap_state_name(TAP_STATE state) {
    return state < TAP_STATE_COUNT ? k_names[state] : "?";
}

} // namespace khjtag
