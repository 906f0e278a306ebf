// orvant_sh: the simulated design suite's shell. `orvant_sh -t FILE.tcl` runs
// a project script in the current folder and compiles the project into
// <project>.sof there. The script language is a small Tcl subset (see
// suite/README.md): project_new, project_open, set_global_assignment,
// set_location_assignment, set_instance_assignment, execute_flow -compile,
// project_close, puts, package require. A project the script does not compile
// itself is compiled when the script ends.
//
// Compiling reads the Verilog sources, checks them (no template marker left,
// modules closed, brackets balanced, the top module present, no package pin
// used twice), takes the top module's parameters and pin attributes as the
// design record and writes the SOF with a bitstream of the configured size.
// All tool output goes to standard output; the exit status is 0 on success,
// 1 when the project cannot be compiled and 2 on a bad command line.
#include "khbench_version.h"
#include "orvant_formats.h"

#include "cfg/site_settings.h"
#include "line_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The size used whenever bitstream_size() finds no usable setting: the setting is empty, is not
// wholly a number, or is above orvant::k_bitstream_max_size.
constexpr uint32_t k_default_bitstream_size = 4096;

// project_new and project_open replace the whole state, so assignments made before either of them
// are dropped and never reach the SOF.
struct project_state {
    std::string name;                                           // project name
    // Keys are upper-cased and may repeat: each VERILOG_FILE entry adds a source, while global()
    // takes the last value of any other key.
    std::vector<std::pair<std::string, std::string>> globals;   // global assignments in order
    // A later location assignment for the same signal replaces the earlier one; at compile time
    // these entries override the pins taken from (* location *) attributes.
    std::map<std::string, std::string> pins;                    // signal -> package pin
    // Keys look like "led.IO_STANDARD": the -to target, a dot and the upper-cased assignment name.
    std::vector<std::pair<std::string, std::string>> instances; // "target.KEY" -> value
    // Set by execute_flow before it compiles, so run() does not compile a second time when the
    // script ends.
    bool compiled = false;                                      // execute_flow ran
};

// run() reads the script, joins continued lines, hands each command to execute() and finally calls
// compile() if no command did; all of them share m_project.
class shell {
public:
    explicit shell(std::string script) : m_script(std::move(script)) {}
    int run();

private:
    bool execute(const std::vector<std::string>& words, int line);
    bool compile();
    // Always returns false, so a caller can write `return error(...)` and the counted error also
    // ends the command.
    bool error(const std::string& text);
    std::string global(const std::string& key) const;

    std::string m_script;    // the script file
    project_state m_project; // the project being described
    // Printed in the final "was unsuccessful" line; it is never reset.
    int m_errors = 0;        // errors reported
};

void info(const std::string& text) {
    std::cout << "Info: " << text << "\n";
}
void warning(const std::string& text) {
    std::cout << "Warning: " << text << "\n";
}

bool shell::error(const std::string& text) {
    std::cout << "Error: " << text << "\n";
    ++m_errors;
    return false;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A script or source file within the limits of every text file (lines/line_reader.h);
// `problem` says why not.
std::string read_text(const std::string& path, std::string& problem) {
    std::string text;
    // Callers treat a non-empty `problem` as failure and then do not use the returned text.
    line_read_file(path, text, problem);
    return text;
}

// Splits one command into words: blanks separate, "..." and {...} group
// (braces nest), a backslash escapes the next character inside quotes.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& problem) {
    // Quoted and braced groups end their word even without a blank after them: `"a"b` gives the
    // two words a and b.
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string word;
        // A backslash is dropped and the next character kept as written: `"a\"b"` gives a"b. A
        // backslash as the last character of the line is kept, and the word then lacks its closing
        // quote.
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                }
                word += line[i++];
            }
            if (i >= line.size()) {
                problem = "missing closing quote";
                return false;
            }
            ++i;
        } else if (line[i] == '{') {
            int depth = 1;
            ++i;
            while (i < line.size() && depth > 0) {
                depth += line[i] == '{' ? 1 : (line[i] == '}' ? -1 : 0);
                if (depth > 0) {
                    word += line[i];
                }
                ++i;
            }
            if (depth != 0) {
                problem = "missing closing brace";
                return false;
            }
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
                word += line[i++];
            }
        }
        // "" and {} push an empty word, which a command then sees as a given but empty argument.
        words.push_back(word);
    }
    return true;
}

// "-name KEY VALUE [-to TARGET]" style options: the value after `option`.
bool option_value(const std::vector<std::string>& words, const std::string& option, std::string& value,
                  size_t& next) {
    // The search starts after the command name, needs a word after the option and takes the first
    // match. For `set_global_assignment -name DEVICE X`, value is DEVICE and next is 3, which
    // points at X.
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == option) {
            value = words[i + 1];
            next = i + 2;
            return true;
        }
    }
    return false;
}

// Removes at most one prefix and is case-sensitive: "@A5" and "PIN_A5" both give "A5", while
// "pin_a5" is kept as it is.
std::string normalise_pin(std::string pin) {
    if (!pin.empty() && pin[0] == '@') {
        pin = pin.substr(1);
    } else if (pin.rfind("PIN_", 0) == 0) {
        pin = pin.substr(4);
    }
    return pin;
}

int shell::run() {
    std::string unreadable;
    // The script is read before the banner is printed, but an unreadable script is reported only
    // after the banner.
    const std::string text = read_text(m_script, unreadable);
    info("Running orvant_sh -t " + m_script);
    if (!unreadable.empty()) {
        error("script " + unreadable);
        std::cout << "Error: orvant_sh was unsuccessful. " << m_errors << " errors\n";
        return 1;
    }
    // The default name is the script's stem ("top.tcl" gives "top"), so a script without
    // project_new or project_open still compiles top.sof from top.v.
    m_project.name = std::filesystem::path(m_script).stem().string();
    std::istringstream in(text);
    std::string line;
    std::string command;
    int number = 0;
    bool good = true;
    // The first failing command stops the script; the lines after it are neither run nor checked.
    while (good && std::getline(in, line)) {
        ++number;
        // Removing the CR lets scripts with CRLF line ends parse like LF ones, including a
        // backslash just before the CR.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A trailing backslash joins this line to the next with a blank between them. The line
        // number reported for the joined command is that of its last physical line.
        if (!line.empty() && line.back() == '\\') {
            command += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        command += line;
        const size_t first = command.find_first_not_of(" \t");
        // A line is a comment only when # is its first non-blank character; a # later on the line
        // is part of a word. Blank lines are skipped.
        if (first != std::string::npos && command[first] != '#') {
            std::vector<std::string> words;
            std::string problem;
            if (!split_words(command, words, problem)) {
                good = error(m_script + ":" + std::to_string(number) + ": " + problem);
            } else if (!words.empty()) {
                good = execute(words, number);
            }
        }
        command.clear();
    }
    // The closing compile happens only when every command succeeded and no execute_flow ran.
    if (good && !m_project.compiled) {
        good = compile();
    }
    if (!good) {
        std::cout << "Error: orvant_sh was unsuccessful. " << m_errors << " errors\n";
        return 1;
    }
    info("orvant_sh was successful. 0 errors");
    return 0;
}

bool shell::execute(const std::vector<std::string>& words, int line) {
    const std::string& name = words[0];
    // Every error from a command is prefixed with "script:line: ".
    const std::string where = m_script + ":" + std::to_string(line) + ": ";
    size_t next = 0;
    std::string value;
    if (name == "project_new") {
        if (words.size() < 2) {
            return error(where + "project_new needs a project name");
        }
        // -overwrite counts only as the third word.
        const bool overwrite = words.size() > 2 && words[2] == "-overwrite";
        m_project = project_state();
        m_project.name = words[1];
        const std::string qpf = m_project.name + ".qpf";
        if (!overwrite && std::filesystem::exists(qpf)) {
            return error(where + "project " + m_project.name + " already exists (use -overwrite)");
        }
        // errno is cleared so that an old value is not reported; EIO stands in when the stream
        // failed without setting errno.
        errno = 0;
        // The .qpf is written in the current folder and holds only the revision line. project_open
        // checks that this file exists but does not read it back.
        std::ofstream out(qpf, std::ios::trunc);
        out << "# orvant project file\nPROJECT_REVISION = \"" << m_project.name << "\"\n";
        if (!out.flush()) {
            return error(where + "cannot write " + qpf + " (" + std::strerror(errno != 0 ? errno : EIO) +
                         ")");
        }
        info("Created project " + m_project.name);
        return true;
    }
    if (name == "project_open") {
        if (words.size() < 2 || !std::filesystem::exists(words[1] + ".qpf")) {
            return error(where + "project " + (words.size() < 2 ? std::string() : words[1]) +
                         " does not exist");
        }
        // Only the name is kept from an opened project, so its assignments must be given again in
        // the script.
        m_project = project_state();
        m_project.name = words[1];
        return true;
    }
    if (name == "set_global_assignment") {
        // `next >= words.size()` catches a KEY given without a VALUE. The KEY is upper-cased,
        // while the value is kept as written.
        if (!option_value(words, "-name", value, next) || next >= words.size()) {
            return error(where + "usage: set_global_assignment -name KEY VALUE");
        }
        m_project.globals.emplace_back(upper(value), words[next]);
        return true;
    }
    if (name == "set_location_assignment") {
        std::string signal;
        // Exactly four words are accepted, so no other options may follow the signal.
        if (words.size() != 4 || words[2] != "-to") {
            return error(where + "usage: set_location_assignment PIN -to SIGNAL");
        }
        signal = words[3];
        m_project.pins[signal] = normalise_pin(words[1]);
        return true;
    }
    if (name == "set_instance_assignment") {
        std::string target;
        size_t after_to = 0;
        // Both options may appear in any order. `after_to` is not used, because the value is
        // always the word after the KEY.
        if (!option_value(words, "-name", value, next) || next >= words.size() ||
            !option_value(words, "-to", target, after_to)) {
            return error(where + "usage: set_instance_assignment -name KEY VALUE -to TARGET");
        }
        // For example, `-name io_standard 3.3V -to led` stores "led.IO_STANDARD" with the value
        // 3.3V.
        m_project.instances.emplace_back(target + "." + upper(value), words[next]);
        return true;
    }
    if (name == "execute_flow") {
        if (words.size() != 2 || words[1] != "-compile") {
            return error(where + "usage: execute_flow -compile");
        }
        // The flag is set before compile() runs; a failed compile returns false and so stops the
        // script.
        m_project.compiled = true;
        return compile();
    }
    // Both commands are accepted and do nothing. After project_close, later assignments still go
    // to the same project.
    if (name == "project_close" || (name == "package" && words.size() >= 2 && words[1] == "require")) {
        return true;
    }
    if (name == "puts") {
        // Only the last word is printed, so `puts stdout hi` prints "hi" followed by a line end.
        std::cout << (words.size() > 1 ? words.back() : std::string()) << "\n";
        return true;
    }
    return error(where + "invalid command name \"" + name + "\"");
}

// Scans every entry so that the last assignment of a key wins. An absent key and an empty value
// both give "".
std::string shell::global(const std::string& key) const {
    std::string value;
    for (const auto& [k, v] : m_project.globals) {
        if (k == key) {
            value = v;
        }
    }
    return value;
}

// Removes // and /* */ comments, keeping line ends and (* *) attributes.
std::string strip_comments(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // The line end itself is not skipped, so the next pass copies it and line numbers are
        // kept.
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            for (size_t k = i; k < (end == std::string::npos ? text.size() : end + 2); ++k) {
                if (text[k] == '\n') {
                    out += '\n';
                }
            }
            i = end == std::string::npos ? text.size() : end + 2;
        } else if (text[i] == '"') {
            const size_t end = text.find('"', i + 1);
            const size_t stop = end == std::string::npos ? text.size() : end + 1;
            out += text.substr(i, stop - i);
            i = stop;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// '$' counts as an identifier character, as in Verilog system names.
bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Positions of a whole word in the text.
std::vector<size_t> find_words(const std::string& text, const std::string& word) {
    std::vector<size_t> found;
    // Searching again from at+1 finds every occurrence. The boundary test rejects "module" inside
    // "endmodule" because the 'd' before it is an identifier character.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool left = at == 0 || !is_ident_char(text[at - 1]);
        const bool right = at + word.size() >= text.size() || !is_ident_char(text[at + word.size()]);
        if (left && right) {
            found.push_back(at);
        }
    }
    return found;
}

// Leading blanks are skipped. When no identifier character follows, the result is empty and `at`
// stays on that character, so callers must advance it themselves.
std::string next_identifier(const std::string& text, size_t& at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    const size_t start = at;
    while (at < text.size() && is_ident_char(text[at])) {
        ++at;
    }
    return text.substr(start, at - start);
}

// A single instance is filled across all the sources; a name seen twice keeps its last value.
struct verilog_design {
    std::map<std::string, std::string> parameters; // top module parameters
    std::map<std::string, std::string> pins;       // signal -> package pin from (* location *) attributes
};

// Checks one source and collects the top module's parameters and pins.
bool check_verilog(const std::string& file, const std::string& raw, const std::string& top, bool& top_found,
                   verilog_design& design, std::string& problem) {
    // Markers are searched for in the raw text, before comments are removed, so a marker inside a
    // comment is also rejected. The line is 1 plus the newlines before the match.
    for (const char* marker : {"&KH_AUTO_", "&SFL_AUTO_", "#KH_AUTO_SUPPORT_", "^^"}) {
        const size_t at = raw.find(marker);
        if (at != std::string::npos) {
            const size_t line =
                1 + static_cast<size_t>(std::count(raw.begin(), raw.begin() + static_cast<long>(at), '\n'));
            problem =
                file + ":" + std::to_string(line) + ": template marker \"" + marker + "\" left in the source";
            return false;
        }
    }
    const std::string text = strip_comments(raw);
    const std::vector<size_t> modules = find_words(text, "module");
    const std::vector<size_t> ends = find_words(text, "endmodule");
    // The m-th "module" is paired with the m-th "endmodule" below, so the counts must agree and at
    // least one module must exist.
    if (modules.size() != ends.size() || modules.empty()) {
        problem = file + ": " + std::to_string(modules.size()) + " module(s) but " +
                  std::to_string(ends.size()) + " endmodule(s)";
        return false;
    }
    int round = 0;
    int square = 0;
    int curly = 0;
    // Counting stops at the first closer without an opener, so ") (" fails even though it nets to
    // zero. Brackets inside string literals are counted too.
    for (char c : text) {
        round += c == '(' ? 1 : (c == ')' ? -1 : 0);
        square += c == '[' ? 1 : (c == ']' ? -1 : 0);
        curly += c == '{' ? 1 : (c == '}' ? -1 : 0);
        if (round < 0 || square < 0 || curly < 0) {
            break;
        }
    }
    if (round != 0 || square != 0 || curly != 0) {
        problem = file + ": unbalanced brackets";
        return false;
    }
    for (size_t m = 0; m < modules.size(); ++m) {
        // 6 is the length of "module"; the name is the identifier after it.
        size_t at = modules[m] + 6;
        const std::string name = next_identifier(text, at);
        // Only the top module's body is searched; the other modules are checked only for the
        // counts and brackets above.
        if (name != top) {
            continue;
        }
        top_found = true;
        const std::string body = text.substr(modules[m], ends[m] - modules[m]);
        // Only names directly after the keyword are collected: in `#(parameter W = 8, D = 4)` W is
        // recorded and D is not.
        for (const char* keyword : {"parameter", "localparam"}) {
            for (size_t p : find_words(body, keyword)) {
                size_t k = p + std::string(keyword).size();
                std::string ident = next_identifier(body, k);
                // Type words are skipped, so `parameter integer W = 8` records W.
                while (ident == "integer" || ident == "signed" || ident == "string") {
                    ident = next_identifier(body, k);
                }
                while (k < body.size() && std::isspace(static_cast<unsigned char>(body[k]))) {
                    ++k;
                }
                // A range is skipped and the name read after it: `parameter [7:0] INIT = 8'hA5`
                // records INIT with the value 8'hA5.
                if (k < body.size() && body[k] == '[') {
                    k = body.find(']', k) + 1;
                    ident = next_identifier(body, k);
                }
                const size_t eq = body.find('=', k);
                if (ident.empty() || eq == std::string::npos) {
                    continue;
                }
                size_t stop = eq + 1;
                bool quoted = false;
                // The value ends at the first , ; or ) outside double quotes, so `NAME = "a,b";`
                // keeps a,b whole.
                while (stop < body.size() &&
                       (quoted || (body[stop] != ',' && body[stop] != ';' && body[stop] != ')'))) {
                    quoted = body[stop] == '"' ? !quoted : quoted;
                    ++stop;
                }
                std::string value = body.substr(eq + 1, stop - eq - 1);
                const size_t first = value.find_first_not_of(" \t\n");
                const size_t last = value.find_last_not_of(" \t\n");
                // The value is trimmed of blanks, tabs and line ends, then one pair of surrounding
                // quotes is removed: "\"abc\"" gives abc.
                value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                design.parameters[ident] = value;
            }
        }
        // For `(* location = "PIN_A5" *) output led,`, the pin is A5 and the signal is led.
        for (size_t at_attr = body.find("(*"); at_attr != std::string::npos;
             at_attr = body.find("(*", at_attr + 2)) {
            const size_t close = body.find("*)", at_attr);
            if (close == std::string::npos) {
                break;
            }
            const std::string attribute = body.substr(at_attr + 2, close - at_attr - 2);
            // "location" may appear anywhere in the attribute; the first quoted string in it is
            // taken as the pin.
            const size_t key = attribute.find("location");
            const size_t q1 = attribute.find('"');
            const size_t q2 = q1 == std::string::npos ? q1 : attribute.find('"', q1 + 1);
            if (key == std::string::npos || q2 == std::string::npos) {
                continue;
            }
            const std::string pin = normalise_pin(attribute.substr(q1 + 1, q2 - q1 - 1));
            size_t stop = close + 2;
            // The declaration ends at the first , ; ) or line end after the attribute.
            while (stop < body.size() && body[stop] != ',' && body[stop] != ';' && body[stop] != ')' &&
                   body[stop] != '\n') {
                ++stop;
            }
            const std::string declaration = body.substr(close + 2, stop - close - 2);
            std::string signal;
            // The last identifier wins, so in `output wire [3:0] led` the digits and keywords are
            // passed over and led is taken.
            for (size_t k = 0; k < declaration.size();) {
                const std::string word = next_identifier(declaration, k);
                if (word.empty()) {
                    ++k;
                } else {
                    signal = word;
                }
            }
            // Fails when the attribute has no identifier after it on its line, or when its quoted
            // pin is empty after normalise_pin.
            if (signal.empty() || pin.empty()) {
                problem = file + ": location attribute without a signal";
                return false;
            }
            design.pins[signal] = pin;
        }
    }
    return true;
}

uint32_t bitstream_size() {
    std::map<std::string, std::string> settings;
    std::string ignored;
    std::string text;
    // bitstream_size in orvant.ini in the current folder comes first; a missing file, a failed
    // read or an absent key falls through to the site setting.
    if (std::filesystem::exists("orvant.ini") && orvant::read_setup_file("orvant.ini", settings, ignored)) {
        text = settings["bitstream_size"];
    }
    // "site" explicitly defers to the site-wide setting.
    if (text.empty() || text == "site") {
        text = site_setting("suite_bitstream_size");
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x1000" gives 4096. Trailing
    // characters, as in "4096 bytes", fall back to the default.
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value > orvant::k_bitstream_max_size) {
        return k_default_bitstream_size;
    }
    return static_cast<uint32_t>(value);
}

bool shell::compile() {
    const std::string& project = m_project.name;
    info("Compiling project " + project);
    // DEVICE is the one required assignment; its last value is the one used.
    const std::string device_name = global("DEVICE");
    if (device_name.empty()) {
        return error("project " + project + " has no DEVICE assignment");
    }
    const orvant::device_info* device = orvant::find_device(device_name);
    const std::string family = global("FAMILY");
    // FAMILY is compared without regard to case, and only when the device is in the table and
    // FAMILY is set.
    if (device && !family.empty() && upper(family) != upper(device->family)) {
        return error("device " + device_name + " is not a member of family " + family);
    }
    // An unknown device is still compiled: its IDCODE is 0 and its family in the SOF is the FAMILY
    // assignment.
    if (!device) {
        warning("device " + device_name + " is not in the device table; its IDCODE is left 0");
    }
    std::vector<std::string> sources;
    // Sources are read in assignment order. With no VERILOG_FILE, <project>.v is read.
    for (const auto& [key, value] : m_project.globals) {
        if (key == "VERILOG_FILE") {
            sources.push_back(value);
        }
    }
    if (sources.empty()) {
        sources.push_back(project + ".v");
    }
    std::string top = global("TOP_LEVEL_ENTITY");
    if (top.empty()) {
        top = project;
    }
    verilog_design design;
    bool top_found = false;
    // The first unreadable or failing source stops the compile; top_found may be set by any one of
    // them.
    for (const std::string& source : sources) {
        std::string problem;
        const std::string raw = read_text(source, problem);
        if (!problem.empty()) {
            return error("source file " + problem);
        }
        if (!check_verilog(source, raw, top, top_found, design, problem)) {
            return error(problem);
        }
        info("Read source file " + source);
    }
    if (!top_found) {
        return error("top-level module " + top + " not found");
    }
    // Pins from the script override the pins from source attributes for the same signal.
    std::map<std::string, std::string> pins = design.pins;
    for (const auto& [signal, pin] : m_project.pins) {
        pins[signal] = pin;
    }
    std::map<std::string, std::string> pin_users;
    // Signals are visited in name order, so with led and clk both on A5 the error reads "pin A5 is
    // assigned to both clk and led".
    for (const auto& [signal, pin] : pins) {
        const auto [it, inserted] = pin_users.emplace(pin, signal);
        if (!inserted) {
            return error("pin " + pin + " is assigned to both " + it->second + " and " + signal);
        }
    }

    orvant::bitstream stream;
    stream.idcode = device ? device->idcode : 0;
    stream.device_hash = orvant::device_hash(device_name);
    stream.filler_size = bitstream_size();
    stream.design = design.parameters;
    // These three keys are set after the parameters, so they replace any parameters of the same
    // names.
    stream.design["PROJECT"] = project;
    stream.design["DEVICE"] = upper(device_name);
    stream.design["TOP"] = top;
    const std::vector<uint8_t> bits = orvant::encode_bitstream(stream);

    orvant::object_file sof;
    sof.kind = "SOF";
    sof.set_field("project", project);
    sof.set_field("device", upper(device_name));
    sof.set_field("family", device ? device->family : family);
    sof.set_field("idcode", "0x" + orvant::hex8(stream.idcode));
    sof.set_field("top", top);
    for (const auto& [key, value] : m_project.globals) {
        sof.set_field("assignment." + key, value);
    }
    for (const auto& [target, value] : m_project.instances) {
        sof.set_field("instance." + target, value);
    }
    for (const auto& [key, value] : design.parameters) {
        sof.set_field("param." + key, value);
    }
    for (const auto& [signal, pin] : pins) {
        sof.set_field("pin." + signal, pin);
    }
    // The encoded bits are decoded again before writing; the design_id field comes from the
    // decoded copy, so a stream that does not decode writes no SOF.
    orvant::bitstream decoded;
    std::string problem;
    if (!orvant::decode_bitstream(bits, decoded, problem)) {
        return error("internal bitstream check failed: " + problem);
    }
    sof.set_field("design_id", "0x" + orvant::hex8(decoded.design_id));
    sof.set_field("bitstream_size", std::to_string(bits.size()));
    sof.add_section("bitstream", bits);
    const std::string output = project + ".sof";
    // The SOF goes to <project>.sof in the current folder.
    if (!orvant::write_object_file(output, sof, problem)) {
        return error(problem);
    }
    info(std::to_string(design.parameters.size()) + " parameters, " + std::to_string(pins.size()) + " pins");
    info("Wrote " + output + " (" + std::to_string(bits.size()) + " bitstream bytes) for " +
         upper(device_name));
    return true;
}

void usage(std::ostream& out) {
    out << "usage: orvant_sh -t FILE.tcl\n"
           "Runs the project script FILE.tcl in the current folder and compiles the project\n"
           "into <project>.sof (see the suite's README for the script commands).\n";
}

} // namespace

int main(int argc, char** argv) {
    // --help and --version are recognised only as the sole argument and exit 0.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        usage(std::cout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << khbench_version_line("orvant_sh") << "\n";
        return 0;
    }
    // Any other command line prints the usage to standard error and exits 2.
    if (argc != 3 || std::string(argv[1]) != "-t") {
        usage(std::cerr);
        return 2;
    }
    shell tool(argv[2]);
    const int status = tool.run();
    // Flushing here pushes all tool output, which goes to standard output, out before the exit
    // status is returned.
    std::cout.flush();
    return status;
}
