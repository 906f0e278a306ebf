// User ini file: a cache of integer variables loaded from and saved to the file
// named by the "user_ini" site setting.
#include "cfg/cfg.h"

#include "cfg/site_settings.h"

#include "line_reader.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

// Guards g_loaded and g_values; each public function below takes it before touching the cache, and
// load_locked expects it held.
std::mutex g_mutex;
bool g_loaded = false;
std::map<int, int> g_values;

// Reads the file at most once until cfg_reload_user_ini_file clears the flag; a file that cannot
// be opened gives an empty map, so every get returns its default.
void load_locked() {
    if (!g_loaded) {
        g_values = cfg_read_ini_values(site_setting("user_ini"));
        g_loaded = true;
    }
}

} // namespace

std::map<int, int> cfg_read_ini_values(const std::string& path, std::string* problem) {
    std::map<int, int> values;
    LINE_READER in(path);
    std::string_view text;
    while (in.next_line(text)) {
        const std::string line(text);
        const size_t eq = line.find('=');
        // A line holding '=' is never empty, so line[0] exists; lines without '=' and '#' or ';'
        // comments are skipped.
        if (eq == std::string::npos || line[0] == '#' || line[0] == ';') {
            continue;
        }
        char* end = nullptr;
        // The variable is read in base 10 from the line start, after any leading blanks; a line
        // such as "x=5" has no number before '=' and is skipped.
        const long variable = std::strtol(line.c_str(), &end, 10);
        if (end == line.c_str()) {
            continue;
        }
        // Base 0 lets the value be "0x10" (16) or "010" (8); text after the number is ignored, and
        // a repeated variable keeps its last line.
        values[static_cast<int>(variable)] = static_cast<int>(std::strtol(line.c_str() + eq + 1, nullptr, 0));
    }
    if (problem != nullptr) {
        // A file that cannot be opened has no values, as before it is first written; one that is
        // a folder or breaks the limits is named.
        *problem = in.is_open() || in.system_error() == EISDIR ? in.problem() : std::string();
    }
    return values;
}

// Reads the file again rather than using the cache, so it sees what is on disk now.
std::string cfg_user_ini_problem() {
    std::string problem;
    cfg_read_ini_values(site_setting("user_ini"), &problem);
    return problem;
}

int cfg_get_user_ini_int_value(int variable, int default_value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_locked();
    auto it = g_values.find(variable);
    return it == g_values.end() ? default_value : it->second;
}

// Only changes the cache; the file changes when cfg_write_user_ini_file runs.
void cfg_set_user_ini_int_value(int variable, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_locked();
    g_values[variable] = value;
}

bool cfg_write_user_ini_file() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_locked();
    const std::filesystem::path path = site_setting("user_ini");
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // Writing to "PATH.tmp" and renaming it over the file means a failed write leaves the previous
    // file in place; a folder that could not be created makes the open fail and return false.
    const std::filesystem::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) {
            return false;
        }
        out << "# user ini variables: <number>=<value>\n";
        // The map iterates in ascending variable order, so the file is sorted by number.
        for (const auto& [variable, value] : g_values) {
            out << variable << '=' << value << '\n';
        }
        if (!out.flush()) {
            return false;
        }
    }
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

// Unsaved values set since the last write are dropped; the next get reads the file again.
void cfg_reload_user_ini_file() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loaded = false;
    g_values.clear();
}
