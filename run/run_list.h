// Reading and checking a test list: one test command per line, blank lines and
// lines starting with '#' skipped. Every line is checked the way the planner
// reads it, so that a list accepted here never stops the planner, and every bad
// line is reported, so that one edit fixes them all. plan, generate
// and run read their list, choose the tests they take (-k, --last-failed,
// --shard) and plan them with read_and_plan.
#pragma once

#include "run_status.h"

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

// Reads and checks a list, every line of it, within the limits of every text file
// (lines/line_reader.h: 1 MiB lines, 64 MiB, no folder). On failure returns false and
// sets `errors` to what to show: one "FILE:LINE: problem" per bad line in file order,
// the first k_reported_bad_lines of them, then "FILE: N more bad lines (M in all)", and
// last why the reading stopped early ("FILE: cannot be read: REASON", "FILE:LINE: line
// longer than 1048576 bytes", ...).
bool read_test_list(const std::string& path, TEST_LIST& list, std::vector<std::string>& errors);
// Bad lines of a list that are shown; only they are kept, whatever the list holds.
constexpr size_t k_reported_bad_lines = 20;
// Checks one line; returns "" when it is a valid test command, else the problem. A line
// holding a control character (but the tab) is not one: it would reach the terminal.
std::string check_test_command(const std::string& line, std::vector<std::string>& fields);

// A test identified as a report names it: its label and five fields.
using TEST_KEY = std::pair<std::string, std::vector<std::string>>;

// Which tests of a list a command takes (every test when all are empty).
struct TEST_SELECTION {
    std::string keyword;     // -k EXPR: words of the label and field names with and, or, not, ()
    std::string last_failed; // --last-failed JUNIT: the tests that failed, erred or did not run there
    std::string shard;       // --shard K/N: the K-th of N parts of the plan
    std::string durations;   // --durations JUNIT: test times that balance the parts
};
// A test of the plan, parsed once from the planner's line: the run, its workers, the run
// folder, the reports and plan --json all take the test from here.
struct PLAN_ENTRY {
    std::string command;             // the test command as written in the list
    std::string note;                // the planner's reason for its place (after " !")
    std::vector<std::string> fields; // DUT, scheme, VCCPGM, memory, clock
    int line = 0;                    // its line in the list (0: not known)

    // The planner's line, as the bench library takes it: "COMMAND !NOTE".
    std::string planner_line() const { return command + " !" + note; }
};
// Splits a planner's line into its command and note and reads the command's fields.
PLAN_ENTRY parse_plan_line(const std::string& planner_line);

// A checked list and its plan.
struct TEST_PLAN {
    std::vector<PLAN_ENTRY> ordered;    // the tests in bench order
    std::vector<std::string> process;   // the process lines of the files the list needs
    std::vector<TEST_LIST_ENTRY> tests; // the list entry of each ordered test
};
// Reads and checks the list at `path`, takes the tests `selection` chooses and plans
// them. RUN_OK, else the exit code after printing why not: an invalid list, -k
// expression, --shard or report (RUN_USAGE), or a list without tests ("PATH: no
// test commands to <what>"), or a selection without tests (RUN_NOTHING).
// With `runnable_files`, the process lines are those of the tests the bench can run
// (a combination the DUT does not support needs no file).
RUN_STATUS read_and_plan(const std::string& path, const std::string& what, TEST_PLAN& plan,
                         bool runnable_files = false, const TEST_SELECTION& selection = {});
// Plans `entries` (tests of one list) into `plan`: the bench order and the process lines,
// with `runnable_files` only those of the tests the bench can run and not `absent` (DUTs
// not on the bench).
void plan_tests(const std::vector<TEST_LIST_ENTRY>& entries, bool runnable_files, TEST_PLAN& plan,
                const std::vector<std::string>& absent = {});
// The plan as 'khbench plan' prints it (and a run folder keeps it): the tests in bench
// order, an empty line, then the process lines.
std::string plan_text(const TEST_PLAN& plan);
// Why the bench would refuse a test with these five fields without touching the
// hardware ("Invalid VCCPGM", ...); "" when it can run it.
std::string refusal_of(const std::vector<std::string>& fields);
// A planned test as plan and run --dry-run print it: the planner's line, and for a
// combination the DUT does not support " [Skipped: <reason>]", as the run would report it.
std::string marked_plan_line(const PLAN_ENTRY& entry);
// The file a process line of a plan makes: its kind (the process name without
// "Generate "), the fields the line carries ("" for the others) and its path in the work
// folder, with '*' for what the bench decides when the file is made (the slots of a PFL
// design's DUT and flash card; the serial configuration device of each JIC). The names
// are the generator's.
struct PROCESS_FILE {
    std::string kind;                // SOF, JIC, PFL IP or PFL POF
    std::vector<std::string> fields; // DUT, scheme, VCCPGM, memory, clock ("" = not carried)
    std::string path;                // relative to the work folder, '*' where the bench decides
};
// The file of a process line as the planner writes it.
PROCESS_FILE process_file(const std::string& process_line);
// Whether a test with these five fields needs the file of a process line (the line's
// DUT, and its scheme, VCCPGM, memory or clock where it names one, are the test's).
bool test_needs_process(const std::vector<std::string>& fields, const std::string& process_line);
