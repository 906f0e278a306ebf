// Site settings: the values a real lab site changes (data folder, user ini file,
// JTAG server address, power-control host, script folders, SFL folders, mail).
//
// Lookup order for a key: an override set by the program (front end or tests),
// the environment variable KHBENCH_<KEY> (upper case), the section of the
// selected bench in the site INI file, the rest of the site INI file, the
// built-in default. The site INI file is $KHBENCH_CONFIG, else
// ~/.config/khbench/site.ini, else /etc/khbench/site.ini; its lines are
// "key = value", with '#' or ';' comments. A "[bench NAME]" header starts the
// settings of one bench (its JTAG server, cables, power control, ...), which
// hold only while that bench is selected; any other header returns to the
// settings of every bench.
#pragma once

#include <string>
#include <vector>

struct SITE_SETTING_INFO {
    const char* key;         // setting name
    const char* description; // one line for the README and --help
    bool secret;             // never logged or printed
};

// The value of a setting ("" for an unknown key without a value anywhere).
std::string site_setting(const std::string& key);
// Program overrides, highest priority; an empty value removes the override. `origin`
// says who set it, for site_setting_origin.
void site_setting_override(const std::string& key, const std::string& value,
                           const std::string& origin = "the program");
// Where the value of a key comes from, for messages: "the environment variable
// KHBENCH_JTAG_SERVER", "/etc/khbench/site.ini line 4", "/etc/khbench/site.ini line 9,
// [bench lab-3]", "the built-in default" or an override's origin.
std::string site_setting_origin(const std::string& key);
// True when nothing (override, environment, site file) gives the key a value: the built-in
// default applies.
bool site_setting_is_default(const std::string& key);
// Forgets cached file contents so that the next lookup reads the file again.
void site_settings_reload();
// What is wrong with the settings: a settings file that cannot be read, a line that is
// not "key = value", a section header that is not "[bench NAME]" or not closed, an
// unknown key (with the nearest known one), a value that is not a whole number or is
// outside the range its key takes (in the file or in a KHBENCH_<KEY> variable). Each
// names where: "FILE:LINE: unknown setting 'jtag_sever' (did you mean 'jtag_server'?)",
// "the environment variable KHBENCH_BENCH_ERROR_LIMIT: ...". Empty when all is well.
// Environment variables that are not setting keys (KHBENCH_CONFIG, KHBENCH_LIBEXEC) are
// not settings and are not checked.
std::vector<std::string> site_settings_problems();
// Whether the settings configure a site's bench at all: a JTAG server or a default bench
// in the environment or outside any section of the file, or a [bench NAME] section.
// When none does, the bench commands use the simulated lab.
bool site_settings_configure_a_bench();
// The path of the site INI file in use ("" when none exists).
std::string site_settings_file();
// The benches of the site INI file ("[bench NAME]" sections), in file order.
std::vector<std::string> site_bench_names();
// Selects the bench whose section's keys win over the rest of the file ("" = none);
// false (and nothing selected) when the file has no such bench.
bool site_settings_select_bench(const std::string& name);
// The selected bench ("" when none).
std::string site_settings_bench();
// Every known setting, for listings; secret values must be masked by the caller
// (site_settings_mask_secrets).
const std::vector<SITE_SETTING_INFO>& site_setting_catalogue();
bool site_setting_is_secret(const std::string& key);
// `text` with every secret setting's value in effect replaced by k_site_secret_mask: as it
// is, and as the power scripts write it in their quoted strings (perl and python escapes).
// For whatever may show a secret: a tool's output, a script's last words.
std::string site_settings_mask_secrets(const std::string& text);
inline constexpr const char* k_site_secret_mask = "********";
// The settings in force as text, for records: the settings file and the bench selected,
// then one line per known setting, "key = value  (origin)", where a secret's value reads
// "(secret, not shown)". The one place that prints every setting: secrets stay out.
std::string site_settings_listing();
