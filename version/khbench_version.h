// The version of khbench's programs (khbench, khsim, khjtagserver, the suite's
// tools), printed by each for --version: the project's version from CMake and,
// for a build from a git checkout, the commit it was built from.
#pragma once

#include <string>

// "0.1.0": the project's version.
const char* khbench_version();
// The checkout's commit ("1a2b3c4d5e6f", "1a2b3c4d5e6f-dirty" with local changes); "" when none.
const char* khbench_commit();
// The --version line: "PROGRAM 0.1.0", or "PROGRAM 0.1.0 (git 1a2b3c4d5e6f)" from a checkout.
std::string khbench_version_line(const std::string& program);
