// Message library: numbered messages with typed, numbered arguments, posted to
// standard error (and to any installed sinks), suppression of chosen ids, the
// local debug channel and the internal-error report.
//
// A message is built from a raw text "TEXT/<severity letter><IDENTIFIER>" whose
// TEXT holds placeholders %n!s! (string) and %n!d! (signed 32-bit integer).
// Posting prints "error[ID]: TEXT" ("info[...]", "warning[...]") with the
// placeholders filled. The internal-error report throws PLATFORM_INTERNAL_ERROR,
// which only a front end catches.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

enum class MSG_SEVERITY { ERROR = 0, INFO = 1, WARNING = 2 };

const char* msg_severity_word(MSG_SEVERITY severity);

using MSG_ARG = std::variant<std::string, int32_t>;

class MSG_BASE {
public:
    explicit MSG_BASE(MSG_SEVERITY severity) : m_severity(severity) {}
    virtual ~MSG_BASE() = default;
    MSG_BASE(const MSG_BASE&) = default;
    MSG_BASE& operator=(const MSG_BASE&) = default;

    // Keeps the raw text and its arguments, in placeholder order.
    template <class... ARGS> void fill_args(const char* raw_text, const ARGS&... args) {
        std::vector<MSG_ARG> list;
        (list.push_back(to_arg(args)), ...);
        fill_arg_list(raw_text, std::move(list));
    }
    void fill_arg_list(const char* raw_text, std::vector<MSG_ARG> args);
    void set_id(uint32_t id) { m_id = id; }
    uint32_t get_id() const { return m_id; }
    MSG_SEVERITY get_severity() const { return m_severity; }
    // The identifier after the severity letter of the raw text ("PGMD_COMMON_...").
    const std::string& get_identifier() const { return m_identifier; }
    // The message text with every placeholder filled.
    std::string get_msg_text() const;
    // The arguments, in placeholder order.
    const std::vector<MSG_ARG>& get_args() const { return m_args; }
    virtual bool is_null() const { return false; }
    virtual void post();

private:
    static MSG_ARG to_arg(const std::string& s) { return s; }
    static MSG_ARG to_arg(const char* s) { return std::string(s); }
    static MSG_ARG to_arg(int32_t v) { return v; }
    static MSG_ARG to_arg(uint32_t v) { return static_cast<int32_t>(v); }

    MSG_SEVERITY m_severity;     // error, info or warning
    uint32_t m_id = 0;           // message number
    std::string m_text;          // raw text without the severity/identifier suffix
    std::string m_identifier;    // symbolic identifier
    std::vector<MSG_ARG> m_args; // arguments in placeholder order
};

class MSG_E : public MSG_BASE {
public:
    explicit MSG_E(void* report = nullptr) : MSG_BASE(MSG_SEVERITY::ERROR) { (void)report; }
};
class MSG_I : public MSG_BASE {
public:
    MSG_I() : MSG_BASE(MSG_SEVERITY::INFO) {}
};
class MSG_W : public MSG_BASE {
public:
    MSG_W() : MSG_BASE(MSG_SEVERITY::WARNING) {}
};
// Stand-ins for suppressed messages: no text, posting does nothing.
class MSG_I_NULL : public MSG_I {
public:
    bool is_null() const override { return true; }
    void post() override {}
};
class MSG_W_NULL : public MSG_W {
public:
    bool is_null() const override { return true; }
    void post() override {}
};

// Registers message numbers with their severity codes (0 error, 1 info, 2 warning)
// for the lifetime of the object.
class MSG_ID_REGISTRAR {
public:
    MSG_ID_REGISTRAR(const uint32_t* ids, const int* severities, int count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

    static bool is_registered(uint32_t id);
    static int registered_severity(uint32_t id); // -1 when the number is unknown

private:
    std::vector<uint32_t> m_ids; // numbers this object registered
};

// The set of suppressed message numbers. The default index also suppresses the
// numbers listed in the "suppress_messages" site setting.
class MSG_INDEX {
public:
    static MSG_INDEX* get_default_index();
    bool is_suppressed(uint32_t id) const;
    void suppress(uint32_t id);
    void unsuppress(uint32_t id);
    void clear();

private:
    mutable std::mutex m_mutex; // guards m_suppressed
    std::set<uint32_t> m_suppressed;
};

// Receives every posted message. The default sink prints to standard error.
using MSG_SINK = std::function<void(const MSG_BASE&)>;
// Installs a sink in addition to the standard-error printer; returns a handle for removal.
int msg_add_sink(MSG_SINK sink);
void msg_remove_sink(int handle);
// Turns the standard-error printer on or off (tests and quiet front ends).
void msg_set_stderr_output(bool enabled);

class PLATFORM_INTERNAL_ERROR : public std::runtime_error {
public:
    PLATFORM_INTERNAL_ERROR(std::string condition, std::string component, std::string file, int line);
    const std::string& condition() const { return m_condition; }
    const std::string& component() const { return m_component; }
    const std::string& file() const { return m_file; }
    int line() const { return m_line; }

private:
    std::string m_condition; // source text of the broken assumption
    std::string m_component; // reporting component
    std::string m_file;      // source file
    int m_line;              // source line
};

class MSG_INTERNAL_ERROR {
public:
    [[noreturn]] static void report(const char* condition, const char* component, const char* file, int line);
};

// Local debug channel: prints the formatted line to standard error when the
// debug level (site setting "debug_level", 0 by default) is at least `level`.
void msg_local_vdebug(int level, const char* format, va_list args);
void msg_local_debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int msg_get_debug_level();
void msg_set_debug_level(int level);
