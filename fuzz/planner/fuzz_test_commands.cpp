// Fuzz target for the test command and process line parsers and the planner:
// every input line goes through the parsers, and the whole input is planned.
// Malformed input may only end in an internal-error report, never in a crash.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_test_commands -max_total_time=60
// fuzz/planner/corpus_test_commands
#include "pgmd_kh_generator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    PGMD_KH_GENERATOR generator;
    for (const std::string& line : lines) {
        try {
            generator.parse_test_cmd(line);
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
        try {
            PGMD_KH_PROCESS_TYPE type;
            bool minus;
            generator.parse_test_process(type, minus, line);
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
        try {
            std::string copy = line;
            generator.remove_comment(&copy);
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
        DWORD index = 0;
        generator.get_database_index(static_cast<DWORD>(size % PGMD_KH_DATABASE_COUNT), line, index);
    }
    if (!lines.empty()) {
        try {
            generator.determine_process(static_cast<DWORD>(lines.size()), lines.data());
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
        try {
            std::unique_ptr<std::string[]> r(
                generator.optimize_test_case(static_cast<DWORD>(lines.size()), lines.data()));
        } catch (const PLATFORM_INTERNAL_ERROR&) {
        }
    }
    return 0;
}
