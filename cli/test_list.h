// Reading and checking a test list: one test command per line, blank lines and
// lines starting with '#' skipped. Every line is checked the way the planner
// reads it, so that a list accepted here never stops the planner.
#pragma once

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
