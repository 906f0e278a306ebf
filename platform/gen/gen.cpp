// General utility library implementation.
#include "gen/gen.h"

#include "cfg/site_settings.h"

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
