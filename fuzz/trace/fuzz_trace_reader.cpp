// Fuzz target of the trace reader: any bytes as a trace file, with the option
// words and start state chosen by the first byte. No input may reach an
// internal error, crash, leak or trip the sanitizers. A run that fails says
// where ("FILE..." without a control character of the input), one that succeeds
// says nothing. With "debug", the tagged lines of a run must rebuild into
// vectors from the run's start state.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_trace_reader -max_total_time=60 fuzz/trace/corpus_trace_reader
#include "fuzz_trace_support.h"

#include "pgmd_jtag_extractor.h"
#include "pgmd_tool_manager.h"

#include <algorithm>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    return 0;
}

namespace {

const std::string& tagged_path() {
    static const std::string path = fuzz_input_path() + ".tagged";
    return path;
}

// Interprets the input file with standard output sent to `output`.
void interpret(const std::string& start, const std::string& options, const std::string& output) {
    std::fflush(stdout);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    PGMD_TOOL_MANAGER tools;
    tools.extract_jtag_info(fuzz_input_path(), start, options);
    std::fflush(stdout);
    fuzz_silence_stdout();
}

// Tagged lines (lines that start with the keyword) of a file.
unsigned long count_tagged_lines(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    unsigned long count = 0;
    std::string line;
    for (int c = 0; file != nullptr && (c = std::fgetc(file)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        count += line.compare(0, PGMD_JTAG_DEBUG_KEYWORD.size(), PGMD_JTAG_DEBUG_KEYWORD) == 0;
        line.clear();
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t choice = data[0];
    std::string options;
    options += (choice & 1) ? "debug," : "";
    options += (choice & 2) ? "armcs-dp," : "";
    options += (choice & 4) ? "ctdo," : "";
    options += (choice & 8) ? "no_warning" : "";
    const std::string start((choice >> 4) == 0 ? "" : PGMD_JTAG_STATE_NAME_LIST[choice >> 4]);
    fuzz_write_input(data + 1, size - 1);
    try {
        if ((choice & 1) == 0) {
            PGMD_TOOL_MANAGER tools;
            const bool ok = tools.extract_jtag_info(fuzz_input_path(), start, options);
            const std::string where = tools.get_last_error();
            // Messages show control characters escaped; the tab is kept (gen.h).
            const bool shown_safely = std::none_of(where.begin(), where.end(), [](char c) {
                return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f;
            });
            if (ok != where.empty() || !shown_safely || (!ok && where.rfind(fuzz_input_path(), 0) != 0)) {
                std::fprintf(stderr, "run %s, error location '%s'\n", ok ? "passed" : "failed",
                             where.c_str());
                std::abort();
            }
            return 0;
        }
        // A debug run: every tagged line it printed must rebuild into one raw
        // cycle when the walk starts in the run's start state.
        interpret(start, options, tagged_path());
        const unsigned long tagged = count_tagged_lines(tagged_path());
        PGMD_TOOL_MANAGER tools;
        BYTE* tms = nullptr;
        BYTE* tdi = nullptr;
        const unsigned long cycles = tools.extract_raw_jtag(tagged_path(), start, &tms, &tdi);
        const std::unique_ptr<BYTE[]> tms_owner(tms);
        const std::unique_ptr<BYTE[]> tdi_owner(tdi);
        if (cycles != tagged) {
            std::fprintf(stderr, "%lu tagged lines rebuilt into %lu cycles\n", tagged, cycles);
            std::abort();
        }
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        std::fprintf(stderr, "internal error: %s (%s:%d)\n", e.condition().c_str(), e.file().c_str(),
                     e.line());
        std::abort();
    }
    return 0;
}
