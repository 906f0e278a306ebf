// Private lab of the engine benchmarks: khsim and khjtagserver from the build tree
// (next to this program's folder, or KHSIM_EXE / KHJTAGSERVER_EXE), with the
// library's settings pointed at it.
#pragma once

#include "../tests/integration/engine/engine_lab.h"

#include "cfg/site_settings.h"
#include "msg/msg.h"

#include <climits>
#include <cstdlib>
#include <string>

inline std::string bench_tool_path(const char* variable, const std::string& relative) {
    if (const char* path = std::getenv(variable)) {
        return path;
    }
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    const std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string bench_dir = exe.substr(0, exe.rfind('/'));
    return bench_dir.substr(0, bench_dir.rfind('/')) + "/" + relative;
}

// Starts the lab and points the jtag_server and data_dir settings at it; "" on success, else why not.
inline std::string start_bench_lab(ENGINE_LAB& lab) {
    const std::string error = lab.start(bench_tool_path("KHSIM_EXE", "sim/khsim"),
                                        bench_tool_path("KHJTAGSERVER_EXE", "jtagserver/khjtagserver"));
    if (error.empty()) {
        site_setting_override("jtag_server", lab.jtag_server());
        site_setting_override("data_dir", lab.data_dir());
        msg_set_stderr_output(true);
    }
    return error;
}
