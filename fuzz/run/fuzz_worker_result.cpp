// Fuzz target of the packet a test's worker sends back: any bytes go through
// decode_worker_result, as the run reads whatever came through the worker's pipe. A
// refusal is an accepted outcome; a crash, an exception, a hang or a sanitizer report
// is a finding. A packet that decodes is encoded again and decoded once more, which
// must give the same packet: what the run takes for a result is exactly one result.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_worker_result -max_total_time=60
// fuzz/run/corpus_worker_result
#include "fuzz_support.h"

#include "test_worker.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string packet(reinterpret_cast<const char*>(data), size);
    WORKER_RESULT result;
    if (!decode_worker_result(packet, result)) {
        return 0;
    }
    const std::string again = encode_worker_result(result);
    WORKER_RESULT second;
    if (!decode_worker_result(again, second) || encode_worker_result(second) != again) {
        std::abort();
    }
    return 0;
}
