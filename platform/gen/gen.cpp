// General utility library implementation.
#include "gen/gen.h"

#include "cfg/site_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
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
    return std::strcmp(a ? a : "", b ? b : "");
}

int gen_stricmp(const char* a, const char* b) {
    return strcasecmp(a ? a : "", b ? b : "");
}

uint32_t gen_local_strtouint(const char* text, bool* ok) {
    if (ok) {
        *ok = false;
    }
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text)) || *text == '-' || *text == '+') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long value = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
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
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(blanks);
    text = text.substr(first, last - first + 1);
}

namespace {

// Optimal string alignment distance: the edits of a typing slip, a swapped pair counting once.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::string gen_nearest_word(const std::string& word, const std::vector<std::string>& candidates) {
    const size_t limit = std::max<size_t>(1, word.size() / 3);
    std::string best;
    size_t best_distance = limit + 1;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}
