// Fuzz target of khsim's control socket: any bytes as command lines to the default
// bench. The first byte picks the sizes of the pieces in which the rest arrives. Every
// complete line gets exactly one closing "ok" or "error ..." line unless one ends the
// session ("quit", "shutdown", a line too long), a line cut anywhere waits for the
// rest (whole and cut input give the same answer), and nothing crashes, hangs, leaks
// or trips a sanitizer.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_control_session -max_total_time=60
// fuzz/sim/corpus_control_session
#include "bench.h"
#include "protocols.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct OUTCOME {
    std::string reply; // text answered
    bool ended;        // the session asked to close the connection
};

OUTCOME serve(const uint8_t* input, size_t size, const uint8_t* pieces, size_t piece_count) {
    khsim::bench bench;
    std::string error;
    if (!bench.load_scenario(khsim::k_default_scenario, "default", error)) {
        std::abort();
    }
    khsim::control_session session(bench);
    OUTCOME outcome{"", false};
    for (size_t at = 0, k = 0; at < size && !outcome.ended; ++k) {
        const size_t piece = piece_count == 0 ? size : 1 + pieces[k % piece_count] % 32;
        const size_t take = std::min(piece, size - at);
        outcome.ended = !session.feed(input + at, take, outcome.reply);
        at += take;
    }
    return outcome;
}

// Closing lines ("ok", "error ...") of a reply.
size_t closing_lines(const std::string& reply) {
    size_t count = 0;
    for (size_t start = 0; start < reply.size();) {
        const size_t end = reply.find('\n', start);
        if (end == std::string::npos) {
            std::abort(); // every reply line is complete
        }
        const std::string line = reply.substr(start, end - start);
        count += line == "ok" || line.rfind("error ", 0) == 0 ? 1 : 0;
        start = end + 1;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) {
        return 0;
    }
    const uint8_t* input = data + 1;
    const size_t input_size = size - 1;
    const OUTCOME whole = serve(input, input_size, nullptr, 0);
    const OUTCOME pieces = serve(input, input_size, data, 1 + data[0] % 8);
    if (whole.reply != pieces.reply || whole.ended != pieces.ended) {
        std::abort(); // the answer depends on how the bytes were cut
    }
    // Unless a line ended the session, every complete line was answered once.
    const size_t lines = static_cast<size_t>(std::count(input, input + input_size, '\n'));
    if (!whole.ended && closing_lines(whole.reply) != lines) {
        std::abort(); // a complete line without its closing line, or one too many
    }
    return 0;
}
