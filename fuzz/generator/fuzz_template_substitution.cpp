// Fuzz target of the generator's template machinery: any bytes as a template,
// rewritten the way the file generation rewrites its templates. The first byte
// picks the rewrite and its table row (DUT projects; PFL designs with their
// flash-type line selection, pin wiring and keyword list; simple keyword
// lists; the CDF copy through files), the first line is the text that callers
// pass in as a replacement (a project name or a folder of the work folder),
// the rest is the template. Templates are installation data, so the internal
// errors that name a broken template are accepted outcomes; a crash, a hang,
// a leak or a sanitizer report is a finding.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_template_substitution -max_total_time=60
//                      fuzz/generator/corpus_template_substitution
#include "fuzz_support.h"

#include "pgmd_kh_generator.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::string g_root; // private folder for the template files of the CDF copy

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// Joins "^^" blocks as the template copies do.
void join_blocks(PGMD_KH_GENERATOR& generator, std::vector<std::string>& lines) {
    DWORD count = static_cast<DWORD>(lines.size());
    const std::unique_ptr<std::string[]> joined(generator.compact_data(lines.data(), count));
    if (joined) {
        lines.assign(joined.get(), joined.get() + count);
    }
}

void rewrite(uint8_t choice, const std::string& value, std::vector<std::string>& lines) {
    PGMD_KH_GENERATOR generator;
    const DWORD dut = 1 + (choice >> 2) % PGMD_KH_DUT_COUNT;
    const DWORD slot = (choice >> 4) % PGMD_KH_BENCH_SLOT_COUNT;
    const DWORD memory = (choice >> 3) % PGMD_KH_PFL_MEMORY_COUNT;
    switch (choice & 3) {
    case 0:
        generator.convert_file_data(lines.data(), static_cast<DWORD>(lines.size()), dut,
                                    (choice & 0x80) != 0);
        join_blocks(generator, lines);
        break;
    case 1: {
        // Selection drops lines: work on an array of the library's own kind.
        DWORD count = static_cast<DWORD>(lines.size());
        const std::unique_ptr<std::string[]> owner(new std::string[count]);
        std::string* raw = owner.get();
        std::copy(lines.begin(), lines.end(), raw);
        generator.get_rid_invalid_flash(&raw, count, memory); // selects in place
        generator.create_pfl_replacement_data(value, memory, 16, 1, 2, 3);
        generator.convert_file_pfl_data(raw, count, dut, slot, 0, (slot + 1) % PGMD_KH_BENCH_SLOT_COUNT);
        lines.assign(raw, raw + count);
        join_blocks(generator, lines);
        break;
    }
    case 2:
        generator.create_pfl_replacement_data(value, memory, 8, 0, 0, 0);
        generator.convert_file_simple_pfl_data(lines.data(), static_cast<DWORD>(lines.size()));
        join_blocks(generator, lines);
        break;
    default: {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        fuzz_write_file(g_root + "/template.cdf", text.data(), text.size());
        generator.copy_and_convert_pof_cdf_file(FIO_PATH(g_root + "/template.cdf"),
                                                FIO_PATH(g_root + "/out.cdf"), value, value + ".sof",
                                                value + ".pof", "QFM512");
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = fuzz_temp_folder("template");
    fuzz_private_site(g_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t value_end = text.find('\n');
    const std::string value = text.substr(0, value_end);
    std::vector<std::string> lines =
        value_end == std::string::npos ? std::vector<std::string>{} : split_lines(text.substr(value_end + 1));
    if (lines.empty()) {
        return 0;
    }
    try {
        rewrite(data[0], value, lines);
    } catch (const PLATFORM_INTERNAL_ERROR&) {
        // A broken template (unknown keyword, unpaired join markers, no line
        // for the flash type) is reported as an internal error by design.
    }
    return 0;
}
