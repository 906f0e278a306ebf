// Fuzz target of the JUnit reader: any bytes go through parse_junit_report, the
// way --last-failed, --durations and the report command read files a user names.
// A refusal is an accepted outcome; a crash, hang, leak or sanitizer report is a
// finding. A report the reader accepts is written again and read back, which
// must succeed with the same number of tests.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_junit_reader -max_total_time=60
// fuzz/cli/corpus_junit_reader
#include "fuzz_support.h"

#include "junit_reader.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        std::string pattern = "/tmp/fuzz_junit.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    std::vector<JUNIT_SUITE> suites;
    std::string error;
    if (!parse_junit_report(std::string(reinterpret_cast<const char*>(data), size), suites, error)) {
        return 0;
    }
    const std::string path = folder + "/report.xml";
    if (!write_junit_report(path, suites.front(), error)) {
        std::abort();
    }
    JUNIT_SUITE again;
    if (!read_junit_report(path, again, error) || again.outcomes.size() != suites.front().outcomes.size()) {
        std::abort();
    }
    return 0;
}
