// How the run library speaks to the user (run_status.h).
#include "run_status.h"

#include "gen/gen.h"
#include "msg/msg.h"

#include <cstdio>

void print_error(const std::string& message) {
    // Only the message is escaped; the "khbench: " prefix and the line end are written as they
    // stand.
    std::fprintf(stderr, "khbench: %s\n", gen_escape_control_characters(message).c_str());
}

std::string internal_error_text(const PLATFORM_INTERNAL_ERROR& error) {
    // Built from the error's accessors behind k_internal_error_prefix, the line number turned into
    // decimal text.
    return k_internal_error_prefix + error.condition() + " (component " + error.component() + ", " +
           error.file() + ":" + std::to_string(error.line()) + ")";
}
