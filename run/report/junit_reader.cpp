// JUnit reports read back. A small XML reader (elements, attributes, text, CDATA,
// comments, the five named entities and character references; the prolog and a
// DOCTYPE are skipped, nesting is limited) builds a tree, which is then read the
// way write_junit_report writes it. Reports of other tools are read as far as they
// carry the same elements; what they lack stays empty.
//
// A soak run's report may be gigabytes, so reading stays linear and lean: every
// search for a reference ends where the text or value it belongs to ends, the tree
// keeps only the elements, attributes and texts a report is read for (the tables
// below), everything else is checked as XML and dropped as it is read, and each
// testcase becomes its outcome as soon as it ends. So the memory is the file's text
// and the outcomes read from it, whatever the file holds (a million attributes, a
// million foreign elements).
// The file is read whole, without a size limit; a folder and a file holding a NUL
// byte (no XML does: /dev/zero, a binary file) are refused as soon as they are met.
#include "junit_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace {

// The elements a report is read for; others are checked and dropped with what they hold.
constexpr std::string_view k_kept_elements[] = {
    "testsuites", "testsuite",  "properties", "property",     "testcase",     "failure",   "error",
    "skipped",    "flakyError", "rerunError", "flakyFailure", "rerunFailure", "system-out"};
// The attributes a report is read for; others are checked and dropped.
constexpr std::string_view k_kept_attributes[] = {"name",  "timestamp", "hostname", "time",
                                                  "value", "message",   "type"};
// The one element whose text is read.
constexpr std::string_view k_text_element = "system-out";

template <size_t N> bool listed(const std::string_view (&table)[N], std::string_view name) {
    return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

struct XML_ELEMENT {
    std::string name;                                            // tag name
    std::vector<std::pair<std::string, std::string>> attributes; // kept attribute values, unescaped
    std::string text;                                            // the text directly inside it (system-out)
    std::vector<XML_ELEMENT> children;                           // kept child elements in order
    std::vector<TEST_OUTCOME>
        outcomes; // a testsuite's testcases, each read as it ends (not kept as elements)
    const XML_ELEMENT* child(const std::string& tag) const {
        for (const XML_ELEMENT& element : children) {
            if (element.name == tag) {
                return &element;
            }
        }
        return nullptr;
    }
    std::string attribute(const std::string& key) const {
        for (const auto& [name, value] : attributes) {
            if (name == key) {
                return value;
            }
        }
        return "";
    }
};

constexpr size_t k_max_depth = 64; // deeper nesting is not a report

TEST_OUTCOME read_testcase(const XML_ELEMENT& testcase);

class XML_PARSER {
public:
    explicit XML_PARSER(const std::string& text) : m_text(text) {}

    bool parse(XML_ELEMENT& root, std::string& error) {
        skip_misc();
        if (!element(root, 0, true)) {
            error = problem();
            return false;
        }
        skip_misc();
        if (m_failure.empty() && m_at != m_text.size()) {
            m_failure = "text after the root element";
        }
        if (!m_failure.empty()) {
            error = problem();
            return false;
        }
        return true;
    }

private:
    std::string problem() const {
        size_t line = 1;
        for (size_t i = 0; i < m_at && i < m_text.size(); ++i) {
            line += m_text[i] == '\n';
        }
        return std::to_string(line) + ": " + (m_failure.empty() ? "malformed XML" : m_failure);
    }
    bool fail(const std::string& what) {
        if (m_failure.empty()) {
            m_failure = what;
        }
        return false;
    }
    bool starts(const char* prefix) const {
        return m_text.compare(m_at, std::char_traits<char>::length(prefix), prefix) == 0;
    }
    void skip_blanks() {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) {
            ++m_at;
        }
    }
    bool skip_past(const char* end) {
        const size_t found = m_text.find(end, m_at);
        if (found == std::string::npos) {
            m_at = m_text.size();
            return fail(std::string("missing \"") + end + "\"");
        }
        m_at = found + std::char_traits<char>::length(end);
        return true;
    }
    // Blanks, the prolog, comments and a DOCTYPE around the root element.
    void skip_misc() {
        for (;;) {
            skip_blanks();
            if (starts("<?")) {
                skip_past("?>");
            } else if (starts("<!--")) {
                skip_past("-->");
            } else if (starts("<!DOCTYPE")) {
                skip_past(">");
            } else {
                return;
            }
        }
    }
    static bool name_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    std::string name() {
        const size_t start = m_at;
        while (m_at < m_text.size() && name_char(m_text[m_at])) {
            ++m_at;
        }
        return m_text.substr(start, m_at - start);
    }
    // The first `c` in [from, end), or npos: a search that never runs past the text
    // or value it belongs to, so the reading stays linear in the document.
    size_t find_before(char c, size_t from, size_t end) const {
        const void* found = std::memchr(m_text.data() + from, c, end - from);
        return found == nullptr ? std::string::npos : static_cast<const char*>(found) - m_text.data();
    }
    // Appends the text from m_at to `end`, resolving references (to `out` when given;
    // without it the text is only checked).
    bool unescape(size_t end, std::string* out) {
        while (m_at < end) {
            const size_t amp = find_before('&', m_at, end);
            if (amp == std::string::npos) {
                if (out != nullptr) {
                    out->append(m_text, m_at, end - m_at);
                }
                m_at = end;
                return true;
            }
            if (out != nullptr) {
                out->append(m_text, m_at, amp - m_at);
            }
            const size_t semi = find_before(';', amp, std::min(end, amp + 11));
            if (semi == std::string::npos) {
                m_at = amp;
                return fail("a '&' that starts no reference");
            }
            const std::string ref = m_text.substr(amp + 1, semi - amp - 1);
            static const std::map<std::string, char> k_named = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (const auto found = k_named.find(ref); found != k_named.end()) {
                if (out != nullptr) {
                    *out += found->second;
                }
            } else if (ref.size() > 1 && ref[0] == '#') {
                const bool hex = ref[1] == 'x';
                const std::string digits = ref.substr(hex ? 2 : 1);
                if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                                   : "0123456789") != std::string::npos) {
                    m_at = amp;
                    return fail("a bad character reference");
                }
                if (out != nullptr) {
                    append_utf8(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10), *out);
                }
            } else {
                m_at = amp;
                return fail("an unknown entity &" + ref + ";");
            }
            m_at = semi + 1;
        }
        return true;
    }
    static void append_utf8(unsigned long code, std::string& out) {
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Reads the attributes of a start tag; keeps those of k_kept_attributes when `keep`.
    bool attributes(XML_ELEMENT& element, bool keep) {
        for (;;) {
            skip_blanks();
            if (m_at >= m_text.size()) {
                return fail("an unfinished start tag <" + element.name + ">");
            }
            if (m_text[m_at] == '>' || starts("/>")) {
                return true;
            }
            const std::string key = name();
            skip_blanks();
            if (key.empty() || m_at >= m_text.size() || m_text[m_at] != '=') {
                return fail("a bad attribute in <" + element.name + ">");
            }
            ++m_at;
            skip_blanks();
            const char quote = m_at < m_text.size() ? m_text[m_at] : '\0';
            const size_t end =
                quote == '"' || quote == '\'' ? m_text.find(quote, m_at + 1) : std::string::npos;
            if (end == std::string::npos) {
                return fail("an unquoted or unfinished attribute value in <" + element.name + ">");
            }
            ++m_at;
            if (!keep || !listed(k_kept_attributes, key)) {
                if (!unescape(end, nullptr)) {
                    return false;
                }
                m_at = end + 1;
                continue;
            }
            std::string value;
            if (!unescape(end, &value)) {
                return false;
            }
            m_at = end + 1;
            const auto same = std::find_if(element.attributes.begin(), element.attributes.end(),
                                           [&key](const auto& attribute) { return attribute.first == key; });
            if (same != element.attributes.end()) {
                same->second = std::move(value); // a repeated attribute: the last one holds
            } else {
                element.attributes.emplace_back(key, std::move(value));
            }
        }
    }
    // Reads an element into `element`. It belongs to the tree when its parent does
    // (`parent_kept`) and it is the root or one of k_kept_elements: then its kept
    // attributes, its kept children and, for k_text_element, its text are kept;
    // otherwise it is only checked.
    bool element(XML_ELEMENT& element, size_t depth, bool parent_kept) {
        if (depth >= k_max_depth) {
            return fail("elements nested too deeply");
        }
        if (!starts("<")) {
            return fail(depth == 0 ? "not a JUnit report (no XML element)" : "no element");
        }
        ++m_at;
        element.name = name();
        if (element.name.empty()) {
            return fail("a '<' that starts no element");
        }
        const bool keep = parent_kept && (depth == 0 || listed(k_kept_elements, element.name));
        if (!attributes(element, keep)) {
            return false;
        }
        if (starts("/>")) {
            m_at += 2;
            return true;
        }
        ++m_at; // '>'
        return content(element, depth, keep);
    }
    bool content(XML_ELEMENT& element, size_t depth, bool keep) {
        std::string* text = keep && element.name == k_text_element ? &element.text : nullptr;
        for (;;) {
            const size_t open = m_text.find('<', m_at);
            if (open == std::string::npos) {
                m_at = m_text.size();
                return fail("<" + element.name + "> is not closed");
            }
            if (!unescape(open, text)) {
                return false;
            }
            if (starts("</")) {
                m_at += 2;
                const std::string closing = name();
                skip_blanks();
                if (closing != element.name || !starts(">")) {
                    return fail("<" + element.name + "> closed by </" + closing + ">");
                }
                ++m_at;
                return true;
            }
            if (starts("<![CDATA[")) {
                const size_t start = m_at + 9;
                if (!skip_past("]]>")) {
                    return false;
                }
                if (text != nullptr) {
                    text->append(m_text, start, m_at - 3 - start);
                }
            } else if (starts("<!--")) {
                if (!skip_past("-->")) {
                    return false;
                }
            } else if (starts("<?")) {
                if (!skip_past("?>")) {
                    return false;
                }
            } else {
                XML_ELEMENT child;
                if (!this->element(child, depth + 1, keep)) {
                    return false;
                }
                if (keep && element.name == "testsuite" && child.name == "testcase") {
                    // Read at once, so that only one testcase is ever held as elements.
                    element.outcomes.push_back(read_testcase(child));
                } else if (keep && listed(k_kept_elements, child.name)) {
                    element.children.push_back(std::move(child));
                }
            }
        }
    }

    const std::string& m_text; // the document
    size_t m_at = 0;           // read position
    std::string m_failure;     // the first problem found
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

double seconds_of(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && value >= 0 && value < 1e9 ? value : 0;
}

std::map<std::string, std::string> properties_of(const XML_ELEMENT& element) {
    std::map<std::string, std::string> values;
    if (const XML_ELEMENT* properties = element.child("properties")) {
        for (const XML_ELEMENT& property : properties->children) {
            if (property.name == "property") {
                values[property.attribute("name")] = property.attribute("value");
            }
        }
    }
    return values;
}

// Every value of the properties named `name`, in order (a name may repeat).
std::vector<std::string> property_values(const XML_ELEMENT& element, const std::string& name) {
    std::vector<std::string> values;
    if (const XML_ELEMENT* properties = element.child("properties")) {
        for (const XML_ELEMENT& property : properties->children) {
            if (property.name == "property" && property.attribute("name") == name) {
                values.push_back(property.attribute("value"));
            }
        }
    }
    return values;
}

// A system-out: the RESULT line (or the command of a test not run), then messages and
// attachment lines.
void read_output(const std::string& text, std::string& first, std::vector<std::string>& messages,
                 std::vector<std::string>* attachments) {
    const std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (attachments && line.rfind("[[ATTACHMENT|", 0) == 0 && line.size() > 15 &&
            line.compare(line.size() - 2, 2, "]]") == 0) {
            attachments->push_back(line.substr(13, line.size() - 15));
        } else if (i == 0) {
            first = line;
        } else {
            messages.push_back(line);
        }
    }
}

// "RESULT 3 ==> CMD ... - Fail" -> "CMD ...".
std::string command_of_result(const std::string& line) {
    const size_t arrow = line.find(" ==> ");
    if (line.rfind("RESULT ", 0) != 0 || arrow == std::string::npos) {
        return line;
    }
    std::string command = line.substr(arrow + 5);
    for (const char* tail : {" - Pass", " - Fail"}) {
        const size_t size = std::char_traits<char>::length(tail);
        if (command.size() >= size && command.compare(command.size() - size, size, tail) == 0) {
            command.resize(command.size() - size);
        }
    }
    return command;
}

TEST_OUTCOME read_testcase(const XML_ELEMENT& testcase) {
    TEST_OUTCOME outcome;
    outcome.seconds = seconds_of(testcase.attribute("time"));
    std::map<std::string, std::string> properties = properties_of(testcase);
    outcome.bench_warnings = property_values(testcase, "bench_warning");
    for (const char* field : {"DUT", "scheme", "VCCPGM", "memory", "clock"}) {
        const auto found = properties.find(field);
        if (found == properties.end()) {
            outcome.fields.clear();
            break;
        }
        outcome.fields.push_back(found->second);
    }
    const std::string line = properties["line"];
    if (!line.empty() && line.size() < 10 && line.find_first_not_of("0123456789") == std::string::npos) {
        outcome.line_number = std::atoi(line.c_str());
    }
    const std::string round = properties["round"];
    if (!round.empty() && round.size() < 10 && round.find_first_not_of("0123456789") == std::string::npos) {
        outcome.round = static_cast<unsigned>(std::atoi(round.c_str()));
    }
    outcome.verdict = TEST_VERDICT::PASSED;
    for (const XML_ELEMENT& child : testcase.children) {
        if (child.name == "failure") {
            outcome.verdict = TEST_VERDICT::FAILED;
            outcome.reason = child.attribute("message");
        } else if (child.name == "error") {
            // A report of an older khbench has no type: its bench errors' reasons said so.
            outcome.reason = child.attribute("message");
            const std::string type = child.attribute("type");
            const bool bench =
                type == "bench" || (type.empty() && outcome.reason.rfind("Bench error: ", 0) == 0);
            outcome.verdict = bench ? TEST_VERDICT::BENCH_ERROR : TEST_VERDICT::INTERNAL_ERROR;
        } else if (child.name == "skipped") {
            outcome.reason = child.attribute("message");
            outcome.verdict = outcome.reason == "not run" ? TEST_VERDICT::NOT_RUN : TEST_VERDICT::SKIPPED;
            if (outcome.verdict == TEST_VERDICT::NOT_RUN) {
                outcome.reason.clear();
            }
        } else if (child.name == "flakyError" || child.name == "rerunError" || child.name == "flakyFailure" ||
                   child.name == "rerunFailure") {
            TEST_ATTEMPT attempt;
            attempt.reason = child.attribute("message");
            if (const XML_ELEMENT* out = child.child("system-out")) {
                read_output(out->text, attempt.result_line, attempt.messages, nullptr);
            }
            outcome.attempts.push_back(std::move(attempt));
        }
    }
    std::string first;
    if (const XML_ELEMENT* out = testcase.child("system-out")) {
        read_output(out->text, first, outcome.messages, &outcome.attachments);
    }
    if (first.rfind("RESULT ", 0) == 0) {
        outcome.result_line = first;
        outcome.command = command_of_result(first);
    } else if (!first.empty()) {
        outcome.command = first;
    } else {
        // Another tool's report: the test's name stands for its command.
        outcome.command = testcase.attribute("name");
    }
    if (outcome.verdict == TEST_VERDICT::NOT_RUN && outcome.messages == std::vector<std::string>{"not run"}) {
        outcome.messages.clear();
    }
    return outcome;
}

JUNIT_SUITE read_suite(XML_ELEMENT& element) {
    JUNIT_SUITE suite;
    suite.name = element.attribute("name");
    suite.timestamp = element.attribute("timestamp");
    suite.hostname = element.attribute("hostname");
    suite.seconds = seconds_of(element.attribute("time"));
    if (const XML_ELEMENT* properties = element.child("properties")) {
        for (const XML_ELEMENT& property : properties->children) {
            if (property.name == "property") {
                suite.properties.emplace_back(property.attribute("name"), property.attribute("value"));
            }
        }
    }
    suite.outcomes = std::move(element.outcomes);
    return suite;
}

struct FILE_CLOSER {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The whole text of a report file. A folder, and a NUL byte (which no XML holds), are
// refused where they are met, so /dev/zero or a binary file costs one block.
bool read_report_text(const std::string& path, std::string& text, std::string& error) {
    const std::unique_ptr<FILE, FILE_CLOSER> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = path + ": a folder, not a file";
        return false;
    }
    constexpr size_t k_block = size_t(1) << 20;
    if (S_ISREG(info.st_mode)) {
        text.reserve(static_cast<size_t>(info.st_size) + k_block); // one allocation for a file
    }
    for (;;) {
        const size_t at = text.size();
        text.resize(at + k_block);
        errno = 0;
        const size_t got = std::fread(text.data() + at, 1, k_block, file.get());
        text.resize(at + got);
        if (got == 0) {
            break;
        }
        if (const void* nul = std::memchr(text.data() + at, '\0', got)) {
            const auto line = 1 + std::count(text.c_str(), static_cast<const char*>(nul), '\n');
            error = path + ":" + std::to_string(line) + ": a NUL byte, which no XML report holds";
            return false;
        }
    }
    if (std::ferror(file.get())) {
        error = path + ": cannot be read: " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

} // namespace

bool parse_junit_report(const std::string& text, std::vector<JUNIT_SUITE>& suites, std::string& error) {
    XML_ELEMENT root;
    if (!XML_PARSER(text).parse(root, error)) {
        return false;
    }
    suites.clear();
    if (root.name == "testsuite") {
        suites.push_back(read_suite(root));
    } else if (root.name == "testsuites") {
        for (XML_ELEMENT& child : root.children) {
            if (child.name == "testsuite") {
                suites.push_back(read_suite(child));
            }
        }
    }
    if (suites.empty()) {
        error = "1: not a JUnit report (no <testsuite>)";
        return false;
    }
    return true;
}

bool read_junit_suites(const std::string& path, std::vector<JUNIT_SUITE>& suites, std::string& error) {
    std::string text;
    if (!read_report_text(path, text, error)) {
        return false;
    }
    if (!parse_junit_report(text, suites, error)) {
        error = path + ":" + error;
        return false;
    }
    return true;
}

bool read_junit_report(const std::string& path, JUNIT_SUITE& suite, std::string& error) {
    std::vector<JUNIT_SUITE> suites;
    if (!read_junit_suites(path, suites, error)) {
        return false;
    }
    suite = std::move(suites.front());
    for (size_t i = 1; i < suites.size(); ++i) {
        suite.outcomes.insert(suite.outcomes.end(), std::make_move_iterator(suites[i].outcomes.begin()),
                              std::make_move_iterator(suites[i].outcomes.end()));
        suite.seconds += suites[i].seconds;
    }
    return true;
}
