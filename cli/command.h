// Subcommand registry of the khbench front end. Each subcommand lives in its
// own source file and registers itself with a static COMMAND_REGISTRAR; main
// builds the command line from the registry.
#pragma once

#include "run_status.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

// Exit codes shared by every subcommand.
enum KHBENCH_EXIT : int {
    KHBENCH_EXIT_OK = 0,
    KHBENCH_EXIT_FAILED = 1,      // tests failed or the operation reported failure
    KHBENCH_EXIT_INTERRUPTED = 2, // interrupted by a signal
    KHBENCH_EXIT_INTERNAL = 3,    // internal error report
    KHBENCH_EXIT_USAGE = 4,       // usage error or invalid input file
    KHBENCH_EXIT_NOTHING = 5,     // nothing to run
    KHBENCH_EXIT_BENCH = 6,       // the bench could not be used (busy, unreachable, down): tests not run
};

struct COMMAND_DEFINITION {
    // Adds the subcommand to `app`; the callback it installs stores its exit code in `exit_code`.
    std::function<void(CLI::App& app, int& exit_code)> add;
};

std::vector<COMMAND_DEFINITION>& command_registry();

struct COMMAND_REGISTRAR {
    explicit COMMAND_REGISTRAR(std::function<void(CLI::App& app, int& exit_code)> add) {
        command_registry().push_back({std::move(add)});
    }
};

// The exit code of a run library status (run_status.h).
constexpr int exit_status(RUN_STATUS status) {
    switch (status) {
    case RUN_OK:
        return KHBENCH_EXIT_OK;
    case RUN_FAILED:
        return KHBENCH_EXIT_FAILED;
    case RUN_INTERRUPTED:
        return KHBENCH_EXIT_INTERRUPTED;
    case RUN_INTERNAL:
        return KHBENCH_EXIT_INTERNAL;
    case RUN_USAGE:
        return KHBENCH_EXIT_USAGE;
    case RUN_NOTHING:
        return KHBENCH_EXIT_NOTHING;
    case RUN_BENCH:
        return KHBENCH_EXIT_BENCH;
    }
    return KHBENCH_EXIT_INTERNAL;
}
