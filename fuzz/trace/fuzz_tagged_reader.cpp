// Fuzz target of the tagged-line reader (raw vector extraction): any bytes as
// a tagged debug file. No input may reach an internal error, crash, leak or
// trip the sanitizers; arrays are handed out exactly when cycles are rebuilt.
// Inputs that start with a byte below 0x80 are prefixed with the tagged-line
// keyword so that the fuzzer reaches the state and bit checks quickly; the low
// four bits of the first byte choose the start state of the walk.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_tagged_reader -max_total_time=60
// fuzz/trace/corpus_tagged_reader
#include "fuzz_trace_support.h"

#include "pgmd_jtag_extractor.h"
#include "pgmd_tool_manager.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text;
    if (size > 0 && data[0] < 0x80) {
        // Every line of the rest becomes a tagged line.
        text += PGMD_JTAG_DEBUG_KEYWORD;
        for (size_t i = 1; i < size; ++i) {
            text += static_cast<char>(data[i]);
            if (data[i] == '\n') {
                text += PGMD_JTAG_DEBUG_KEYWORD;
            }
        }
    } else {
        text.assign(reinterpret_cast<const char*>(data), size);
    }
    fuzz_write_input(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    try {
        PGMD_TOOL_MANAGER tools;
        BYTE* tms = nullptr;
        BYTE* tdi = nullptr;
        const std::string start(size > 0 ? PGMD_JTAG_STATE_NAME_LIST[data[0] & 0x0F] : "RST");
        const unsigned long cycles = tools.extract_raw_jtag(fuzz_input_path(), start, &tms, &tdi);
        const std::unique_ptr<BYTE[]> tms_owner(tms);
        const std::unique_ptr<BYTE[]> tdi_owner(tdi);
        if ((cycles == 0) != (tms == nullptr) || (cycles == 0) != (tdi == nullptr)) {
            std::abort();
        }
        if (cycles != 0) {
            // Touch every byte so that a short array is caught.
            volatile BYTE sum = 0;
            for (unsigned long i = 0; i < (cycles + 7) / 8; ++i) {
                sum = static_cast<BYTE>(sum + tms[i] + tdi[i]);
            }
            (void)sum;
        }
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        std::fprintf(stderr, "internal error: %s (%s:%d)\n", e.condition().c_str(), e.file().c_str(),
                     e.line());
        std::abort();
    }
    return 0;
}
