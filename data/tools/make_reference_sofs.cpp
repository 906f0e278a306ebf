// Build step: produces the ready-made DUT SOFs of the data folder
// ("dut_<part>.sof" and "dut_<part>_cmp.sof") by compiling the data folder's
// templates with the bench library's own "Generate SOF" process and the
// simulated design suite.
//
//   make_reference_sofs DATA_DIR SUITE_BIN_DIR SCRATCH_DIR
//
// DATA_DIR holds pgm_db/ with the templates; the SOFs are written there.
#include "pgmd_kh_generator.h"

#include "cfg/site_settings.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_reference_sofs DATA_DIR SUITE_BIN_DIR SCRATCH_DIR\n";
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path data = fs::absolute(argv[1]);
    const fs::path scratch = fs::absolute(argv[3]);
    const char* path = std::getenv("PATH");
    const std::string search = fs::absolute(argv[2]).string() + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", search.c_str(), 1);
    site_setting_override("data_dir", data.string());
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    fs::current_path(scratch);

    std::vector<std::string> lines;
    for (const PGMD_KH_LIST_ITEM& dut : PGMD_KH_DUT_LIST) {
        lines.push_back(PGMD_KH_PROCESS_HEADER + " +" + PGMD_KH_PROCESS_SOF + " @" + dut.name);
    }
    // Only failures are worth a line in the build output.
    msg_set_stderr_output(false);
    msg_add_sink([](const MSG_BASE& message) {
        if (message.get_severity() == MSG_SEVERITY::ERROR) {
            std::cerr << "make_reference_sofs: " << message.get_msg_text() << "\n";
        }
    });
    try {
        PGMD_KH_GENERATOR generator;
        if (!generator.generate_raw_file(static_cast<DWORD>(lines.size()), lines.data(), nullptr)) {
            std::cerr << "make_reference_sofs: compiling the DUT designs failed (see " << scratch.string()
                      << ")\n";
            return 1;
        }
    } catch (const PLATFORM_INTERNAL_ERROR& e) {
        std::cerr << "make_reference_sofs: internal error: " << e.condition() << "\n";
        return 1;
    }
    for (const PGMD_KH_LIST_ITEM& dut : PGMD_KH_DUT_LIST) {
        for (const std::string variant : {"", "_cmp"}) {
            const std::string project = "dut_" + dut.name + variant;
            fs::copy_file(scratch / project / (project + ".sof"), data / "pgm_db" / (project + ".sof"),
                          fs::copy_options::overwrite_existing);
        }
    }
    return 0;
}
