// Private lab of the engine benchmarks, started with the front end's own start-up
// (khlab): khsim and khjtagserver of the build tree (or of KHBENCH_LIBEXEC), the
// library's settings pointed at it, and a data folder of its own whose kestrel
// image is a text image (loading it costs nothing next to what is measured).
#pragma once

#include "cfg/site_settings.h"
#include "khlab.h"
#include "msg/msg.h"

#include <filesystem>
#include <fstream>
#include <string>

class BENCH_LAB {
public:
    BENCH_LAB() = default;
    ~BENCH_LAB() { khlab::stop(m_lab); }
    BENCH_LAB(const BENCH_LAB&) = delete;
    BENCH_LAB& operator=(const BENCH_LAB&) = delete;

    // Starts the lab and points the settings at it; "" on success, else why not.
    std::string start() {
        const std::string error = khlab::start(khlab::options{}, m_lab);
        if (!error.empty()) {
            return error;
        }
        khlab::apply_settings(m_lab);
        const std::string data = m_lab.folder + "/data";
        std::filesystem::create_directories(data + "/pgm_db");
        std::ofstream(data + "/pgm_db/kestrel_hub_simple_default_image.sof")
            << "KHSIM-IMAGE 1\nidcode 0x0310D6B5\ndesign kestrel_default\nend\n";
        site_setting_override("data_dir", data);
        msg_set_stderr_output(true);
        return "";
    }

private:
    khlab::lab m_lab; // the running lab
};
