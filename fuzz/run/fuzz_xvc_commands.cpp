// Fuzz target of the XVC command reader of 'khbench xvc': any bytes, as a client sends
// them, cut into pieces at the positions the first byte picks. A client closed for a
// malformed or oversized command is an accepted outcome; a crash, a hang or a sanitizer
// report is a finding. Whatever the pieces, the commands read must be the same as when
// the bytes come at once (the reader may not depend on how the network cut them), and a
// shift never carries more than the budget.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_xvc_commands -max_total_time=60
// fuzz/run/corpus_xvc_commands
#include "fuzz_support.h"

#include "xvc_protocol.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_budget = 64; // bytes per vector: small, so that oversized shifts are found

// The commands read from `data` fed in pieces of `piece` bytes, each as text, then how
// reading ended.
std::vector<std::string> read_in_pieces(const uint8_t* data, size_t size, size_t piece) {
    XVC_COMMAND_READER reader(k_budget);
    std::vector<std::string> read;
    XVC_READ last = XVC_READ::MORE;
    for (size_t at = 0; at < size && last != XVC_READ::MALFORMED && last != XVC_READ::OVERSIZED;
         at += piece) {
        reader.feed(data + at, std::min(piece, size - at));
        XVC_COMMAND command;
        while ((last = reader.next(command)) == XVC_READ::COMMAND) {
            std::string text = std::to_string(static_cast<int>(command.kind)) + " " +
                               std::to_string(command.period_ns) + " " + std::to_string(command.bits);
            if (command.kind == XVC_COMMAND_KIND::SHIFT) {
                const size_t bytes = (command.bits + 7) / 8;
                if (bytes > k_budget) {
                    std::abort();
                }
                text.append(reinterpret_cast<const char*>(command.tms), bytes);
                text.append(reinterpret_cast<const char*>(command.tdi), bytes);
            }
            read.push_back(text);
        }
    }
    // How much of a bad command the problem quotes depends on the pieces; what it is does not.
    read.push_back(last == XVC_READ::MORE ? "more" : last == XVC_READ::MALFORMED ? "malformed" : "oversized");
    return read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 17;
    if (read_in_pieces(data + 1, size - 1, piece) != read_in_pieces(data + 1, size - 1, size)) {
        std::abort();
    }
    return 0;
}
