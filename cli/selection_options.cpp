// The test-selection options and their help (selection_options.h).
#include "selection_options.h"

// Printed as the --help footer. It spells out the -k grammar, what --shard guarantees and what
// --last-failed takes, which the one-line option texts below only summarise, so a change to an
// option's behaviour concerns both places.
const char* const k_selection_help =
    "-k EXPR takes the tests whose label or field names contain the words of EXPR (any\n"
    "case), combined with 'and', 'or', 'not' and parentheses: -k \"VV5GXB7 and not cfi\".\n"
    "--shard K/N takes the K-th of N parts of the plan, for one of N benches: every test is\n"
    "in one part, the tests of one DUT and memory stay together (flash reuse), and the parts\n"
    "are balanced by the test times of --durations JUNIT (a report of an earlier run), else\n"
    "by count; the same list and options always give the same parts.\n"
    "--last-failed JUNIT takes the tests that failed, erred or were not run (after -x,\n"
    "--maxfail, an interrupt or a bench that went down) in that report of an earlier run,\n"
    "each known by its label and five fields.";

// Each option is bound to a field of `selection`, and CLI11 writes the parsed value there, so
// `selection` must outlive the parse of the command line.
void add_selection_options(CLI::App* cmd, TEST_SELECTION& selection) {
    cmd->add_option("-k", selection.keyword,
                    "take the tests whose label or field names match EXPR (words, and, or, not, ())")
        ->type_name("EXPR");
    cmd->add_option("--last-failed", selection.last_failed,
                    "take the tests that failed, erred or were not run in this JUnit report")
        ->type_name("JUNIT");
    // The K/N text is stored as given; nothing here checks K against N.
    cmd->add_option("--shard", selection.shard, "take the K-th of N parts of the plan (one per bench)")
        ->type_name("K/N");
    // Per the footer, this only changes how the --shard parts are balanced; without it they are
    // balanced by count.
    cmd->add_option("--durations", selection.durations,
                    "balance the --shard parts by the test times of this JUnit report")
        ->type_name("JUNIT");
}
