// Message library implementation: raw-text parsing, placeholder filling,
// registration, suppression, sinks, debug channel and internal errors.
#include "msg/msg.h"

#include "cfg/site_settings.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// Guards registry(); the table is a function-local static so it exists on first use, even for
// registrars built during static initialisation elsewhere.
std::mutex g_registry_mutex;
std::map<uint32_t, int>& registry() {
    static std::map<uint32_t, int> table; // number -> severity code
    return table;
}

// Sinks are kept by handle, so post calls them in the order they were added; next_handle only
// grows, so a removed handle is never reused.
struct SINKS {
    std::mutex mutex;
    std::map<int, MSG_SINK> sinks;
    int next_handle = 1;
    bool stderr_output = true;
};
SINKS& sinks() {
    static SINKS s;
    return s;
}

// Set by msg_set_debug_level, or read from "debug_level" on the first msg_get_debug_level call.
int g_debug_level = -1; // -1: not read from the settings yet

// A string argument is used as it is, a number in decimal.
std::string format_arg(const MSG_ARG& arg) {
    if (const auto* s = std::get_if<std::string>(&arg)) {
        return *s;
    }
    return std::to_string(std::get<int32_t>(arg));
}

} // namespace

const char* msg_severity_word(MSG_SEVERITY severity) {
    switch (severity) {
    case MSG_SEVERITY::ERROR:
        return "error";
    case MSG_SEVERITY::INFO:
        return "info";
    case MSG_SEVERITY::WARNING:
        return "warning";
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return "error";
}

void MSG_BASE::fill_arg_list(const char* raw_text, std::vector<MSG_ARG> args) {
    std::string raw = raw_text ? raw_text : "";
    const size_t slash = raw.rfind('/');
    if (slash != std::string::npos && slash + 1 < raw.size() &&
        (raw[slash + 1] == 'E' || raw[slash + 1] == 'I' || raw[slash + 1] == 'W')) {
        m_text = raw.substr(0, slash);
        m_identifier = raw.substr(slash + 2);
    } else {
        m_text = raw;
        m_identifier.clear();
    }
    m_args = std::move(args);
}

// Replaces each "%n!s!" or "%n!d!" with argument n (1-based); anything else is
// copied as it stands, so a stray '%' in a text survives.
std::string MSG_BASE::get_msg_text() const {
    std::string out;
    out.reserve(m_text.size() + 32);
    // With text "%1!s! has %2!d! pins" and arguments "VV5" and 484 the result is "VV5 has 484
    // pins"; a number with no argument, as "%3!s!" with two, leaves nothing in its place.
    for (size_t i = 0; i < m_text.size();) {
        if (m_text[i] == '%') {
            size_t j = i + 1;
            size_t number = 0;
            while (j < m_text.size() && m_text[j] >= '0' && m_text[j] <= '9') {
                number = number * 10 + static_cast<size_t>(m_text[j] - '0');
                ++j;
            }
            // j > i + 1 demands at least one digit and j + 2 < size the whole "!s!" or "!d!", so
            // "%1!s" at the end is copied as text.
            if (j > i + 1 && j + 2 < m_text.size() && m_text[j] == '!' &&
                (m_text[j + 1] == 's' || m_text[j + 1] == 'd') && m_text[j + 2] == '!') {
                if (number >= 1 && number <= m_args.size()) {
                    out += format_arg(m_args[number - 1]);
                }
                i = j + 3;
                continue;
            }
        }
        out += m_text[i++];
    }
    return out;
}

// Sinks are copied under the lock and called after it is released, so a sink may add or remove
// sinks or post a message without deadlocking on s.mutex; a sink removed meanwhile may still get
// this message.
void MSG_BASE::post() {
    SINKS& s = sinks();
    std::vector<MSG_SINK> targets;
    bool to_stderr = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        to_stderr = s.stderr_output;
        for (auto& [handle, sink] : s.sinks) {
            targets.push_back(sink);
        }
    }
    if (to_stderr) {
        // The line reads like "warning[1234]: text".
        const std::string line = std::string(msg_severity_word(m_severity)) + "[" + std::to_string(m_id) +
                                 "]: " + get_msg_text() + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    for (auto& sink : targets) {
        sink(*this);
    }
}

// ids and severities are parallel arrays of count entries; a later registration of the same id
// replaces its severity, and the ids are kept for the destructor to remove.
MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const uint32_t* ids, const int* severities, int count) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (int i = 0; i < count; ++i) {
        registry()[ids[i]] = severities[i];
        m_ids.push_back(ids[i]);
    }
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (uint32_t id : m_ids) {
        registry().erase(id);
    }
}

bool MSG_ID_REGISTRAR::is_registered(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return registry().count(id) != 0;
}

int MSG_ID_REGISTRAR::registered_severity(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = registry().find(id);
    // -1 marks an id that is not registered.
    return it == registry().end() ? -1 : it->second;
}

MSG_INDEX* MSG_INDEX::get_default_index() {
    // The lambda runs once under the language's guarded static initialisation, and the index is
    // never deleted, so it stays valid through program exit.
    static MSG_INDEX* index = [] {
        auto* created = new MSG_INDEX();
        std::stringstream list(site_setting("suppress_messages"));
        std::string item;
        while (std::getline(list, item, ',')) {
            char* end = nullptr;
            // strtoul skips leading blanks and stops at the first non-digit, so in "12, 40,x,7a"
            // the ids 12, 40 and 7 are suppressed and "x" is skipped.
            const unsigned long id = std::strtoul(item.c_str(), &end, 10);
            if (end != item.c_str()) {
                created->suppress(static_cast<uint32_t>(id));
            }
        }
        return created;
    }();
    return index;
}

bool MSG_INDEX::is_suppressed(uint32_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_suppressed.count(id) != 0;
}
void MSG_INDEX::suppress(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_suppressed.insert(id);
}
void MSG_INDEX::unsuppress(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_suppressed.erase(id);
}
void MSG_INDEX::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_suppressed.clear();
}

int msg_add_sink(MSG_SINK sink) {
    SINKS& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Handles start at 1, so 0 never names a sink.
    const int handle = s.next_handle++;
    s.sinks[handle] = std::move(sink);
    return handle;
}

void msg_remove_sink(int handle) {
    SINKS& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks.erase(handle);
}

void msg_set_stderr_output(bool enabled) {
    SINKS& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the standard error copy is switched; sinks are still called by post.
    s.stderr_output = enabled;
}

PLATFORM_INTERNAL_ERROR::PLATFORM_INTERNAL_ERROR(std::string condition, std::string component,
                                                 std::string file, int line)
    : std::runtime_error("Internal error: " + condition + " (" + component + ", " + file + ":" +
                         std::to_string(line) + ")"),
      m_condition(std::move(condition)), m_component(std::move(component)), m_file(std::move(file)),
      m_line(line) {}

// Reports by throwing, so control never returns to the caller; null pointers become "".
void MSG_INTERNAL_ERROR::report(const char* condition, const char* component, const char* file, int line) {
    throw PLATFORM_INTERNAL_ERROR(condition ? condition : "", component ? component : "", file ? file : "",
                                  line);
}

int msg_get_debug_level() {
    if (g_debug_level < 0) {
        // atoi gives 0 for an unset or non-numeric setting, so level 0 is then kept.
        g_debug_level = std::atoi(site_setting("debug_level").c_str());
    }
    return g_debug_level;
}

void msg_set_debug_level(int level) {
    g_debug_level = level;
}

void msg_local_vdebug(int level, const char* format, va_list args) {
    // A message prints when its level is at most the current one, so level 0 shows at the default
    // level 0.
    if (msg_get_debug_level() < level) {
        return;
    }
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void msg_local_debug(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The list is handed on once, and va_end follows its only use.
    msg_local_vdebug(level, format, args);
    va_end(args);
}
