// Memory library: printf-style string formatting, case conversion and the
// module initializer object.
#pragma once

#include <string>

using STL_STRING = std::string;

namespace MEM_DETAIL {
std::string stl_raw_sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
using MEM_DETAIL::stl_raw_sprintf;

// Return lower- or upper-cased copies (ASCII).
std::string stl_tolower(const std::string& text);
std::string stl_toupper(const std::string& text);

// Marks a module as loaded; holds its name for diagnostics.
class MEM_INITIALIZER {
public:
    explicit MEM_INITIALIZER(const char* module_name) : m_module_name(module_name) {}
    const char* module_name() const { return m_module_name; }

private:
    const char* m_module_name; // module name given at load time
};
