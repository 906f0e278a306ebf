// The run folder's record of outcomes (see outcome_record.h): JSON lines appended with one
// write each, a short write taken back.
#include "outcome_record.h"

#include "thr/thr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The length of the UTF-8 sequence at `at` (1 to 4), or 0 when it is not valid UTF-8
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8_length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned long code = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07;
    } else {
        return 0;
    }
    // A sequence that would run past the end of the text is cut short and gives 0, so json_string
    // writes U+FFFD for the lead byte alone and goes on at the next byte.
    if (at + length > text.size()) {
        return 0;
    }
    // Each continuation byte must have the form 10xxxxxx, and its six low bits are shifted into
    // the code point. For example, E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // smallest is indexed by length. A code below the least value its length can carry is an
    // overlong form: E0 80 80 decodes to 0, which is below 0x800, and is refused like a surrogate
    // or a value beyond U+10FFFF.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A comma goes before every item but the first, so an empty vector gives "[]".
std::string json_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        out += (i == 0 ? "" : ",") + json_string(texts[i]);
    }
    return out + "]";
}

// Always three decimals, matching the JUnit time attribute: 1.5 gives "1.500".
std::string json_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", seconds);
    return text;
}

// These names are the record's "verdict" values. NOT_RUN breaks out to the "not run" after the
// switch, which is also what any value outside the enum gets.
const char* verdict_name(TEST_VERDICT verdict) {
    switch (verdict) {
    case TEST_VERDICT::PASSED:
        return "passed";
    case TEST_VERDICT::FAILED:
        return "failed";
    case TEST_VERDICT::BENCH_ERROR:
        return "bench error";
    case TEST_VERDICT::INTERNAL_ERROR:
        return "internal error";
    case TEST_VERDICT::SKIPPED:
        return "skipped";
    case TEST_VERDICT::NOT_RUN:
        break;
    }
    return "not run";
}

} // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        const size_t length = utf8_length(text, at);
        // Only the bad byte is replaced by one escaped U+FFFD and skipped, so a valid sequence
        // right after it still comes through intact.
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        // Valid multibyte sequences are copied raw, since JSON strings may hold UTF-8 directly;
        // only single bytes need escaping.
        if (length > 1) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        ++at;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string outcome_record_line(const TEST_OUTCOME& outcome, size_t n) {
    // The keys come in a fixed order. "name" is test_label of the command, so a command with no
    // label records "".
    std::string out =
        "{\"n\":" + std::to_string(n) + ",\"round\":" + std::to_string(outcome.round) +
        ",\"line\":" + std::to_string(outcome.line_number) +
        ",\"name\":" + json_string(test_label(outcome.command)) +
        ",\"command\":" + json_string(outcome.command) + ",\"fields\":" + json_list(outcome.fields) +
        ",\"verdict\":" + json_string(verdict_name(outcome.verdict)) +
        ",\"reason\":" + json_string(outcome.reason) + ",\"result\":" + json_string(outcome.result_line) +
        ",\"seconds\":" + json_seconds(outcome.seconds) + ",\"messages\":" + json_list(outcome.messages) +
        ",\"bench_warnings\":" + json_list(outcome.bench_warnings) + ",\"attempts\":[";
    for (size_t i = 0; i < outcome.attempts.size(); ++i) {
        const TEST_ATTEMPT& attempt = outcome.attempts[i];
        out += std::string(i == 0 ? "" : ",") + "{\"reason\":" + json_string(attempt.reason) +
               ",\"result\":" + json_string(attempt.result_line) +
               ",\"messages\":" + json_list(attempt.messages) +
               ",\"seconds\":" + json_seconds(attempt.seconds) + "}";
    }
    // The closing line end is what marks a record as whole.
    return out + "]}\n";
}

OUTCOME_RECORD::~OUTCOME_RECORD() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool OUTCOME_RECORD::open(const std::string& path, std::string& error) {
    m_path = path;
    // O_TRUNC empties any existing file at the path, and O_APPEND puts every write at the current
    // end of the file.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        error = path + ": the record of outcomes cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

bool OUTCOME_RECORD::append(const TEST_OUTCOME& outcome, size_t n, std::string& error) {
    if (m_fd < 0) {
        // Without a successful open, append fails rather than writing to an invalid descriptor.
        error = m_path + ": the record of outcomes cannot be written (it could not be opened)";
        return false;
    }
    // The size before the write is where the new line begins. If fstat fails, a short write cannot
    // be taken back.
    struct stat before {};
    const bool sized = ::fstat(m_fd, &before) == 0;
    const std::string line = outcome_record_line(outcome, n);
    if (thr_write_all(m_fd, line.data(), line.size())) {
        return true;
    }
    // errno is saved before ftruncate can change it. An errno of 0 is reported as ENOSPC.
    const int number = errno == 0 ? ENOSPC : errno;
    // The result of ftruncate is ignored, and the error reported stays that of the write.
    if (sized) {
        // Half a line is taken back, so that the next record starts on a line of its own.
        [[maybe_unused]] const int ignored = ::ftruncate(m_fd, before.st_size);
    }
    error = m_path + ": the record of outcomes cannot be written (" + std::strerror(number) + ")";
    return false;
}
