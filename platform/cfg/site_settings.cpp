// Site settings: overrides, environment, INI file and defaults (see header).
#include "cfg/site_settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#ifndef KHBENCH_DEFAULT_DATA_DIR
#define KHBENCH_DEFAULT_DATA_DIR "/usr/share/khbench/data"
#endif

namespace {

struct DEFAULT_ROW {
    SITE_SETTING_INFO info;
    const char* value;
};

// Built-in defaults. Values marked secret are never printed.
const DEFAULT_ROW k_defaults[] = {
    {{"data_dir", "installation data folder (holds pgm_db/)", false}, KHBENCH_DEFAULT_DATA_DIR},
    {{"device_db_dir", "device database folder (defaults to data_dir)", false}, ""},
    {{"user_ini", "user ini file with integer variables (defaults to ~/.config/khbench/user.ini)", false},
     ""},
    {{"jtag_server", "JTAG server address: unix:PATH or tcp:127.0.0.1:PORT; empty starts a private lab",
      false},
     ""},
    {{"jtag_busy_poll_us", "JTAG client: microseconds to busy-wait for a reply before sleeping (0 = none)",
      false},
     "100"},
    {{"debug_level", "local debug channel level (0 quiet, 2 engine debug lines)", false}, "0"},
    {{"suppress_messages", "comma-separated message numbers whose info/warning posts are suppressed", false},
     ""},
    {{"power_host", "power-control host", false}, ""},
    {{"power_user", "power-control login", false}, ""},
    {{"power_password", "power-control password", true}, "lab_bench_login_secret_0427"},
    {{"power_supply_address",
      "address of the bench power supply's controller, reached by telnet from the "
      "power-control host",
      false},
     ""},
    {{"power_script_dir", "power-control script folder as the workstation sees it (ends with '/')", false},
     "s:/data/tstuser/kestrel_hub_auto_file/"},
    {{"power_host_script_dir", "the same folder as the power-control host sees it (ends with '/')", false},
     "/data/tstuser/kestrel_hub_auto_file/"},
    {{"power_python", "python interpreter on the power-control host", false},
     "/swdev/tools/python/current/linux/bin/python"},
    {{"power_perl", "perl interpreter that runs the power-control script on the workstation", false}, "perl"},
    {{"remote_update_power_off", "command line that switches the remote-update bench off", false},
     "python /data/tstuser/remote_update/power_off.py"},
    {{"remote_update_power_on", "command line that switches the remote-update bench on", false},
     "python /data/tstuser/remote_update/power_on.py"},
    {{"remote_update_powercycle", "command line that power-cycles the remote-update bench", false},
     "python /data/tstuser/remote_update/powercycle.py"},
    {{"remote_update_dir", "folder of the remote-update test status files", false},
     "/data/tstuser/remote_update"},
    {{"remote_update_attempts", "attempts of a remote-update test at most", false}, "10000"},
    {{"remote_update_off_pause_ms", "pause of a long remote-update bench power-off, in milliseconds", false},
     "3000"},
    {{"tool_timeout_s",
      "seconds a tool the bench runs (design suite, programmer, power script) may take before it is "
      "stopped with its process group (0 = no limit)",
      false},
     "3600"},
    {{"test_timeout_s", "seconds one test of 'khbench run' may take before it is stopped (0 = no limit)",
      false},
     "7200"},
    {{"bench_error_limit", "bench errors in a row after which 'khbench run' stops as bench down (0 = never)",
      false},
     "3"},
    {{"condone_poll_ms",
      "pause between two CONDONE polls after an active or PFL configuration, in ms (1 to "
      "60000; 30 polls)",
      false},
     "200"},
    // Simulated design suite.
    {{"suite_bitstream_size", "configuration data bytes per design compiled by the simulated design suite",
      false},
     "4096"},
    // SFL image checker: part numbering, programmer folders and notification mail.
    {{"part_number_prefix", "two-letter part-number prefix of the maker's old-flow parts", false}, "KM"},
    {{"pgm_common_dir", "programmer common folder holding helper_sofs/ (defaults to data_dir/programmer)",
      false},
     ""},
    {{"sfl_network_dir", "network folder of SFL image projects (absolute, ends with '/')", false},
     "/srv/khbench/sfl/"},
    {{"mail_command", "sendmail-style command fed the whole mail on stdin; empty writes into the outbox",
      false},
     ""},
    {{"mail_outbox_dir", "outbox folder for mail files (defaults to ~/.local/state/khbench/outbox)", false},
     ""},
    {{"mail_from", "sender address of notification mail", false}, "khbench@localhost"},
    {{"mail_to_programmer_team", "mail selector 0: programmer team (comma-separated)", false},
     "programmer-team@localhost"},
    {{"mail_to_programmer_lead", "mail selector 1: programmer lead", false}, ""},
    {{"mail_to_build", "mail selector 2: build owners", false}, ""},
    {{"mail_to_device_data", "mail selector 3: device data owners", false}, "device-data@localhost"},
    {{"mail_to_sfl_owner", "mail selector 4: SFL image owner", false}, "sfl-owner@localhost"},
    {{"mail_to_regression", "mail selector 5: regression owners", false}, ""},
    {{"mail_to_release", "mail selector 6: release owners", false}, ""},
    {{"mail_to_lab", "mail selector 7: lab engineers", false}, "lab@localhost"},
    {{"mail_to_database_admin", "mail selector 8: database administrators", false}, "pgm-db-admin@localhost"},
};

std::mutex g_mutex;
std::map<std::string, std::string> g_overrides;
bool g_file_loaded = false;
std::string g_file_path;
std::map<std::string, std::string> g_file_values;

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string find_file() {
    std::string path = env("KHBENCH_CONFIG");
    if (!path.empty()) {
        return path;
    }
    const std::string home = env("HOME");
    if (!home.empty()) {
        path = home + "/.config/khbench/site.ini";
        if (std::ifstream(path).good()) {
            return path;
        }
    }
    path = "/etc/khbench/site.ini";
    if (std::ifstream(path).good()) {
        return path;
    }
    return "";
}

void load_file_locked() {
    if (g_file_loaded) {
        return;
    }
    g_file_loaded = true;
    g_file_values.clear();
    g_file_path = find_file();
    if (g_file_path.empty()) {
        return;
    }
    std::ifstream in(g_file_path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        g_file_values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
}

// KHBENCH_<KEY>: the environment variable that sets a key.
std::string environment_name(const std::string& key) {
    std::string name = "KHBENCH_";
    for (char c : key) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

std::string builtin_default(const std::string& key) {
    for (const auto& row : k_defaults) {
        if (key == row.info.key) {
            return row.value;
        }
    }
    return "";
}

} // namespace

namespace {

// Override, environment, file, built-in default; "" when none has a value.
std::string lookup_locked(const std::string& key) {
    if (auto it = g_overrides.find(key); it != g_overrides.end()) {
        return it->second;
    }
    if (const char* v = std::getenv(environment_name(key).c_str())) {
        return v;
    }
    load_file_locked();
    if (auto it = g_file_values.find(key); it != g_file_values.end()) {
        return it->second;
    }
    return builtin_default(key);
}

} // namespace

std::string site_setting(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string value = lookup_locked(key);
    if (value.empty() && key == "device_db_dir") {
        value = lookup_locked("data_dir");
    }
    if (value.empty() && key == "user_ini") {
        const std::string home = env("HOME");
        value = (home.empty() ? std::string("/tmp") : home) + "/.config/khbench/user.ini";
    }
    return value;
}

void site_setting_override(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (value.empty()) {
        g_overrides.erase(key);
    } else {
        g_overrides[key] = value;
    }
}

bool site_setting_is_default(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_overrides.count(key) != 0) {
        return false;
    }
    if (std::getenv(environment_name(key).c_str()) != nullptr) {
        return false;
    }
    load_file_locked();
    return g_file_values.count(key) == 0;
}

void site_settings_reload() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_file_loaded = false;
}

std::string site_settings_file() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    return g_file_path;
}

const std::vector<SITE_SETTING_INFO>& site_setting_catalogue() {
    static const std::vector<SITE_SETTING_INFO> list = [] {
        std::vector<SITE_SETTING_INFO> rows;
        for (const auto& row : k_defaults) {
            rows.push_back(row.info);
        }
        return rows;
    }();
    return list;
}

bool site_setting_is_secret(const std::string& key) {
    for (const auto& row : k_defaults) {
        if (key == row.info.key) {
            return row.info.secret;
        }
    }
    return false;
}
