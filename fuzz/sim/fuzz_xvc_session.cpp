// Fuzz target of khsim's XVC parser: any bytes as what a cable client sends to the
// hub or the DUT cable of the default bench. The first byte picks the cable, the
// vector budget and the sizes of the pieces in which the rest arrives. A session must
// answer the same bytes and end at the same point whether its input comes whole or in
// pieces (a command cut anywhere waits for the rest), and never crash, hang, leak or
// trip a sanitizer.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_xvc_session -max_total_time=60 fuzz/sim/corpus_xvc_session
#include "bench.h"
#include "protocols.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct OUTCOME {
    std::string reply; // bytes answered
    bool ended;        // the session asked to close the connection
};

// Feeds `input` to a session on a freshly loaded bench in pieces of the sizes that
// `pieces` cycles through (0: everything at once).
OUTCOME serve(const uint8_t* input, size_t size, bool dut_cable, uint32_t budget, const uint8_t* pieces,
              size_t piece_count) {
    khsim::bench bench;
    std::string error;
    if (!bench.load_scenario(khsim::k_default_scenario, "default", error)) {
        std::abort();
    }
    khsim::xvc_session session(dut_cable ? bench.dut_cable() : bench.hub_cable(), budget);
    OUTCOME outcome{"", false};
    for (size_t at = 0, k = 0; at < size && !outcome.ended; ++k) {
        const size_t piece = piece_count == 0 ? size : 1 + pieces[k % piece_count] % 16;
        const size_t take = std::min(piece, size - at);
        outcome.ended = !session.feed(input + at, take, outcome.reply);
        at += take;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) {
        return 0;
    }
    const bool dut_cable = (data[0] & 1) != 0;
    const uint32_t budget = (data[0] & 2) != 0 ? 4 : 64; // small, so that shifts over it are short
    const uint8_t* input = data + 1;
    const size_t input_size = size - 1;
    const OUTCOME whole = serve(input, input_size, dut_cable, budget, nullptr, 0);
    const OUTCOME pieces = serve(input, input_size, dut_cable, budget, data, 1 + (data[0] >> 2) % 8);
    if (whole.reply != pieces.reply || whole.ended != pieces.ended) {
        std::abort(); // the answer depends on how the bytes were cut
    }
    return 0;
}
