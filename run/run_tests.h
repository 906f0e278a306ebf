// A run of a test list on the bench: plan it, generate the programming files it needs, run
// every test, print the RESULT lines with their messages and the closing summary, and keep
// the run folder and the reports. The entry point of the run library; `khbench run` fills
// RUN_SETTINGS from its options and turns the status into its exit code.
#pragma once

#include "bench_session.h"
#include "run_list.h"
#include "run_status.h"

#include <string>

struct RUN_SETTINGS {
    BENCH_OPTIONS bench;        // the bench: --bench, --sim, the cables, --wait, the recordings
    std::string list;           // the test list ("-": standard input)
    std::string junit;          // also write the JUnit report here ("" = the run folder's only)
    std::string html;           // also write the HTML page here ("" = the run folder's only)
    std::string run_dir;        // the run folder ("" = <work folder>/runs/<date-time>)
    std::string work_dir;       // where the programming files are made ("" = the current folder)
    bool dry_run = false;       // print the plan and the files; touch no bench
    bool regenerate = false;    // make every file again, reuse none
    TEST_SELECTION selection;   // which tests of the list: -k, --last-failed, --shard, --durations
    unsigned maxfail = 0;       // stop after this many failed tests (0 = never)
    std::string maxfail_option; // "-x" or "--maxfail N": what stopped the run, for its message
    unsigned retries = 0;       // run a test again, up to this often, after a bench error
    unsigned rounds = 1;        // rounds of the plan (0: until a test fails)
    bool check_bench = false;   // survey the slots first; refuse when a DUT the list needs is absent
    bool present_only = false;  // survey the slots first; skip the tests whose DUT is absent
    bool verbose = false;       // every test's messages, the information messages and tool lines
};

// Runs the list. RUN_OK when every test passed or was skipped; RUN_FAILED when a test
// failed, erred or was not run (-x, --maxfail); RUN_INTERNAL when an internal error ended
// the file generation; RUN_USAGE for an invalid list, selection or run folder; RUN_NOTHING
// when the list has no test or the bench refused every one; RUN_BENCH when the bench could
// not be used (busy, unreachable, down). On SIGINT, SIGTERM or SIGHUP the run prints its
// summary and ends the process with RUN_INTERRUPTED as its exit status.
RUN_STATUS run_tests(const RUN_SETTINGS& settings);
