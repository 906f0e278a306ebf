// The outcome of one test of a run and the JUnit XML report of a run.
#pragma once

#include <string>
#include <vector>

// How a test ended. A skipped test keeps its RESULT line " - Pass" (the bench refused the
// combination before touching the hardware); an error ends " - Fail" like a failure but
// comes from the bench or the tool, not from the DUT. A test not run (the run was stopped
// first) has no RESULT line.
enum class TEST_VERDICT { PASSED, FAILED, SKIPPED, ERROR, NOT_RUN };

struct TEST_OUTCOME {
    // An earlier attempt of the test that ended in a bench error (--retries).
    struct TEST_ATTEMPT {
        std::string reason, result_line;   // its bench error and RESULT line
        std::vector<std::string> messages; // its messages
        double seconds;                    // its wall time
    };
    std::string label;                           // the testcase name ("" = the command's label)
    std::vector<TEST_ATTEMPT> attempts;          // earlier attempts that ended in a bench error
    std::string command;                         // the test command without the planner's comment
    std::vector<std::string> fields;             // DUT, scheme, VCCPGM, memory, clock
    std::string result_line;                     // "RESULT N ==> ... - Pass|Fail"
    std::vector<std::string> messages;           // the test's messages
    TEST_VERDICT verdict = TEST_VERDICT::FAILED; // how it ended
    std::string reason;                          // why it was skipped or erred ("" otherwise)
    bool bench_error = false;                    // an error of the bench ("Bench error: ...")
    double seconds = 0;                          // wall time of the test
};

// Writes one <testsuite> with a <testcase> per outcome (a test not run is <skipped> with
// the message "not run"); false with `error` set when the file cannot be written. The
// report is written to a temporary file beside `path` and renamed over it, so that the
// file is a whole report at every moment. Each file of `attachments` (absolute paths:
// the run's JTAG recordings) is attached to every testcase with a "[[ATTACHMENT|path]]"
// line in its system-out, as CI servers' attachment readers expect.
bool write_junit_report(const std::string& path, const std::string& suite_name,
                        const std::vector<TEST_OUTCOME>& outcomes, double seconds, std::string& error,
                        const std::vector<std::string>& attachments = {});
// XML text escaping (also drops characters XML 1.0 cannot hold).
std::string xml_escape(const std::string& text);
