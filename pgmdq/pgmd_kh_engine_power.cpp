// PGMD_KH_ENGINE, power control: the bench power supply is switched through the
// site's power-control host. A generated perl script logs into that host by telnet
// and runs a generated python script there, which logs into the supply's controller
// and issues the `powercntl` commands. The remote-update bench has fixed power-cycle
// command lines instead, and the kestrel has a slot power register. The same two
// scripts, with the bare `powercntl` report only, read the supply's rails back.
//
// Every site value (host, user, password, supply address, script folders,
// interpreters, command lines) is a site setting. The scripts carry the password,
// so they are created readable by their owner only and removed after every call,
// whatever its outcome; values written into the scripts are checked first so that
// no setting or slot text can change what a script does. Neither the password nor
// the scripts' contents are ever logged. While the scripts exist they are registered
// with the platform's interrupt handler, which removes them when a signal ends the
// program, and a file guardian outside the program's process group removes them
// when the program ends otherwise (SIGKILL, a crash; platform/thr). A switch that
// fails keeps its cause (a script that failed or ran into the tool time limit,
// scripts that could not be written) for the caller, which says what the failure
// means where it happened.
#include "pgmd_kh_engine.h"
#include "pgmd_scope_guard.h"

#include "cfg/site_settings.h"
#include "pgmd_kh_generator.h"
#include "thr/thr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <utility>

namespace {

const char* const k_on_script = "powercntl_on.py";
const char* const k_off_script = "powercntl_off.py";
const char* const k_status_script = "powercntl_status.py";
const char* const k_capture_file = "debug.txt";
const char* const k_perl_script = "powercntl.pl";

// Values that are written into the scripts. Each kind allows only characters that
// mean nothing to perl's double-quoted strings, python's single-quoted strings and
// the remote shell.
enum class VALUE_KIND { NAME, ADDRESS, PATH, VOLTAGE };

bool allowed(char c, VALUE_KIND kind) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (kind) {
    case VALUE_KIND::NAME:
        return alnum || c == '.' || c == '_' || c == '-';
    case VALUE_KIND::ADDRESS:
        return alnum || c == '.' || c == '_' || c == '-' || c == ':' || c == '/';
    case VALUE_KIND::PATH:
        return alnum || c == '.' || c == '_' || c == '-' || c == '/' || c == '+';
    case VALUE_KIND::VOLTAGE:
        return (c >= '0' && c <= '9') || c == '.';
    }
    return false;
}

bool valid_value(const std::string& value, VALUE_KIND kind) {
    if (value.empty() || (kind == VALUE_KIND::VOLTAGE && (value.front() == '.' || value.back() == '.'))) {
        return false;
    }
    for (char c : value) {
        if (!allowed(c, kind)) {
            return false;
        }
    }
    return true;
}

void post_power_error(const std::string& text) {
    pgmd_post(PGMD_COMMON_BENCH_REPORT(text), nullptr);
}

// Why the last run of the power-control script failed, for the bench fault.
std::string script_failure(int status) {
    if (thr_last_run_timed_out()) {
        return "Power control failed -- the power-control script " + std::string(k_perl_script) +
               " did not finish within " + std::to_string(thr_tool_timeout_s()) +
               " s (tool_timeout_s) and was stopped";
    }
    return "Power control failed -- the power-control script " + std::string(k_perl_script) +
           " exited with status " + std::to_string(status);
}

// Pause of a long power-off in milliseconds (setting remote_update_off_pause_ms, 3000 by default);
// false when the setting is not a whole number of at most ten minutes.
bool long_off_pause(unsigned& milliseconds) {
    const std::string text = site_setting("remote_update_off_pause_ms");
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > 600000) {
        post_power_error("Power control setting \"remote_update_off_pause_ms\" is not a whole number of "
                         "milliseconds from 0 to 600000");
        return false;
    }
    milliseconds = static_cast<unsigned>(std::stoul(text));
    return true;
}

// A setting written into the scripts; posts which one is wrong (never its value).
bool checked_setting(const char* key, VALUE_KIND kind, std::string& value) {
    value = site_setting(key);
    if (valid_value(value, kind)) {
        return true;
    }
    post_power_error(std::string("Power control setting \"") + key +
                     "\" is missing or holds characters it cannot "
                     "carry");
    return false;
}

// The password inside a perl double-quoted string or a python single-quoted string.
std::string escaped(const std::string& text, const char* specials) {
    std::string out;
    for (char c : text) {
        for (const char* s = specials; *s; ++s) {
            if (c == *s) {
                out += '\\';
                break;
            }
        }
        out += c;
    }
    return out;
}

bool printable(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Creates a new file that only its owner can read and writes the lines, each
// followed by a line feed. An existing file of that name is replaced. 0, or the errno
// of the call that failed (a full or read-only disk).
int write_private_script(const std::string& path, const std::vector<std::string>& lines) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    int error = thr_write_all(fd, text.data(), text.size()) ? 0 : (errno == 0 ? ENOSPC : errno);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// The scripts and the capture file live outside the working folder (the script
// folder is a site setting), so they are removed here directly.
void remove_power_file(const std::string& path) {
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

// The files of one power-control exchange (the perl and the python script, which hold the
// password, and the capture file): registered, before they exist, for removal should a signal
// end the program, and with the file guardian (started here when the program has none yet)
// should anything else end it; removed when the exchange ends; no stale capture file read as
// this exchange's.
class POWER_FILES {
public:
    POWER_FILES(const std::string& perl, const std::string& python, const std::string& capture)
        : m_guarded(thr_start_file_guardian()), m_perl(perl), m_python(python), m_capture(capture),
          m_perl_registered(perl), m_python_registered(python), m_capture_registered(capture) {
        remove_power_file(m_capture);
    }
    ~POWER_FILES() {
        remove_power_file(m_perl);
        remove_power_file(m_python);
        remove_power_file(m_capture);
    }
    POWER_FILES(const POWER_FILES&) = delete;
    POWER_FILES& operator=(const POWER_FILES&) = delete;

private:
    const bool m_guarded;                               // a file guardian runs (else signals only)
    std::string m_perl;                                 // perl script in the working folder
    std::string m_python;                               // python script in the script folder
    std::string m_capture;                              // capture file the host writes back
    const THR_REMOVE_ON_INTERRUPT m_perl_registered;    // perl script removed on a signal
    const THR_REMOVE_ON_INTERRUPT m_python_registered;  // python script removed on a signal
    const THR_REMOVE_ON_INTERRUPT m_capture_registered; // capture file removed on a signal
};

// Folder text with a trailing separator, through the generator's path helper.
std::string folder_with_separator(const std::string& folder) {
    PGMD_KH_GENERATOR generator;
    return generator.make_sure_folder_with_seperator(folder);
}

} // namespace

// ---------------------------------------------------------------------------
// Bench supply through the power-control host
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::powercntl_bench(bool on, std::vector<std::string>* results, std::string slot0,
                                     std::string slot1, std::string slot2, std::string slot3) {
    const std::string script_setting = site_setting("power_script_dir");
    const std::string cwd = FIO_FILE_SYSTEM::get_current_directory();
    const char* const k_not_written =
        "Power control failed -- the power-control scripts could not be written (see the report above)";
    m_power_failure.clear();
    m_script_error.clear();
    if (script_setting.empty() || cwd.empty()) {
        post_power_error("Power control setting \"power_script_dir\" is missing");
        m_power_failure = k_not_written;
        return false;
    }
    const std::string script_dir = folder_with_separator(script_setting);
    const std::string python_script = script_dir + (on ? k_on_script : k_off_script);
    const std::string capture_file = script_dir + k_capture_file;
    const std::string perl_script = folder_with_separator(cwd) + k_perl_script;
    // Whatever happens below, no script or capture file stays behind, not even when a signal
    // ends the program while they exist.
    const POWER_FILES files(perl_script, python_script, capture_file);

    std::string host_dir;
    const bool written =
        checked_setting("power_host_script_dir", VALUE_KIND::PATH, host_dir) &&
        create_powercntl_python(python_script, folder_with_separator(host_dir) + k_capture_file, on, slot0,
                                slot1, slot2, slot3, results) &&
        create_powercntl_perl(perl_script, on);
    if (!written) {
        // A script the disk did not take is named with the system's reason.
        m_power_failure =
            m_script_error.empty() ? k_not_written : "Power control failed -- " + m_script_error;
        return false;
    }
    std::string perl = site_setting("power_perl");
    if (perl.empty()) {
        perl = "perl";
    }
    const std::string command = thr_shell_quote(perl) + " " + thr_shell_quote(perl_script);
    int status = run_power_command(command);
    status = run_power_command(command);
    if (on) {
        status = run_power_command(command);
    }
    if (status != 0) {
        m_power_failure = script_failure(status);
    }
    return status == 0;
}

bool PGMD_KH_ENGINE::write_script(const std::string& path, const std::vector<std::string>& lines) {
    const int error = write_private_script(path, lines);
    if (error == 0) {
        return true;
    }
    const std::string reason = std::strerror(error);
    pgmd_post(PGMD_COMMON_FILE_NOT_WRITTEN(path, reason), nullptr);
    m_script_error = path + ": cannot be written (" + reason + ")";
    return false;
}

int PGMD_KH_ENGINE::run_power_command(const std::string& command) {
    msg_local_debug(2, "Power control: running the power-control script");
    return thr_run(command);
}

bool PGMD_KH_ENGINE::create_powercntl_perl(FIO_PATH script, bool on) {
    return write_powercntl_perl(script, on ? k_on_script : k_off_script);
}

bool PGMD_KH_ENGINE::write_powercntl_perl(FIO_PATH script, const std::string& python_name) {
    std::string host;
    std::string user;
    std::string python;
    std::string host_dir;
    if (!checked_setting("power_host", VALUE_KIND::NAME, host) ||
        !checked_setting("power_user", VALUE_KIND::NAME, user) ||
        !checked_setting("power_python", VALUE_KIND::PATH, python) ||
        !checked_setting("power_host_script_dir", VALUE_KIND::PATH, host_dir)) {
        return false;
    }
    const std::string password = site_setting("power_password");
    if (!printable(password)) {
        post_power_error("Power control setting \"power_password\" holds control characters");
        return false;
    }
    host_dir = folder_with_separator(host_dir);
    const std::vector<std::string> lines = {
        "use Net::Telnet ();",
        "$t = new Net::Telnet (Timeout => 600, Prompt => '/bash-3.2\\$ $/');",
        "$t->open(\"" + host + "\");",
        "$t->login(\"" + user + "\", \"" + escaped(password, "\\\"$@") + "\");",
        "$t->cmd(\"" + python + " " + host_dir + python_name + "\");",
        "$t->close;",
    };
    return write_script(script.str(), lines);
}

bool PGMD_KH_ENGINE::create_powercntl_python(FIO_PATH script, std::string capture_file, bool on,
                                             std::string slot0, std::string slot1, std::string slot2,
                                             std::string slot3, std::vector<std::string>* results) {
    std::string command = "powercntl off";
    if (on) {
        for (const std::string* slot : {&slot0, &slot1, &slot2, &slot3}) {
            if (!valid_value(*slot, VALUE_KIND::VOLTAGE)) {
                post_power_error("Invalid slot supply voltage \"" + *slot + "\"");
                return false;
            }
        }
        command = "powercntl 1 " + slot0 + " 2 3.3 3 " + slot1 + " 4 " + slot2 + " 5 1.2 6 " + slot3 + " 7 5";
    }
    if (!write_powercntl_python(script, capture_file, command)) {
        return false;
    }
    if (on && results) {
        results->push_back(command);
    }
    return true;
}

bool PGMD_KH_ENGINE::write_powercntl_python(FIO_PATH script, const std::string& capture_file,
                                            const std::string& command) {
    std::string host;
    std::string user;
    std::string address;
    if (!checked_setting("power_host", VALUE_KIND::NAME, host) ||
        !checked_setting("power_user", VALUE_KIND::NAME, user) ||
        !checked_setting("power_supply_address", VALUE_KIND::ADDRESS, address)) {
        return false;
    }
    if (!valid_value(capture_file, VALUE_KIND::PATH)) {
        post_power_error("Power control capture file path holds characters it cannot carry");
        return false;
    }
    const std::string password = site_setting("power_password");
    if (!printable(password)) {
        post_power_error("Power control setting \"power_password\" holds control characters");
        return false;
    }
    std::vector<std::string> lines = {
        "import pexpect",
        "PROMPT = r\"\\$|\\%|\\>\"",
        "p=pexpect.spawn('ssh " + user + "@" + host + "')",
        "i=p.expect(['assword', PROMPT])",
        "if i==0:",
        "   i=p.sendline('" + escaped(password, "\\'") + "')",
        "   p.expect(PROMPT)",
        "else:",
        "   print(\"Do not need password\")",
        "p.sendline('telnet " + address + " > " + capture_file + "')",
        "p.expect(PROMPT)",
        "p.sendline('source /etc/profile')",
    };
    if (!command.empty()) {
        lines.push_back("p.sendline('" + command + "')");
    }
    lines.insert(lines.end(), {"p.sendline('powercntl')", "p.sendline('exit')", "p.close()"});
    return write_script(script.str(), lines);
}

bool PGMD_KH_ENGINE::read_powercntl_bench(std::vector<std::string>& rails) {
    rails.clear();
    const std::string script_setting = site_setting("power_script_dir");
    const std::string cwd = FIO_FILE_SYSTEM::get_current_directory();
    if (script_setting.empty() || cwd.empty()) {
        post_power_error("Power control setting \"power_script_dir\" is missing");
        return false;
    }
    const std::string script_dir = folder_with_separator(script_setting);
    const std::string python_script = script_dir + k_status_script;
    const std::string capture_file = script_dir + k_capture_file;
    const std::string perl_script = folder_with_separator(cwd) + k_perl_script;
    const POWER_FILES files(perl_script, python_script, capture_file);
    std::string host_dir;
    if (!checked_setting("power_host_script_dir", VALUE_KIND::PATH, host_dir) ||
        !write_powercntl_python(python_script, folder_with_separator(host_dir) + k_capture_file, "") ||
        !write_powercntl_perl(perl_script, k_status_script)) {
        return false;
    }
    std::string perl = site_setting("power_perl");
    if (perl.empty()) {
        perl = "perl";
    }
    if (run_power_command(thr_shell_quote(perl) + " " + thr_shell_quote(perl_script)) != 0) {
        return false;
    }
    std::ifstream report(capture_file);
    std::string line;
    while (std::getline(report, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            rails.push_back(line);
        }
    }
    return !rails.empty();
}

// ---------------------------------------------------------------------------
// Kestrel power register and the remote-update bench's power cycle
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::powercntl_kestrel(bool on) {
    return kestrel_simply_write(PGMD_KESTREL_IP_POWER, 48, on ? 0 : 0x5555555555555555ULL, true);
}

bool PGMD_KH_ENGINE::powercycle_kestrel(bool separate, bool long_off) {
    const std::string power_off = site_setting("remote_update_power_off");
    const std::string power_on = site_setting("remote_update_power_on");
    const std::string power_cycle = site_setting("remote_update_powercycle");
    if (!separate) {
        return run_power_command(power_cycle) == 0 && run_power_command(power_cycle) == 0;
    }
    unsigned pause_ms = 0;
    if (long_off && !long_off_pause(pause_ms)) {
        return false;
    }
    if (run_power_command(power_off) != 0 || run_power_command(power_off) != 0) {
        return false;
    }
    if (long_off) {
        if (run_power_command(power_off) != 0) {
            return false;
        }
        thr_sleep(pause_ms);
        if (run_power_command(power_on) != 0) {
            return false;
        }
    }
    return run_power_command(power_on) == 0 && run_power_command(power_on) == 0;
}

bool PGMD_KH_ENGINE::double_confirm_powercntl_bench(bool expect_off, std::string* lines, DWORD count) {
    if (count == 0 || lines == nullptr) {
        return false;
    }
    DWORD rail = 1;
    bool reference_off = false;
    bool ended = false;
    for (DWORD i = 0; i < count && !ended; ++i) {
        const std::string prefix = stl_raw_sprintf("Rail: %d", static_cast<int>(rail));
        if (lines[i].compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const bool off = lines[i].size() > 3 && lines[i].find("OFF", 3) != std::string::npos;
        if (rail == 1) {
            reference_off = off;
        } else if (off != reference_off) {
            return false;
        }
        if (rail == 7) {
            ended = true;
        } else {
            ++rail;
        }
    }
    return (ended || rail == 7) && reference_off == expect_off;
}
