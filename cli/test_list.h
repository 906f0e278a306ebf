// Reading and checking a test list: one test command per line, blank lines and
// lines starting with '#' skipped. Every line is checked the way the planner
// reads it, so that a list accepted here never stops the planner. plan, generate
// and run read their list and plan it with read_and_plan.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TEST_LIST_ENTRY {
    std::string line;                // the test command as written (trailing blanks removed)
    std::vector<std::string> fields; // DUT, scheme, VCCPGM, memory, clock
    int line_number;                 // 1-based line in the file
};

struct TEST_LIST {
    std::string source;                   // file name ("-" for standard input)
    std::vector<TEST_LIST_ENTRY> entries; // the tests in file order
};

// Reads and checks a list. On failure returns false and sets `error` to
// "FILE:LINE: problem" (or "FILE: problem" when the file cannot be read).
bool read_test_list(const std::string& path, TEST_LIST& list, std::string& error);
// Checks one line; returns "" when it is a valid test command, else the problem.
std::string check_test_command(const std::string& line, std::vector<std::string>& fields);

// A checked list and its plan.
struct TEST_PLAN {
    std::vector<std::string> ordered; // the tests in bench order, each with " !" and the planner's reason
    std::vector<std::string> process; // the process lines of the files the list needs
    std::map<std::vector<std::string>, int> lines; // five fields -> the test's line in the list
};
// Reads and checks the list at `path` and plans it. KHBENCH_EXIT_OK, else the exit
// code after printing why not: an invalid list (KHBENCH_EXIT_USAGE) or a list
// without tests ("PATH: no test commands to <what>", KHBENCH_EXIT_NOTHING).
// With `runnable_files`, the process lines are those of the tests the bench can run
// (a combination the DUT does not support needs no file).
int read_and_plan(const std::string& path, const std::string& what, TEST_PLAN& plan,
                  bool runnable_files = false);
// The plan as 'khbench plan' prints it (and a run folder keeps it): the tests in bench
// order, an empty line, then the process lines.
std::string plan_text(const TEST_PLAN& plan);
// Why the bench would refuse a test with these five fields without touching the
// hardware ("Invalid VCCPGM", ...); "" when it can run it.
std::string refusal_of(const std::vector<std::string>& fields);
// Whether a test with these five fields needs the file of a process line (the line's
// DUT, and its scheme, VCCPGM, memory or clock where it names one, are the test's).
bool test_needs_process(const std::vector<std::string>& fields, const std::string& process_line);
