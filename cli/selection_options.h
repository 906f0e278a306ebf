// The options that choose the tests of a list (-k, --last-failed, --shard,
// --durations), for plan, generate and run; they fill the run library's TEST_SELECTION
// (run_list.h).
#pragma once

#include "command.h"

#include "run_list.h"

// -k, --last-failed, --shard and --durations.
void add_selection_options(CLI::App* cmd, TEST_SELECTION& selection);
// Footer text describing them, for --help.
extern const char* const k_selection_help;
