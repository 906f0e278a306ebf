// The run library's answer to its caller, and how it speaks to the user.
//
// Rules:
// - Every step of a run that can stop it (choosing and opening the bench, reading and
//   planning the list, the run itself) returns a RUN_STATUS and has already said why on
//   standard error. The front end alone turns a status into an exit code.
// - Errors are printed through print_error: "khbench: MESSAGE" on standard error, the
//   message's control characters escaped, because a message may quote any input and what
//   it quotes must never act on the terminal.
#pragma once

#include <string>

class PLATFORM_INTERNAL_ERROR;

enum RUN_STATUS {
    RUN_OK,          // done: every test passed, or the step succeeded
    RUN_FAILED,      // tests failed or erred, or the operation reported failure
    RUN_INTERRUPTED, // stopped by a signal
    RUN_INTERNAL,    // an internal error ended it
    RUN_USAGE,       // a usage error or an invalid input file: nothing was run
    RUN_NOTHING,     // nothing to run
    RUN_BENCH,       // the bench could not be used (busy, unreachable, down): tests not run
};

// Prints "khbench: MESSAGE" on standard error, its control characters escaped.
void print_error(const std::string& message);

// "internal error: CONDITION (component C, FILE:LINE)", as an internal-error report is shown.
std::string internal_error_text(const PLATFORM_INTERNAL_ERROR& error);
constexpr const char* k_internal_error_prefix = "internal error: ";
