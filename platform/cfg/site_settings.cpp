// Site settings: overrides, environment, INI file and defaults (see header).
#include "cfg/site_settings.h"

#include "cfg/install_layout.h"
#include "gen/gen.h"

#include "line_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// k_defaults is the one list of known keys: is_known_key, the catalogue, secret checks, masking
// and the listing all walk it, so a new setting needs only a row here (and a range row if it is
// numeric).
struct DEFAULT_ROW {
    SITE_SETTING_INFO info;
    const char* value;
};

// Built-in defaults. Values marked secret are never printed.
const DEFAULT_ROW k_defaults[] = {
    {{"data_dir",
      "installation data folder (holds pgm_db/; defaults to the installation's share/khbench/data)", false},
     ""},
    {{"device_db_dir", "device database folder (defaults to data_dir)", false}, ""},
    {{"user_ini", "user ini file with integer variables (defaults to ~/.config/khbench/user.ini)", false},
     ""},
    {{"jtag_server", "JTAG server address: unix:PATH or tcp:127.0.0.1:PORT; empty starts a private lab",
      false},
     ""},
    {{"jtag_server_token",
      "JTAG server: the shared token its TCP port requires (the tcp_token of its configuration); "
      "unused on a Unix socket",
      true},
     ""},
    {{"default_bench", "the [bench NAME] used without --bench; empty: the private simulated lab", false}, ""},
    {{"hub_cable", "the kestrel hub's cable on the JTAG server: name or persistent id", false}, "KH-Hub"},
    {{"dut_cable", "the DUT chain's cable on the JTAG server: name or persistent id", false}, "KH-DUT"},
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
    {{"xvc_idle_timeout_s",
      "seconds a client of 'khbench xvc' may stay silent before it is closed and the bench lease it "
      "holds is released (1 to 86400)",
      false},
     "300"},
    // Simulated design suite.
    {{"suite_bitstream_size", "configuration data bytes per design compiled by the simulated design suite",
      false},
     "4096"},
    // Simulated lab.
    {{"sim_latency_us",
      "microseconds the simulated bench waits before each answer of its cables, as a USB cable or a "
      "network XVC server (0 = none)",
      false},
     "0"},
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

// The settings that take a whole number, and the numbers each takes. A value outside its
// range (or not a number) is a problem of the settings (site_settings_problems), not a
// silent fall-back to the default.
struct NUMBER_RANGE {
    const char* key;    // setting name
    unsigned long low;  // smallest value it takes
    unsigned long high; // largest value it takes
};
// Only keys listed here are checked by number_problem; bounds are inclusive, and every other key
// takes any text.
const NUMBER_RANGE k_number_ranges[] = {
    {"jtag_busy_poll_us", 0, 10000},          {"debug_level", 0, 9},
    {"remote_update_attempts", 1, 100000000}, {"remote_update_off_pause_ms", 0, 600000},
    {"tool_timeout_s", 0, 10000000},          {"test_timeout_s", 0, 10000000},
    {"bench_error_limit", 0, 1000000},        {"condone_poll_ms", 1, 60000},
    {"suite_bitstream_size", 1, 268435456},   {"xvc_idle_timeout_s", 1, 86400},
    {"sim_latency_us", 0, 1000000},
};

// One value of the site file and the line it was read from.
struct FILE_VALUE {
    std::string value; // text after '='
    // Read back by origin_locked to say "FILE line N".
    int line = 0;      // line number in the file
};
using FILE_VALUES = std::map<std::string, FILE_VALUE>;

// One program override and who set it.
struct OVERRIDE {
    std::string value;  // the value
    std::string origin; // who set it
};

// Guards every global below; the helpers ending in _locked expect the caller to hold it.
std::mutex g_mutex;
std::map<std::string, OVERRIDE> g_overrides;
// Cleared by site_settings_reload; the next call that needs the file parses it again.
bool g_file_loaded = false;
std::string g_file_path;
FILE_VALUES g_file_values;                    // keys outside any [bench NAME] section
std::map<std::string, FILE_VALUES> g_benches; // [bench NAME] sections by name
std::vector<std::string> g_bench_order;       // their names in file order
// Set only by site_settings_select_bench, to "" or to a name present in g_benches at that time.
std::string g_selected_bench;                 // "" = none
std::vector<std::string> g_file_problems;     // what is wrong in the file, "FILE:LINE: ..."

// Trims both ends; the unsigned char cast keeps isspace defined for bytes above 127, and an
// all-blank string gives "".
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

// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A KHBENCH_CONFIG path is returned without checking it, so a missing file or a folder there is
// reported by load_file_locked instead of falling back; the home and /etc files are used only if
// they open, and "" means no file at all.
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

// The bench a "[bench NAME]" header starts; "" for any other header.
std::string bench_of_header(const std::string& line) {
    // Takes the text between '[' and the first ']'. For "[ bench  lab2 ]" inner is "bench  lab2"
    // and the bench is "lab2"; "[benchmark]" fails the blank test at inner[5] and "[bench]" is too
    // short, both giving "".
    const std::string inner =
        trim(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1));
    if (inner.rfind("bench", 0) != 0 || inner.size() <= 5 ||
        !std::isspace(static_cast<unsigned char>(inner[5]))) {
        return "";
    }
    return trim(inner.substr(5));
}

std::vector<std::string> known_keys() {
    std::vector<std::string> keys;
    for (const auto& row : k_defaults) {
        keys.emplace_back(row.info.key);
    }
    return keys;
}

bool is_known_key(const std::string& key) {
    for (const auto& row : k_defaults) {
        if (key == row.info.key) {
            return true;
        }
    }
    return false;
}

// "unknown setting 'jtag_sever' (did you mean 'jtag_server'?)".
std::string unknown_key_text(const std::string& key) {
    // When gen_nearest_name returns nothing, the text points to 'khbench doctor' instead of a
    // suggestion.
    const std::string nearest = gen_nearest_name(key, known_keys());
    return "unknown setting '" + key + "'" +
           (nearest.empty() ? " ('khbench doctor' lists the settings)"
                            : " (did you mean '" + nearest + "'?)");
}

// "KHBENCH_CONFIG names FILE" or "the settings file FILE".
std::string file_named_text() {
    // Names the file by how it was chosen, so a wrong KHBENCH_CONFIG is recognisable.
    return env("KHBENCH_CONFIG").empty() ? "the settings file " + g_file_path
                                         : "KHBENCH_CONFIG names " + g_file_path;
}

// Why `value` is not a value of `key` ("" when it is, or when the key takes any text).
std::string number_problem(const std::string& key, const std::string& value) {
    // A checked value must be 1 to 12 decimal digits before stoul sees it, so signs, blanks and
    // "0x" forms fail as not whole numbers; "08" passes as 8, and condone_poll_ms = 70000 is out
    // of range.
    for (const NUMBER_RANGE& range : k_number_ranges) {
        if (key != range.key) {
            continue;
        }
        const std::string takes = key + " takes a whole number from " + std::to_string(range.low) + " to " +
                                  std::to_string(range.high);
        if (value.empty() || value.size() > 12 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            return "'" + value + "' is not a whole number (" + takes + ")";
        }
        const unsigned long number = std::stoul(value);
        if (number < range.low || number > range.high) {
            return value + " is out of range (" + takes + ")";
        }
    }
    return "";
}

// The loaded flag is set first, so a file that is missing, a folder or unreadable is examined once
// per reload rather than on every lookup.
void load_file_locked() {
    if (g_file_loaded) {
        return;
    }
    g_file_loaded = true;
    g_file_values.clear();
    g_benches.clear();
    g_bench_order.clear();
    g_file_problems.clear();
    g_file_path = find_file();
    if (g_file_path.empty()) {
        return;
    }
    std::error_code failed;
    // A folder is tested before opening, since it gets its own message.
    if (std::filesystem::is_directory(g_file_path, failed)) {
        g_file_problems.push_back(file_named_text() + ", which is a folder, not a settings file");
        return;
    }
    LINE_READER in(g_file_path);
    if (!in.is_open()) {
        // errno is saved right after the failed open, before the string building below can change
        // it.
        const int error = errno;
        g_file_problems.push_back(file_named_text() + ", which cannot be read (" + std::strerror(error) +
                                  ")");
        return;
    }
    std::string_view raw;
    // Keys before any header go to the top-level values; a bad header sets this to null, so later
    // keys are still checked and reported but stored nowhere until the next valid header.
    FILE_VALUES* section = &g_file_values;
    int number = 0;
    const auto problem = [&number](const std::string& text) {
        g_file_problems.push_back(g_file_path + ":" + std::to_string(number) + ": " + text);
    };
    while (in.next_line(raw)) {
        number = static_cast<int>(in.line_number());
        const std::string line = trim(std::string(raw));
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                problem("the section header '" + line + "' is not closed with ']'");
                section = nullptr; // its keys belong to no known section
                continue;
            }
            const std::string bench = bench_of_header(line);
            if (bench.empty()) {
                problem("unknown section '" + line + "' (a bench's settings start with [bench NAME])");
                section = nullptr;
                continue;
            }
            // A repeated [bench X] header continues the same section and keeps its first place in
            // g_bench_order.
            if (g_benches.count(bench) == 0) {
                g_bench_order.push_back(bench);
            }
            section = &g_benches[bench];
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            problem("'" + line + "' is not a setting: expected 'key = value'");
            continue;
        }
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // Unknown keys are reported and never stored, so they cannot affect lookups.
        if (!is_known_key(key)) {
            problem(unknown_key_text(key));
            continue;
        }
        // A value out of range is reported yet still stored, so lookups return it as written; a
        // repeated key overwrites the earlier value and line.
        if (const std::string wrong = number_problem(key, value); !wrong.empty()) {
            problem(key + " = " + value + ": " + wrong);
        }
        if (section != nullptr) {
            (*section)[key] = FILE_VALUE{value, number};
        }
    }
    // When the reader stops early (for example on an over-long line), its message is added and the
    // values read before it stay in use.
    if (const std::string stopped = in.problem(); !stopped.empty()) {
        g_file_problems.push_back(stopped);
    }
}

// KHBENCH_<KEY>: the environment variable that sets a key.
std::string environment_name(const std::string& key) {
    // "jtag_server" gives "KHBENCH_JTAG_SERVER".
    std::string name = "KHBENCH_";
    for (char c : key) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// "" for an unknown key, as for a known one with no built-in value.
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

// The file's value of a key: the selected bench's section first, then the rest; null when none.
const FILE_VALUE* file_value_locked(const std::string& key) {
    // A key in the selected bench's section hides the top-level one. If a reload dropped the
    // selected bench, operator[] adds an empty section and the lookup falls through to the
    // top-level values.
    load_file_locked();
    if (!g_selected_bench.empty()) {
        const FILE_VALUES& bench = g_benches[g_selected_bench];
        if (auto it = bench.find(key); it != bench.end()) {
            return &it->second;
        }
    }
    if (auto it = g_file_values.find(key); it != g_file_values.end()) {
        return &it->second;
    }
    return nullptr;
}

// Override, environment, file, built-in default; "" when none has a value.
std::string lookup_locked(const std::string& key) {
    // An environment variable that is set but empty still wins here and yields "", hiding the file
    // and the built-in default.
    if (auto it = g_overrides.find(key); it != g_overrides.end()) {
        return it->second.value;
    }
    if (const char* v = std::getenv(environment_name(key).c_str())) {
        return v;
    }
    if (const FILE_VALUE* value = file_value_locked(key)) {
        return value->value;
    }
    return builtin_default(key);
}

// Where lookup_locked found the key.
std::string origin_locked(const std::string& key) {
    if (auto it = g_overrides.find(key); it != g_overrides.end()) {
        return it->second.origin;
    }
    const std::string variable = environment_name(key);
    if (std::getenv(variable.c_str()) != nullptr) {
        return "the environment variable " + variable;
    }
    if (const FILE_VALUE* value = file_value_locked(key)) {
        const bool in_bench = !g_selected_bench.empty() && g_benches[g_selected_bench].count(key) != 0;
        return g_file_path + " line " + std::to_string(value->line) +
               (in_bench ? ", [bench " + g_selected_bench + "]" : "");
    }
    return "the built-in default";
}

} // namespace

// Empty results get derived defaults: device_db_dir falls back to data_dir, then both to the
// installation's data folder; user_ini becomes "$HOME/.config/khbench/user.ini", or
// "/tmp/.config/khbench/user.ini" without HOME. site_setting_origin still reports these as the
// built-in default.
std::string site_setting(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string value = lookup_locked(key);
    if (value.empty() && key == "device_db_dir") {
        value = lookup_locked("data_dir");
    }
    if (value.empty() && (key == "data_dir" || key == "device_db_dir")) {
        value = cfg_install_folder(CFG_INSTALL_DATA);
    }
    if (value.empty() && key == "user_ini") {
        const std::string home = env("HOME");
        value = (home.empty() ? std::string("/tmp") : home) + "/.config/khbench/user.ini";
    }
    return value;
}

// An empty value removes the override, letting the environment, file or default show through; an
// override therefore cannot set a key to "".
void site_setting_override(const std::string& key, const std::string& value, const std::string& origin) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (value.empty()) {
        g_overrides.erase(key);
    } else {
        g_overrides[key] = OVERRIDE{value, origin};
    }
}

std::string site_setting_origin(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return origin_locked(key);
}

// A set environment variable counts even when empty; a derived value from site_setting still
// counts as default.
bool site_setting_is_default(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_overrides.count(key) != 0) {
        return false;
    }
    if (std::getenv(environment_name(key).c_str()) != nullptr) {
        return false;
    }
    return file_value_locked(key) == nullptr;
}

// Only marks the file unread: values, benches and problems are replaced on the next loading call,
// and the bench selection is kept.
void site_settings_reload() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_file_loaded = false;
}

std::string site_settings_file() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    return g_file_path;
}

std::vector<std::string> site_bench_names() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    return g_bench_order;
}

// "" clears the selection and returns true; an unknown name also clears it but returns false.
bool site_settings_select_bench(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    const bool known = name.empty() || g_benches.count(name) != 0;
    g_selected_bench = known ? name : "";
    return known;
}

std::string site_settings_bench() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_selected_bench;
}

// Built once on first call, in k_defaults order.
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

// An unknown key is not secret.
bool site_setting_is_secret(const std::string& key) {
    for (const auto& row : k_defaults) {
        if (key == row.info.key) {
            return row.info.secret;
        }
    }
    return false;
}

// Takes no lock itself because site_setting locks g_mutex; calling it with g_mutex held would
// deadlock.
std::string site_settings_mask_secrets(const std::string& text) {
    std::string masked = text;
    auto replace_all = [&masked](const std::string& value) {
        // The search resumes after the inserted mask, so a mask that contains the value cannot be
        // matched again.
        for (size_t at = masked.find(value); at != std::string::npos;
             at = masked.find(value, at + std::strlen(k_site_secret_mask))) {
            masked.replace(at, value.size(), k_site_secret_mask);
        }
    };
    for (const auto& row : k_defaults) {
        if (!row.info.secret) {
            continue;
        }
        const std::string value = site_setting(row.info.key);
        if (value.empty()) {
            continue;
        }
        // The power scripts quote it for perl (a backslash before each of \ " $ @) and for python
        // (before \ and '); the longer forms go first, since the plain value may be part of them.
        for (const char* escaped : {"\\\"$@", "\\'"}) {
            // For the value a$b the perl form is a\$b, while the python form stays a$b, since it
            // escapes only backslash and quote.
            std::string quoted;
            for (char c : value) {
                if (std::strchr(escaped, c) != nullptr) {
                    quoted += '\\';
                }
                quoted += c;
            }
            replace_all(quoted);
        }
        replace_all(value);
    }
    return masked;
}

// Calls the locking public functions one at a time without holding g_mutex. Keys are padded to the
// longest key so the '=' signs line up, and secret values are never looked up.
std::string site_settings_listing() {
    const std::string file = site_settings_file();
    const std::string bench = site_settings_bench();
    std::string text = "settings file: " + (file.empty() ? std::string("none") : file) + "\n";
    text += "bench selected: " + (bench.empty() ? std::string("none") : "[bench " + bench + "]") + "\n\n";
    size_t width = 0;
    for (const auto& row : k_defaults) {
        width = std::max(width, std::string(row.info.key).size());
    }
    for (const auto& row : k_defaults) {
        const std::string key = row.info.key;
        const std::string value = row.info.secret ? "(secret, not shown)" : site_setting(key);
        text += key + std::string(width - key.size(), ' ') + " = " + value + "  (" +
                site_setting_origin(key) + ")\n";
    }
    return text;
}

// File problems plus range checks of KHBENCH_* variables for numeric keys; other environment
// variables and program overrides are not checked here.
std::vector<std::string> site_settings_problems() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    std::vector<std::string> problems = g_file_problems;
    for (const NUMBER_RANGE& range : k_number_ranges) {
        const std::string variable = environment_name(range.key);
        if (const char* value = std::getenv(variable.c_str())) {
            if (const std::string wrong = number_problem(range.key, value); !wrong.empty()) {
                problems.push_back("the environment variable " + variable + ": " + wrong);
            }
        }
    }
    return problems;
}

// Overrides are not consulted: a non-empty environment value, any [bench NAME] section, or a
// non-empty top-level file value of jtag_server or default_bench is enough to count as a
// configured bench.
bool site_settings_configure_a_bench() {
    std::lock_guard<std::mutex> lock(g_mutex);
    load_file_locked();
    if (!env(environment_name("jtag_server").c_str()).empty() ||
        !env(environment_name("default_bench").c_str()).empty() || !g_bench_order.empty()) {
        return true;
    }
    for (const char* key : {"jtag_server", "default_bench"}) {
        if (auto it = g_file_values.find(key); it != g_file_values.end() && !it->second.value.empty()) {
            return true;
        }
    }
    return false;
}
