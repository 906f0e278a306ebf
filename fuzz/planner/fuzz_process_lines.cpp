// Fuzz target of the process lines: every input line goes through the process
// line parser, and the lines it accepts are carried out by the file generation
// in a private work folder, against the installation's templates and with slot
// texts chosen by the first byte. Process lines come from the planner, so the
// parser's internal errors for a malformed line are accepted outcomes; once a
// line parses, generation must report every problem (unknown fields, missing
// files, tools that fail) as a failed process: an internal error, crash, leak
// or sanitizer report is a finding. The design-suite tools are not on the
// path, so every compile or conversion fails quickly.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_process_lines -max_total_time=60
// fuzz/planner/corpus_process_lines
#include "fuzz_support.h"

#include "pgmd_kh_generator.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace {

std::string g_work; // work folder, the current folder of the process

// Slot text of one slot: a DUT, a flash card, no card, or nothing.
std::string slot_text(unsigned choice, unsigned slot) {
    switch (choice & 3) {
    case 0:
        return PGMD_KH_DATABASE[PGMD_KH_DUT_INDEX]
            .list[slot % PGMD_KH_DATABASE[PGMD_KH_DUT_INDEX].count]
            .name;
    case 1:
        return PGMD_KH_FLASH_CARD_LIST[slot % PGMD_KH_FLASH_CARD_COUNT].name;
    case 2:
        return PGMD_KH_NO_CARD;
    default:
        return "";
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    const std::string root = fuzz_temp_folder("process_lines");
    fuzz_private_site(root);
    site_setting_override("data_dir", KHBENCH_SOURCE_DIR "/data");
    setenv("PATH", "/usr/bin:/bin", 1);
    g_work = root + "/work";
    std::filesystem::create_directories(g_work);
    if (chdir(g_work.c_str()) != 0) {
        std::perror("chdir");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> accepted;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    PGMD_KH_GENERATOR generator;
    for (std::string line; std::getline(in, line);) {
        try {
            PGMD_KH_PROCESS_TYPE type = PGMD_KH_PROCESS_NONE;
            bool minus = false;
            generator.parse_test_process(type, minus, line);
            accepted.push_back(line);
        } catch (const PLATFORM_INTERNAL_ERROR&) {
            // Not a process line the planner writes.
        }
    }
    if (accepted.empty()) {
        return 0;
    }
    std::string slots[PGMD_KH_BENCH_SLOT_COUNT];
    for (unsigned slot = 0; slot < PGMD_KH_BENCH_SLOT_COUNT; ++slot) {
        slots[slot] = slot_text(data[0] >> (2 * slot), slot);
    }
    try {
        const FUZZ_QUIET_STDERR quiet;
        generator.generate_raw_file(static_cast<DWORD>(accepted.size()), accepted.data(),
                                    (data[0] & 0x80) != 0 ? nullptr : slots);
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        fuzz_abort_on(e);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_work, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    return 0;
}
