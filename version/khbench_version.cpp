// The --version line of every program, from the generated version text.
#include "khbench_version.h"

std::string khbench_version_line(const std::string& program) {
    const std::string commit = khbench_commit();
    return program + " " + khbench_version() + (commit.empty() ? "" : " (git " + commit + ")");
}
