// Parser and writer of the khjtagserver configuration file: "key = value" lines in
// [server] and [cable] sections, '#' and ';' comments. Every key is checked; unknown
// keys, bad numbers, missing names or addresses and duplicate ids are errors with
// the line. The writer gives what the parser reads back unchanged.
#include "server_config.h"

#include "line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace khjtag {

namespace {

// Removes spaces, tabs and carriage returns from both ends, so lines from CRLF files lose their
// trailing \r; a line that is all blanks becomes "".
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Cuts at the first '#' or ';' anywhere in the line, not only at its start, so no value can
// contain either: "name = a#b" yields the name "a".
std::string strip_comment(const std::string& line) {
    const size_t mark = line.find_first_of("#;");
    return mark == std::string::npos ? line : line.substr(0, mark);
}

// Accepts only plain decimal digits with no sign or spaces. The ten-digit cap keeps std::stoull
// from overflowing, and 4294967296 still passes that cap and is then refused by `limit`. On a
// refusal `value` may already have been overwritten.
bool parse_number(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return value <= limit;
}

// Holds the state between lines: call line() once per line in order, then finish() once. Settings
// before any section header go to the server, and settings after a [cable] header go to the newest
// cable.
class PARSER {
public:
    PARSER(const std::string& origin, SERVER_CONFIG& config) : m_origin(origin), m_config(config) {}

    bool line(const std::string& raw, int number) {
        // Recorded before anything else so that fail() reports this line.
        m_line = number;
        const std::string text = trim(strip_comment(raw));
        if (text.empty()) {
            return true;
        }
        // The trimmed text must match a header exactly, so "[ server ]" is an unknown section.
        if (text.front() == '[') {
            return section(text);
        }
        // Splits at the first '=', so the value keeps any later ones: "tcp_token = ab==" gives the
        // value "ab==".
        const size_t equal = text.find('=');
        if (equal == std::string::npos) {
            return fail("expected 'key = value'");
        }
        // A key repeated within a section is not an error; the last value wins.
        return setting(trim(text.substr(0, equal)), trim(text.substr(equal + 1)));
    }

    // Runs after the whole file because name, address and port may come in any order within a
    // section. The port default is filled before the id because the derived id hashes the port.
    // Duplicates are caught whether ids were given or derived, and checking stops at the first bad
    // cable, leaving earlier cables already filled in.
    bool finish() {
        std::set<uint32_t> ids;
        for (CABLE_CONFIG& cable : m_config.cables) {
            // Errors found here are reported at the cable's [cable] header line.
            m_line = cable.line;
            if (cable.name.empty() || cable.address.empty()) {
                return fail("cable without name or address");
            }
            if (cable.port.empty()) {
                cable.port = "xvc@" + cable.address;
            }
            if (cable.id == 0) {
                cable.id = derived_cable_id(cable.name, cable.port);
            }
            if (!ids.insert(cable.id).second) {
                return fail("duplicate cable id " + std::to_string(cable.id));
            }
        }
        return true;
    }

    const std::string& error() const { return m_error; }

private:
    // Always returns false so callers can write `return fail(...)`; the text has the form
    // "origin:line: reason".
    bool fail(const std::string& reason) {
        m_error = m_origin + ":" + std::to_string(m_line) + ": " + reason;
        return false;
    }

    bool section(const std::string& text) {
        if (text == "[server]") {
            m_in_cable = false;
            return true;
        }
        if (text == "[cable]") {
            m_in_cable = true;
            // Each [cable] header starts a new entry, so two headers make two cables. A later
            // [server] header only switches keys back to the server.
            m_config.cables.push_back(CABLE_CONFIG{});
            m_config.cables.back().line = m_line;
            return true;
        }
        return fail("unknown section " + text);
    }

    bool setting(const std::string& key, const std::string& value) {
        // m_in_cable is set only after a push, so cables.back() always exists here.
        return m_in_cable ? cable_setting(m_config.cables.back(), key, value) : server_setting(key, value);
    }

    bool server_setting(const std::string& key, const std::string& value) {
        uint64_t number = 0;
        if (key == "name") {
            m_config.server_name = value;
        } else if (key == "socket") {
            m_config.socket_path = value;
        } else if (key == "socket_mode") {
            // Only these exact spellings are accepted ("600" is refused), and they are stored as
            // the octal values 0600 and 0660.
            if (value != "0600" && value != "0660") {
                return fail("socket_mode must be 0600 (the server's user only) or 0660 (its group too)");
            }
            m_config.socket_mode = value == "0600" ? 0600 : 0660;
        } else if (key == "socket_group") {
            m_config.socket_group = value;
        } else if (key == "tcp_port") {
            if (!parse_number(value, 65535, number)) {
                return fail("bad tcp_port '" + value + "'");
            }
            m_config.tcp_port = static_cast<uint16_t>(number);
        } else if (key == "tcp_token") {
            static const char k_token_chars[] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.+/=";
            // The allowed characters leave out '#', ';' and spaces, which strip_comment and trim
            // would remove anyway.
            if (value.empty() || value.size() > 127 ||
                value.find_first_not_of(k_token_chars) != std::string::npos) {
                return fail("tcp_token must be 1 to 127 letters, digits or - _ . + / =");
            }
            m_config.tcp_token = value;
        } else if (key == "busy_poll_us") {
            // Unlike the time-outs below, 0 is allowed here.
            if (!parse_number(value, 10000, number)) {
                return fail("bad busy_poll_us '" + value + "' (0 to 10000)");
            }
            m_config.busy_poll_us = static_cast<uint32_t>(number);
        } else if (key == "hello_timeout_ms" || key == "stall_timeout_ms" || key == "frame_timeout_ms") {
            // Zero is refused, so each of these time-outs is at least 1 ms.
            if (!parse_number(value, 3600000, number) || number == 0) {
                return fail("bad " + key + " '" + value + "' (1 to 3600000)");
            }
            (key == "hello_timeout_ms"   ? m_config.hello_timeout_ms
             : key == "stall_timeout_ms" ? m_config.stall_timeout_ms
                                         : m_config.frame_timeout_ms) = static_cast<uint32_t>(number);
        } else if (key == "frame_memory_mb") {
            if (!parse_number(value, 65536, number) || number == 0) {
                return fail("bad frame_memory_mb '" + value + "' (1 to 65536)");
            }
            m_config.frame_memory_mb = static_cast<uint32_t>(number);
        } else {
            return fail("unknown server key '" + key + "'");
        }
        return true;
    }

    bool cable_setting(CABLE_CONFIG& cable, const std::string& key, const std::string& value) {
        uint64_t number = 0;
        if (key == "name") {
            cable.name = value;
        } else if (key == "backend") {
            if (value != "xvc") {
                return fail("unknown backend '" + value + "'");
            }
            cable.backend = value;
        } else if (key == "address") {
            // Only checks that a colon exists; the host and port are not resolved here.
            if (value.rfind(':') == std::string::npos) {
                return fail("address must be host:port");
            }
            cable.address = value;
        } else if (key == "port") {
            cable.port = value;
        } else if (key == "id") {
            // Zero is refused because an id of 0 means "derive one" in finish().
            if (!parse_number(value, UINT32_MAX, number) || number == 0) {
                return fail("bad id '" + value + "'");
            }
            cable.id = static_cast<uint32_t>(number);
        } else if (key == "tck_hz") {
            if (!parse_number(value, UINT32_MAX, number)) {
                return fail("bad tck_hz '" + value + "'");
            }
            cable.tck_hz = static_cast<uint32_t>(number);
        } else if (key == "max_devices") {
            if (!parse_number(value, 1024, number) || number == 0) {
                return fail("bad max_devices '" + value + "' (1 to 1024)");
            }
            cable.max_devices = static_cast<uint32_t>(number);
        } else if (key == "xvc_budget") {
            if (value != "shared" && value != "per_vector") {
                return fail("xvc_budget must be shared or per_vector");
            }
            cable.xvc_budget_per_vector = value == "per_vector";
        } else if (key == "queue_writes") {
            if (value != "yes" && value != "no") {
                return fail("queue_writes must be yes or no");
            }
            cable.queue_writes = value == "yes";
        } else if (key == "queue_delay_us") {
            // Zero is refused even when queue_writes is no.
            if (!parse_number(value, 1000000, number) || number == 0) {
                return fail("bad queue_delay_us '" + value + "' (1 to 1000000)");
            }
            cable.queue_delay_us = static_cast<uint32_t>(number);
        } else {
            return fail("unknown cable key '" + key + "'");
        }
        return true;
    }

    std::string m_origin;    // file name for messages
    SERVER_CONFIG& m_config; // result
    bool m_in_cable = false; // inside a [cable] section
    int m_line = 0;          // current line number
    std::string m_error;     // first error
};

} // namespace

// A 32-bit FNV-1a hash over the name, a newline and the port. Names and ports come from single
// lines, so the newline keeps ("ab","c") and ("a","bc") apart. A hash of 0 becomes 1 because 0
// means unset. Two cables may still collide, which finish() reports as a duplicate.
uint32_t derived_cable_id(const std::string& name, const std::string& port) {
    uint32_t hash = 2166136261u;
    for (const char c : name + '\n' + port) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

bool parse_server_config(const std::string& text, const std::string& origin, SERVER_CONFIG& config,
                         std::string& error) {
    // Reset first, so a failed parse leaves only the part read before the error.
    config = SERVER_CONFIG{};
    PARSER parser(origin, config);
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Line numbers start at 1, and parsing stops at the first bad line.
        if (!parser.line(raw, ++number)) {
            error = parser.error();
            return false;
        }
    }
    if (!parser.finish()) {
        error = parser.error();
        return false;
    }
    return true;
}

bool read_server_config(const std::string& path, SERVER_CONFIG& config, std::string& error) {
    // Within the limits of every text file (lines/line_reader.h): a folder or a runaway file is refused.
    std::string text;
    if (!line_read_file(path, text, error)) {
        return false;
    }
    // The path is used as the origin, so messages read "path:line: reason".
    return parse_server_config(text, path, config, error);
}

// Writes only what the parser would not fill in by itself: values equal to the struct defaults are
// skipped. A cable's name and address are always written because finish() requires them.
std::string format_server_config(const SERVER_CONFIG& config) {
    const SERVER_CONFIG defaults;
    const CABLE_CONFIG cable_defaults;
    std::ostringstream out;
    out << "[server]\n";
    if (!config.server_name.empty()) {
        out << "name = " << config.server_name << "\n";
    }
    if (!config.socket_path.empty()) {
        out << "socket = " << config.socket_path << "\n";
    }
    if (config.socket_mode != defaults.socket_mode) {
        // The octal manipulator turns 0600 into "600" after the literal "0", giving "0600";
        // std::dec restores decimal for later fields.
        out << "socket_mode = 0" << std::oct << config.socket_mode << std::dec << "\n";
    }
    if (!config.socket_group.empty()) {
        out << "socket_group = " << config.socket_group << "\n";
    }
    if (config.tcp_port != defaults.tcp_port) {
        out << "tcp_port = " << config.tcp_port << "\n";
    }
    if (!config.tcp_token.empty()) {
        out << "tcp_token = " << config.tcp_token << "\n";
    }
    if (config.busy_poll_us != defaults.busy_poll_us) {
        out << "busy_poll_us = " << config.busy_poll_us << "\n";
    }
    if (config.hello_timeout_ms != defaults.hello_timeout_ms) {
        out << "hello_timeout_ms = " << config.hello_timeout_ms << "\n";
    }
    if (config.stall_timeout_ms != defaults.stall_timeout_ms) {
        out << "stall_timeout_ms = " << config.stall_timeout_ms << "\n";
    }
    if (config.frame_timeout_ms != defaults.frame_timeout_ms) {
        out << "frame_timeout_ms = " << config.frame_timeout_ms << "\n";
    }
    if (config.frame_memory_mb != defaults.frame_memory_mb) {
        out << "frame_memory_mb = " << config.frame_memory_mb << "\n";
    }
    for (const CABLE_CONFIG& cable : config.cables) {
        out << "[cable]\nname = " << cable.name << "\n";
        if (!cable.backend.empty()) {
            out << "backend = " << cable.backend << "\n";
        }
        out << "address = " << cable.address << "\n";
        if (!cable.port.empty()) {
            out << "port = " << cable.port << "\n";
        }
        // After a parse, a derived id is nonzero, so it is written out explicitly here; only an id
        // of 0 is left for the parser to derive again.
        if (cable.id != 0) {
            out << "id = " << cable.id << "\n";
        }
        if (cable.tck_hz != cable_defaults.tck_hz) {
            out << "tck_hz = " << cable.tck_hz << "\n";
        }
        if (cable.max_devices != cable_defaults.max_devices) {
            out << "max_devices = " << cable.max_devices << "\n";
        }
        // Written only when true, since false is the parser's default.
        if (cable.xvc_budget_per_vector) {
            out << "xvc_budget = per_vector\n";
        }
        if (cable.queue_writes != cable_defaults.queue_writes) {
            out << "queue_writes = " << (cable.queue_writes ? "yes" : "no") << "\n";
        }
        if (cable.queue_delay_us != cable_defaults.queue_delay_us) {
            out << "queue_delay_us = " << cable.queue_delay_us << "\n";
        }
    }
    return out.str();
}

bool write_server_config(const std::string& path, const SERVER_CONFIG& config, std::string& error) {
    const std::string text = format_server_config(config);
    // O_TRUNC replaces existing contents; mode 0600 applies only when the file is created, and an
    // existing file keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs whenever the file was opened, even after a failed write, so the descriptor is
    // never left open.
    const bool closed = fd >= 0 && ::close(fd) == 0;
    if (!written || !closed) {
        error = path + ": cannot be written";
        return false;
    }
    return true;
}

} // namespace khjtag
