// Memory library: formatted strings of any length and ASCII case conversion.
#include "stl/stl.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace MEM_DETAIL {

// The first pass measures on a copy because a va_list cannot be reused once read; the buffer holds
// one more byte for the terminating NUL, then is trimmed. A result of zero or an error gives an
// empty string.
std::string stl_raw_sprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

} // namespace MEM_DETAIL

// The unsigned char cast keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
std::string stl_tolower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The same cast as in stl_tolower, for std::toupper.
std::string stl_toupper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}
