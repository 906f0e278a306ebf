// Installation layout: the running program's folder from /proc/self/exe, then
// either the installed folders below the prefix (KHBENCH_INSTALL_*, each relative
// to the prefix) or the build tree's folders (KHBENCH_BUILD_*), both compiled in
// by platform/CMakeLists.txt. The choice is made once: a program in one of the
// installed program folders (bin/ for khbench, libexec/khbench/ for the suite's
// tools) is installed when the data folder below that prefix holds pgm_db/.
#include "cfg/install_layout.h"

#include <filesystem>
#include <system_error>

namespace {

struct LAYOUT_ROW {
    CFG_INSTALL_FOLDER folder; // which folder
    const char* installed;     // relative to the installation's prefix
    const char* build;         // absolute, in the build or source tree
};

const LAYOUT_ROW k_layout[] = {
    {CFG_INSTALL_PROGRAMS, KHBENCH_INSTALL_PROGRAMS, ""},
    {CFG_INSTALL_SUITE_TOOLS, KHBENCH_INSTALL_SUITE, KHBENCH_BUILD_SUITE},
    {CFG_INSTALL_DATA, KHBENCH_INSTALL_DATA, KHBENCH_BUILD_DATA},
    {CFG_INSTALL_STAND_INS, KHBENCH_INSTALL_STAND_INS, KHBENCH_BUILD_STAND_INS},
    {CFG_INSTALL_SCENARIOS, KHBENCH_INSTALL_SCENARIOS, KHBENCH_BUILD_SCENARIOS},
    {CFG_INSTALL_EXAMPLES, KHBENCH_INSTALL_EXAMPLES, KHBENCH_BUILD_EXAMPLES},
};

// Programs of the build tree, each in the folder of its own target.
struct BUILD_PROGRAM {
    const char* name; // program name
    const char* path; // full path in the build tree
};
const BUILD_PROGRAM k_build_programs[] = {
    {"khsim", KHBENCH_BUILD_KHSIM},
    {"khjtagserver", KHBENCH_BUILD_KHJTAGSERVER},
};

// "a/b/../c" as "a/c"; the path itself when it cannot be simplified.
std::string tidy(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

struct LAYOUT {
    std::string own_folder; // folder of the running program
    std::string prefix;     // the installation's prefix ("" = a program of the build tree)
};

const LAYOUT& layout() {
    static const LAYOUT value = [] {
        LAYOUT found;
        std::error_code error;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return found;
        }
        found.own_folder = exe.parent_path().string();
        // The prefix is what is left of the program's folder without the installed folder it is in.
        for (const std::filesystem::path folder : {KHBENCH_INSTALL_PROGRAMS, KHBENCH_INSTALL_SUITE}) {
            std::filesystem::path prefix = found.own_folder;
            bool matches = true;
            for (auto part = folder.end(); matches && part != folder.begin();) {
                --part;
                matches = !part->empty() && prefix.filename() == *part;
                prefix = prefix.parent_path();
            }
            if (matches && std::filesystem::is_directory(prefix / KHBENCH_INSTALL_DATA / "pgm_db", error)) {
                found.prefix = prefix.string();
                break;
            }
        }
        return found;
    }();
    return value;
}

} // namespace

std::string cfg_own_program_folder() {
    return layout().own_folder;
}

bool cfg_running_installed() {
    return !layout().prefix.empty();
}

std::string cfg_install_folder(CFG_INSTALL_FOLDER folder) {
    for (const LAYOUT_ROW& row : k_layout) {
        if (row.folder != folder) {
            continue;
        }
        if (cfg_running_installed()) {
            return tidy(std::filesystem::path(layout().prefix) / row.installed);
        }
        return folder == CFG_INSTALL_PROGRAMS ? layout().own_folder : row.build;
    }
    return "";
}

std::string cfg_install_program(const std::string& name) {
    if (!cfg_running_installed()) {
        for (const BUILD_PROGRAM& program : k_build_programs) {
            if (name == program.name) {
                return program.path;
            }
        }
    }
    return cfg_install_folder(CFG_INSTALL_PROGRAMS) + "/" + name;
}
