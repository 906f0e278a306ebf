// Subcommand registry of the khbench front end. Each subcommand lives in its
// own source file and registers itself with a static COMMAND_REGISTRAR; main
// builds the command line from the registry.
#pragma once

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

// Prints "khbench: MESSAGE" on standard error, its control characters escaped
// (gen_escape_control_characters): a message may quote any input, and what it quotes
// never acts on the terminal.
void cli_error(const std::string& message);

class PLATFORM_INTERNAL_ERROR;
// "internal error: CONDITION (component C, FILE:LINE)", as an internal-error report is shown.
std::string internal_error_text(const PLATFORM_INTERNAL_ERROR& error);
constexpr const char* k_internal_error_prefix = "internal error: ";
