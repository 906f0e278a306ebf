// The outcome of one test of a run, and the JUnit XML report of a run: written by
// run after every test, read back by the commands that work from earlier runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

// How a test ended: the one set of outcomes every output of a run keeps to (summary line,
// JUnit, HTML, exit status).
//   PASSED          the DUT configured and passed its checks
//   FAILED          the DUT did not (a <failure>)
//   BENCH_ERROR     the bench could not give a verdict: power, cables, server, lab, a DUT
//                   missing from its slot, a tool or the test stopped at its time limit
//                   (an <error type="bench">)
//   INTERNAL_ERROR  an internal error of khbench ended the test (an <error type="internal">)
//   SKIPPED         the DUT does not support the combination, or is not on this bench
//   NOT_RUN         never reached: interrupted, -x / --maxfail, the bench down or busy
// A passed test may also be flaky (it passed after a retried bench error: `attempts`), and
// any test may carry bench warnings. A skipped test keeps its RESULT line " - Pass" (the
// bench refused the combination before touching the hardware); the errors end " - Fail"
// like a failure. A test not run has no RESULT line.
enum class TEST_VERDICT { PASSED, FAILED, BENCH_ERROR, INTERNAL_ERROR, SKIPPED, NOT_RUN };

// An earlier attempt of a test that ended in a bench error and was run again.
struct TEST_ATTEMPT {
    std::string reason;                // "Bench error: <cause>"
    std::string result_line;           // its RESULT line
    std::vector<std::string> messages; // its messages
    double seconds = 0;                // its wall time
};

struct TEST_OUTCOME {
    std::string command;                         // the test command without the planner's comment
    std::vector<std::string> fields;             // DUT, scheme, VCCPGM, memory, clock
    int line_number = 0;                         // the test's line in the list (0: not known)
    unsigned round = 0;                          // --repeat: the round, from 1 (0: a run of one round)
    std::string result_line;                     // "RESULT N ==> ... - Pass|Fail"
    std::vector<std::string> messages;           // the test's messages
    TEST_VERDICT verdict = TEST_VERDICT::FAILED; // how it ended
    std::string reason;                          // why it failed, erred or was skipped
    std::vector<std::string> bench_warnings;     // bench trouble that did not decide the verdict
    std::vector<std::string> alerts;             // warnings and errors it posted (shown even if it passed)
    double seconds = 0;                          // wall time of the test
    std::vector<TEST_ATTEMPT> attempts;          // earlier attempts ended by a bench error
    std::vector<std::string> attachments;        // files the test produced (absolute paths)
};

// The report of one run: its header and the outcomes of its tests.
struct JUNIT_SUITE {
    std::string name;                                            // the test list's path
    std::string timestamp;                                       // start, local "YYYY-MM-DDTHH:MM:SS"
    std::string hostname;                                        // the workstation that ran it
    std::vector<std::pair<std::string, std::string>> properties; // khbench_version, bench, test_list
    double seconds = 0;                                          // wall time of the run
    std::vector<TEST_OUTCOME> outcomes;                          // the tests in bench order
};

// The label of a test command: the word after "CMD" ("" when it has none).
std::string test_label(const std::string& command);
// The names of the tests in a report: each label, with " [line N]" when another test
// has the same label and " [round K]" in a repeated run (so the names of one report are
// unique); the command for a test without a label.
std::vector<std::string> test_report_names(const std::vector<TEST_OUTCOME>& outcomes);
// Whether an outcome is one of the two errors.
inline bool is_error(TEST_VERDICT verdict) {
    return verdict == TEST_VERDICT::BENCH_ERROR || verdict == TEST_VERDICT::INTERNAL_ERROR;
}
// Whether a test did not pass for a reason of its own or of the bench: failed or erred.
inline bool is_failure(TEST_VERDICT verdict) {
    return verdict == TEST_VERDICT::FAILED || is_error(verdict);
}
// The local time now as a report timestamp, and this machine's host name.
std::string junit_timestamp_now();
std::string junit_hostname();

// Writes one <testsuite> with a <testcase> per outcome: classname the DUT, name from
// test_report_names, the five fields and the line as properties, the messages as
// system-out, <failure> with the reason when the DUT did not configure, <error
// type="bench"> or <error type="internal"> for the two errors, <skipped> with the reason
// when the bench refused the combination or the DUT is not on the bench and <skipped
// message="not run"> for a test not reached, each bench warning as a "bench_warning"
// property, and each earlier attempt as <flakyError> (the test passed at last) or
// <rerunError>. Each file of `attachments` (the run's JTAG
// recordings) and of the test's own is attached with a "[[ATTACHMENT|path]]" line in
// its system-out, as CI servers' attachment readers expect. False with `error` set
// when the file cannot be written. The report is written to a temporary file beside
// `path` and renamed over it, so that the file is a whole report at every moment.
bool write_junit_report(const std::string& path, const JUNIT_SUITE& suite, std::string& error,
                        const std::vector<std::string>& attachments = {});
// The text write_junit_report writes, for a report that goes to several files.
std::string junit_report_text(const JUNIT_SUITE& suite, const std::vector<std::string>& attachments = {});
// Several runs in one report: a <testsuite> each, written as write_junit_report writes
// one (khbench report --junit merges the reports of several runs or benches so).
bool write_junit_suites(const std::string& path, const std::vector<JUNIT_SUITE>& suites, std::string& error);
// XML text escaping; drops the control characters XML 1.0 cannot hold and turns bytes
// that are not UTF-8 into U+FFFD.
std::string xml_escape(const std::string& text);
