// The outcome of one test of a run and the JUnit XML report of a run.
#pragma once

#include <string>
#include <vector>

struct TEST_OUTCOME {
    std::string command;               // the test command without the planner's comment
    std::vector<std::string> fields;   // DUT, scheme, VCCPGM, memory, clock
    std::string result_line;           // "RESULT N ==> ... - Pass|Fail"
    std::vector<std::string> messages; // the test's messages
    bool passed = false;
    bool bench_error = false; // failed because the bench could not be reached
    double seconds = 0;       // wall time of the test
};

// Writes one <testsuite> with a <testcase> per outcome; false with `error` set
// when the file cannot be written.
bool write_junit_report(const std::string& path, const std::string& suite_name,
                        const std::vector<TEST_OUTCOME>& outcomes, double seconds, std::string& error);
// XML text escaping (also drops characters XML 1.0 cannot hold).
std::string xml_escape(const std::string& text);
