// TAP state machine and shortest paths, found by a breadth-first search over the
// sixteen states once and kept in a table; the walk of a whole stream goes a byte of TMS
// at a time through a second table, made once from the first.
#include "tpc_tap.h"

#include <array>
#include <cstring>

namespace {

// Successor for TMS 0 and TMS 1 of each state.
constexpr TPC_TAP_STATE k_next[TPC_TAP_STATE_COUNT][2] = {
    {TPC_TAP_RTI, TPC_TAP_RST},  {TPC_TAP_RTI, TPC_TAP_DR},   {TPC_TAP_CDR, TPC_TAP_IR},
    {TPC_TAP_SDR, TPC_TAP_E1DR}, {TPC_TAP_SDR, TPC_TAP_E1DR}, {TPC_TAP_PDR, TPC_TAP_UDR},
    {TPC_TAP_PDR, TPC_TAP_E2DR}, {TPC_TAP_SDR, TPC_TAP_UDR},  {TPC_TAP_RTI, TPC_TAP_DR},
    {TPC_TAP_CIR, TPC_TAP_RST},  {TPC_TAP_SIR, TPC_TAP_E1IR}, {TPC_TAP_SIR, TPC_TAP_E1IR},
    {TPC_TAP_PIR, TPC_TAP_UIR},  {TPC_TAP_PIR, TPC_TAP_E2IR}, {TPC_TAP_SIR, TPC_TAP_UIR},
    {TPC_TAP_RTI, TPC_TAP_DR},
};

// Short names of the states, as the trace tools spell them.
constexpr const char* k_names[TPC_TAP_STATE_COUNT] = {"RST",  "RTI",  "DR",   "CDR", "SDR", "E1DR",
                                                      "PDR",  "E2DR", "UDR",  "IR",  "CIR", "SIR",
                                                      "E1IR", "PIR",  "E2IR", "UIR"};

using PATH_TABLE = std::array<std::array<TPC_TAP_PATH, TPC_TAP_STATE_COUNT>, TPC_TAP_STATE_COUNT>;

PATH_TABLE build_paths() {
    PATH_TABLE table{};
    for (int from = 0; from < TPC_TAP_STATE_COUNT; ++from) {
        std::array<bool, TPC_TAP_STATE_COUNT> seen{};
        std::array<TPC_TAP_STATE, TPC_TAP_STATE_COUNT> queue{};
        int head = 0;
        int tail = 0;
        queue[tail++] = static_cast<TPC_TAP_STATE>(from);
        seen[from] = true;
        while (head < tail) {
            const TPC_TAP_STATE state = queue[head++];
            for (int tms = 0; tms < 2; ++tms) {
                const TPC_TAP_STATE next = k_next[state][tms];
                if (!seen[next]) {
                    seen[next] = true;
                    const TPC_TAP_PATH& before = table[from][state];
                    table[from][next] = TPC_TAP_PATH{static_cast<uint8_t>(before.tms | tms << before.cycles),
                                                     static_cast<uint8_t>(before.cycles + 1)};
                    queue[tail++] = next;
                }
            }
        }
        table[from][TPC_TAP_RST] = TPC_TAP_PATH{0x1F, 5};
    }
    return table;
}

// The state after eight cycles of each TMS byte (first cycle in bit 0), from each state.
using BYTE_TABLE = std::array<std::array<TPC_TAP_STATE, 256>, TPC_TAP_STATE_COUNT>;

BYTE_TABLE build_byte_steps() {
    BYTE_TABLE table{};
    for (int from = 0; from < TPC_TAP_STATE_COUNT; ++from) {
        for (int byte = 0; byte < 256; ++byte) {
            TPC_TAP_STATE state = static_cast<TPC_TAP_STATE>(from);
            for (int bit = 0; bit < 8; ++bit) {
                state = k_next[state][(byte >> bit) & 1];
            }
            table[from][byte] = state;
        }
    }
    return table;
}

// The first byte of [at, end) that is not zero, or end.
const uint8_t* skip_zero_bytes(const uint8_t* at, const uint8_t* end) {
    for (uint64_t word = 0; end - at >= 8; at += 8) {
        std::memcpy(&word, at, 8);
        if (word != 0) {
            break;
        }
    }
    while (at < end && *at == 0) {
        ++at;
    }
    return at;
}

} // namespace

TPC_TAP_STATE tpc_tap_next_state(TPC_TAP_STATE state, bool tms) {
    return k_next[state][tms ? 1 : 0];
}

TPC_TAP_STATE tpc_tap_walk(TPC_TAP_STATE state, const uint8_t* tms, uint64_t count) {
    static const BYTE_TABLE steps = build_byte_steps();
    const uint8_t* at = tms;
    const uint8_t* const end = tms + count / 8;
    while (at < end) {
        if (*at == 0 && k_next[state][0] == state) {
            at = skip_zero_bytes(at, end); // TMS low keeps this state
            continue;
        }
        state = steps[state][*at++];
    }
    for (unsigned bit = 0; bit < count % 8; ++bit) {
        state = k_next[state][(*end >> bit) & 1];
    }
    return state;
}

TPC_TAP_PATH tpc_tap_path(TPC_TAP_STATE from, TPC_TAP_STATE to) {
    static const PATH_TABLE table = build_paths();
    return table[from][to];
}

const char* tpc_tap_state_name(TPC_TAP_STATE state) {
    return state < TPC_TAP_STATE_COUNT ? k_names[state] : "?";
}
