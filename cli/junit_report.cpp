// JUnit XML report of a run: one testsuite, one testcase per test named by its
// label (the word after "CMD"), the test's messages (and attachment lines for the
// run's JTAG recordings) as system-out, the table fields as properties, <failure>
// when the DUT did not configure, <error> when the bench or the tool failed, and
// <skipped> when the bench refused the combination or the test was not run. The
// report replaces the file by a rename, so a reader (or a run killed while writing)
// never sees half a report.
#include "junit_report.h"

#include "thr/thr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const k_field_names[] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};

std::string test_name(const TEST_OUTCOME& outcome) {
    if (!outcome.label.empty()) {
        return outcome.label;
    }
    // "CMD label @..." -> label without the blanks that align the columns; the whole
    // command when it has no label.
    const size_t start = outcome.command.find(' ');
    const size_t end = outcome.command.find(" @");
    if (start != std::string::npos && end != std::string::npos && end > start + 1) {
        const std::string label = outcome.command.substr(start + 1, end - start - 1);
        const size_t first = label.find_first_not_of(' ');
        if (first != std::string::npos) {
            return label.substr(first, label.find_last_not_of(' ') - first + 1);
        }
    }
    return outcome.command;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", seconds);
    return text;
}

} // namespace

std::string xml_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t' || c == '\r') {
                out += c;
            }
        }
    }
    return out;
}

bool write_junit_report(const std::string& path, const std::string& suite_name,
                        const std::vector<TEST_OUTCOME>& outcomes, double seconds, std::string& error,
                        const std::vector<std::string>& attachments) {
    size_t failures = 0;
    size_t errors = 0;
    size_t skipped = 0;
    for (const TEST_OUTCOME& outcome : outcomes) {
        failures += outcome.verdict == TEST_VERDICT::FAILED;
        errors += outcome.verdict == TEST_VERDICT::ERROR;
        skipped += outcome.verdict == TEST_VERDICT::SKIPPED || outcome.verdict == TEST_VERDICT::NOT_RUN;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites>\n<testsuite name=\"" + xml_escape(suite_name) + "\" tests=\"" +
           std::to_string(outcomes.size()) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
           std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
           seconds_text(seconds) + "\">\n";
    for (const TEST_OUTCOME& outcome : outcomes) {
        xml += "  <testcase classname=\"khbench\" name=\"" + xml_escape(test_name(outcome)) + "\" time=\"" +
               seconds_text(outcome.seconds) + "\">\n    <properties>\n";
        for (size_t i = 0; i < outcome.fields.size() && i < 5; ++i) {
            xml += "      <property name=\"" + std::string(k_field_names[i]) + "\" value=\"" +
                   xml_escape(outcome.fields[i]) + "\"/>\n";
        }
        xml += "    </properties>\n";
        std::string output = (outcome.result_line.empty() ? outcome.command : outcome.result_line) + "\n";
        for (const std::string& message : outcome.messages) {
            output += message + "\n";
        }
        for (const std::string& attachment : attachments) {
            output += "[[ATTACHMENT|" + attachment + "]]\n";
        }
        switch (outcome.verdict) {
        case TEST_VERDICT::ERROR:
            xml += "    <error message=\"" + xml_escape(outcome.reason) + "\">" +
                   xml_escape(outcome.result_line) + "</error>\n";
            break;
        case TEST_VERDICT::FAILED:
            xml += "    <failure message=\"the DUT did not configure\">" + xml_escape(outcome.result_line) +
                   "</failure>\n";
            break;
        case TEST_VERDICT::SKIPPED:
            xml += "    <skipped message=\"" + xml_escape(outcome.reason) + "\"/>\n";
            break;
        case TEST_VERDICT::NOT_RUN:
            xml += "    <skipped message=\"not run\"/>\n";
            break;
        case TEST_VERDICT::PASSED:
            break;
        }
        xml += "    <system-out>" + xml_escape(output) + "</system-out>\n  </testcase>\n";
    }
    xml += "</testsuite>\n</testsuites>\n";
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = path + ": the JUnit report cannot be written";
        return false;
    }
    const THR_REMOVE_ON_INTERRUPT registered(temporary);
    const mode_t mask = ::umask(0); // the report gets the mode a newly created file would
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    while (done < xml.size()) {
        const ssize_t written = ::write(fd, xml.data() + done, xml.size() - done);
        if (written <= 0) {
            break;
        }
        done += static_cast<size_t>(written);
    }
    const bool closed = ::close(fd) == 0;
    if (done != xml.size() || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = path + ": the JUnit report cannot be written";
        return false;
    }
    return true;
}
