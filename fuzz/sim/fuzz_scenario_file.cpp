// Fuzz target of khsim's scenario files: any bytes as a scenario. Loading must
// end in success or in an error naming the line, never in a crash, a hang, a
// leak or a sanitizer report; a loaded bench must report its state and go back
// to its scenario with "reset".
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_scenario_file -max_total_time=60 fuzz/sim/corpus_scenario_file
#include "bench.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    khsim::bench bench;
    std::string error;
    if (!bench.load_scenario(text, "fuzz.khs", error)) {
        if (error.empty()) {
            std::abort(); // a refused scenario must say why
        }
        return 0;
    }
    const std::vector<std::string> before = bench.state();
    std::vector<std::string> out;
    if (!bench.run("reset", out) || bench.state() != before) {
        std::abort(); // reset must bring back what the scenario built
    }
    return 0;
}
