// Fuzz target of the SFL checker's part-list scan: any bytes as the
// programmer's part list, scanned against the installation's device data with
// a few images already present. No input may reach an internal error, crash,
// leak or trip the sanitizers: unreadable records are skipped with a warning.
// The network folder setting is relative, so that the generation of a missing
// image stops at its safety check before any shell command runs; mail goes to
// a private outbox that is emptied after each input.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_part_list -max_total_time=60 fuzz/sfl/corpus_part_list
#include "fuzz_support.h"

#include "pgmd_sfl_images_checker.h"

#include "dev/dev.h"

#include <filesystem>

namespace {

std::string g_root; // private installation

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_silence_stdout();
    g_root = fuzz_temp_folder("part_list");
    fuzz_private_site(g_root);
    std::filesystem::create_directories(g_root + "/data/pgm_db/devices");
    std::filesystem::create_directories(g_root + "/common/helper_sofs");
    std::filesystem::copy_file(KHBENCH_SOURCE_DIR "/data/pgm_db/devices/device_data.txt",
                               g_root + "/data/pgm_db/devices/device_data.txt");
    for (const char* image :
         {"sfl_enhanced_41_02a156b5.sof", "sfl_km06qc20.sof", "sfl_enhanced_km06qc20.sof"}) {
        fuzz_write_file(g_root + "/common/helper_sofs/" + image, "image", 5);
    }
    site_setting_override("data_dir", g_root + "/data");
    site_setting_override("sfl_network_dir", "relative/sfl/");
    DMGR_UTILITY::destroy_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_write_file(g_root + "/data/pgm_db/pgm_parts.txt", data, size);
    try {
        PGMD_SFL_IMAGES_CHECKER checker;
        const FUZZ_QUIET_STDERR quiet;
        checker.check_sfl_images();
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        fuzz_abort_on(e);
    }
    std::error_code ec;
    std::filesystem::remove_all(g_root + "/outbox", ec);
    return 0;
}
