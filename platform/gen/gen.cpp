// General utility library implementation.
#include "gen/gen.h"

#include "cfg/site_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>

namespace {
// Every trailing '/' goes, but a lone "/" stays so the root folder never becomes "": "/data//"
// gives "/data".
std::string without_trailing_separator(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}
} // namespace

std::string gen_get_unshipped_data_fullpath() {
    return without_trailing_separator(site_setting("data_dir"));
}

std::string gen_get_device_db_fullpath() {
    return without_trailing_separator(site_setting("device_db_dir"));
}

int gen_strcmp(const char* a, const char* b) {
    // A null pointer compares as "", so gen_strcmp(nullptr, "") is 0.
    return std::strcmp(a ? a : "", b ? b : "");
}

int gen_stricmp(const char* a, const char* b) {
    return strcasecmp(a ? a : "", b ? b : "");
}

uint32_t gen_local_strtouint(const char* text, bool* ok) {
    if (ok) {
        *ok = false;
    }
    // Blanks and signs are refused here because strtoull would skip the blanks and take "-1" by
    // wrapping it to a huge value.
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text)) || *text == '-' || *text == '+') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    // The base is picked here rather than with base 0 so that a leading zero stays decimal: "010"
    // reads as 10, not 8.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long value = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
    // "0x" alone fails because end stays at text + 2; "4294967296" parses but fails the 32-bit
    // limit, and the cast below then returns 0.
    if (ok) {
        *ok = errno == 0 && end && *end == '\0' && end != (hex ? text + 2 : text) && value <= 0xFFFFFFFFull;
    }
    return static_cast<uint32_t>(value);
}

std::string gen_itoa(int value) {
    return std::to_string(value);
}

void gen_remove_leading_and_trailing_white_spaces(std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Text made only of blanks becomes empty; without this return, last would be npos.
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(blanks);
    // "  ab \n" has first 2 and last 3, giving "ab".
    text = text.substr(first, last - first + 1);
}

std::string gen_escape_control_characters(std::string_view text) {
    static const char k_hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // At the end next is 0, so a lone 0xC2 as the last byte is copied unchanged.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) { // a C1 control in UTF-8
            shown += "\\u00";
            shown += k_hex[next >> 4];
            shown += k_hex[next & 0xF];
            ++i;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            shown += "\\x";
            shown += k_hex[c >> 4];
            shown += k_hex[c & 0xF];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

size_t gen_edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment over three rows of the distance table.
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // before holds row i-2, needed for a swap of neighbours; previous holds row i-1 and current
    // row i.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: turning "" into the first j characters of b takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min(
                {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // A swap of neighbours costs one edit: "ab" to "ba" gives 1 instead of 2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // The rotation hands the old row i-2 storage to current, which the next pass overwrites;
        // after the loop previous is the last row, and for an empty a that is row 0, giving
        // b.size().
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::string gen_nearest_name(std::string_view name, const std::vector<std::string>& known) {
    std::string nearest;
    // best starts one above the edits allowed, so "distance < best" accepts up to max(1, size/3):
    // 9 characters allow 3 edits, 4 allow 1.
    size_t best = std::max<size_t>(1, name.size() / 3) + 1;
    for (const std::string& candidate : known) {
        const size_t distance = gen_edit_distance(name, candidate);
        // The second test keeps a short name from matching an unrelated one ("ab" against "xy" is
        // 2 edits, not fewer than 2); the strict "<" lets the first of equally near names win.
        if (distance < best && distance < name.size()) {
            best = distance;
            nearest = candidate;
        }
    }
    if (!nearest.empty() || name.size() < 3) {
        return nearest;
    }
    for (const std::string& candidate : known) {
        if (candidate.size() > name.size() &&
            gen_edit_distance(name, candidate.substr(0, name.size())) == 0) {
            if (!nearest.empty()) {
                return ""; // the start of several names: no one of them is meant
            }
            nearest = candidate;
        }
    }
    return nearest;
}

std::string gen_time_text(std::time_t when, const char* format, bool utc) {
    std::tm parts{};
    if (utc) {
        // The _r forms fill parts instead of a shared static buffer.
        gmtime_r(&when, &parts);
    } else {
        localtime_r(&when, &parts);
    }
    char text[128];
    // strftime returns 0 when the text and its terminator do not fit in 128 bytes, so the result
    // is then "".
    return std::string(text, std::strftime(text, sizeof(text), format, &parts));
}
