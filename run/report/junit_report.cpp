// JUnit XML report of a run: one testsuite with the run's timestamp, host and
// properties (khbench version, bench, list), one testcase per test with the DUT as
// classname and the label as name, the test's messages (and attachment lines) as
// system-out, the table fields and the list line as properties, <failure> with the
// reason when the DUT did not configure, <error> when the bench or the tool failed,
// <skipped> when the bench refused the combination or the test was not run, and the
// attempts a bench error ended before the last as <flakyError> or <rerunError>, the
// elements CI servers show for reruns. The report replaces the file by a rename, so a
// reader (or a run killed while writing) never sees half a report.
#include "junit_report.h"

#include "report_file.h"

#include "gen/gen.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

const char* const k_field_names[] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", seconds);
    return text;
}

// The length of the well-formed UTF-8 sequence at `at` (0 when it is not one).
size_t utf8_length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string xml_escape(const std::string& text) {
    static const std::map<char, const char*> k_entities = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const unsigned char code = static_cast<unsigned char>(c);
        if (const auto entity = k_entities.find(c); entity != k_entities.end()) {
            out += entity->second;
        } else if (code >= 0x80) {
            // Tool output may hold any bytes: a broken sequence becomes U+FFFD.
            const size_t length = utf8_length(text, at);
            out += length == 0 ? std::string("\xEF\xBF\xBD") : text.substr(at, length);
            at += std::max<size_t>(length, 1);
            continue;
        } else if (code >= 0x20 || c == '\n' || c == '\t' || c == '\r') {
            out += c;
        }
        ++at;
    }
    return out;
}

std::string test_label(const std::string& command) {
    // "CMD label @..." -> the label without the blanks that align the columns.
    const size_t start = command.find(' ');
    const size_t end = command.find(" @");
    if (start == std::string::npos || end == std::string::npos || end <= start + 1) {
        return "";
    }
    const std::string label = command.substr(start + 1, end - start - 1);
    const size_t first = label.find_first_not_of(' ');
    return first == std::string::npos ? "" : label.substr(first, label.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> test_report_names(const std::vector<TEST_OUTCOME>& outcomes) {
    std::map<std::pair<std::string, unsigned>, size_t> uses; // (label, round) -> tests
    std::vector<std::string> labels;
    for (const TEST_OUTCOME& outcome : outcomes) {
        labels.push_back(test_label(outcome.command));
        ++uses[{labels.back(), outcome.round}];
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const TEST_OUTCOME& outcome = outcomes[i];
        if (labels[i].empty()) {
            names.push_back(outcome.command);
        } else if (uses[{labels[i], outcome.round}] > 1 && outcome.line_number > 0) {
            names.push_back(labels[i] + " [line " + std::to_string(outcome.line_number) + "]");
        } else {
            names.push_back(labels[i]);
        }
        if (outcome.round > 0) {
            names.back() += " [round " + std::to_string(outcome.round) + "]";
        }
    }
    return names;
}

std::string junit_timestamp_now() {
    return gen_time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S");
}

std::string junit_hostname() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

namespace {

std::string output_text(const std::string& result_line, const std::vector<std::string>& messages) {
    std::string output = result_line + "\n";
    for (const std::string& message : messages) {
        output += message + "\n";
    }
    return output;
}

std::string property(const std::string& indent, const std::string& name, const std::string& value) {
    return indent + "<property name=\"" + xml_escape(name) + "\" value=\"" + xml_escape(value) + "\"/>\n";
}

// The <failure>, <error> or <skipped> element of a verdict ("" for a pass).
std::string verdict_element(const TEST_OUTCOME& outcome) {
    switch (outcome.verdict) {
    case TEST_VERDICT::BENCH_ERROR:
    case TEST_VERDICT::INTERNAL_ERROR:
        return "    <error type=\"" +
               std::string(outcome.verdict == TEST_VERDICT::BENCH_ERROR ? "bench" : "internal") +
               "\" message=\"" + xml_escape(outcome.reason) + "\">" + xml_escape(outcome.result_line) +
               "</error>\n";
    case TEST_VERDICT::FAILED:
        return "    <failure message=\"" +
               xml_escape(outcome.reason.empty() ? "the DUT did not configure" : outcome.reason) + "\">" +
               xml_escape(outcome.result_line) + "</failure>\n";
    case TEST_VERDICT::SKIPPED:
        return "    <skipped message=\"" + xml_escape(outcome.reason) + "\"/>\n";
    case TEST_VERDICT::NOT_RUN:
        return "    <skipped message=\"not run\"/>\n";
    case TEST_VERDICT::PASSED:
        break;
    }
    return "";
}

std::string testcase(const TEST_OUTCOME& outcome, const std::string& name,
                     const std::vector<std::string>& attachments) {
    const std::string classname = outcome.fields.empty() ? "khbench" : outcome.fields[0];
    std::string xml = "  <testcase classname=\"" + xml_escape(classname) + "\" name=\"" + xml_escape(name) +
                      "\" time=\"" + seconds_text(outcome.seconds) + "\">\n    <properties>\n";
    for (size_t i = 0; i < outcome.fields.size() && i < 5; ++i) {
        xml += property("      ", k_field_names[i], outcome.fields[i]);
    }
    if (outcome.line_number > 0) {
        xml += property("      ", "line", std::to_string(outcome.line_number));
    }
    if (outcome.round > 0) {
        xml += property("      ", "round", std::to_string(outcome.round));
    }
    for (const std::string& warning : outcome.bench_warnings) {
        xml += property("      ", "bench_warning", warning);
    }
    xml += "    </properties>\n" + verdict_element(outcome);
    // Earlier attempts: flaky when the test passed in the end, reruns of an error otherwise.
    const std::string attempt_tag = outcome.verdict == TEST_VERDICT::PASSED ? "flakyError" : "rerunError";
    for (const TEST_ATTEMPT& attempt : outcome.attempts) {
        xml += "    <" + attempt_tag + " message=\"" + xml_escape(attempt.reason) +
               "\" type=\"bench error\">" + "\n      <system-out>" +
               xml_escape(output_text(attempt.result_line, attempt.messages)) + "</system-out>\n    </" +
               attempt_tag + ">\n";
    }
    std::string output =
        output_text(outcome.result_line.empty() ? outcome.command : outcome.result_line, outcome.messages);
    for (const std::vector<std::string>* files : {&outcome.attachments, &attachments}) {
        for (const std::string& file : *files) {
            output += "[[ATTACHMENT|" + file + "]]\n";
        }
    }
    return xml + "    <system-out>" + xml_escape(output) + "</system-out>\n  </testcase>\n";
}

std::string suite_xml(const JUNIT_SUITE& suite, const std::vector<std::string>& attachments) {
    size_t failures = 0;
    size_t errors = 0;
    size_t skipped = 0;
    for (const TEST_OUTCOME& outcome : suite.outcomes) {
        failures += outcome.verdict == TEST_VERDICT::FAILED;
        errors += is_error(outcome.verdict);
        skipped += outcome.verdict == TEST_VERDICT::SKIPPED || outcome.verdict == TEST_VERDICT::NOT_RUN;
    }
    std::string xml = "<testsuite name=\"" + xml_escape(suite.name) + "\" tests=\"" +
                      std::to_string(suite.outcomes.size()) + "\" failures=\"" + std::to_string(failures) +
                      "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
                      "\" time=\"" + seconds_text(suite.seconds) + "\"";
    if (!suite.timestamp.empty()) {
        xml += " timestamp=\"" + xml_escape(suite.timestamp) + "\"";
    }
    if (!suite.hostname.empty()) {
        xml += " hostname=\"" + xml_escape(suite.hostname) + "\"";
    }
    xml += ">\n";
    if (!suite.properties.empty()) {
        xml += "  <properties>\n";
        for (const auto& [name, value] : suite.properties) {
            xml += property("    ", name, value);
        }
        xml += "  </properties>\n";
    }
    const std::vector<std::string> names = test_report_names(suite.outcomes);
    for (size_t i = 0; i < suite.outcomes.size(); ++i) {
        xml += testcase(suite.outcomes[i], names[i], attachments);
    }
    return xml + "</testsuite>\n";
}

const char* const k_xml_prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";

} // namespace

std::string junit_report_text(const JUNIT_SUITE& suite, const std::vector<std::string>& attachments) {
    return k_xml_prolog + suite_xml(suite, attachments) + "</testsuites>\n";
}

bool write_junit_report(const std::string& path, const JUNIT_SUITE& suite, std::string& error,
                        const std::vector<std::string>& attachments) {
    return write_report_file(path, junit_report_text(suite, attachments), "JUnit report", error);
}

bool write_junit_suites(const std::string& path, const std::vector<JUNIT_SUITE>& suites, std::string& error) {
    std::string xml = k_xml_prolog;
    for (const JUNIT_SUITE& suite : suites) {
        xml += suite_xml(suite, {});
    }
    return write_report_file(path, xml + "</testsuites>\n", "JUnit report", error);
}
