// The run folder's record of outcomes (outcomes.jsonl), end to end through khbench on the
// simulated bench: SIGKILL of the run's whole process group at several moments (the file
// generation, after the first test, after the third) leaves a record whose every line is a
// whole JSON object, numbered from 1 without a gap, holding every test that printed its
// RESULT line, and a JUnit report that is valid XML listing every test.
#include "bench_cli.h"

#include <signal.h>

#include <sstream>

using namespace bench_cli;

namespace {

// Reads the record: every whole line (one that ends with a line feed) must be a JSON object
// whose "n" counts from 1; prints each one's RESULT line. A last line without its line end
// (a write under way at the kill) is not a record.
const char* const k_record_reader = R"(
import json, sys
raw = open(sys.argv[1], 'rb').read().decode('utf-8')
lines = raw.split('\n')[:-1]
for n, line in enumerate(lines, 1):
    record = json.loads(line)
    assert record['n'] == n, 'record %d is numbered %r' % (n, record['n'])
    assert record['verdict'] in ('passed', 'failed', 'bench error', 'internal error', 'skipped'), record
    print(record['result'])
)";

// "tests N" of a JUnit report read with python's XML parser.
const char* const k_junit_count = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
print("tests", suite.get("tests"), len(suite.findall("testcase")))
)";

using OutcomeRecord = BenchCli;

TEST_F(OutcomeRecord, SigkillAtSeveralMomentsLeavesAWholeRecordAndAValidReport) {
    const std::string list = k_source + "/examples/regression.txt";
    struct CASE {
        const char* name;  // the moment
        const char* after; // the output that marks it ("": the file generation's power script)
        size_t printed;    // RESULT lines printed by then, at least
    };
    const CASE cases[] = {
        {"generating", "", 0},
        {"first", "RESULT 0 ==> ", 1},
        {"third", "RESULT 2 ==> ", 3},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runs = m_root + "/work/" + c.name + "-run";
        const std::string work = m_root + "/work/" + c.name;
        const pid_t pid = start({"run", list, "--work-dir", work, "--run-dir", runs}, c.name, true);
        // The generation's slot survey switches the slots: by then the bench is open and the run
        // folder holds its reports and the record.
        ASSERT_TRUE(wait_until([&] {
            return *c.after == '\0' ? fs::exists(work + "/powercntl.pl") : contains(output(c.name), c.after);
        })) << output(c.name)
            << output(c.name, ".err");
        ::kill(-pid, SIGKILL);
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        std::vector<std::string> printed;
        std::istringstream out(output(c.name));
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("RESULT ", 0) == 0) {
                printed.push_back(line);
            }
        }
        EXPECT_GE(printed.size(), c.printed);
        const PROCESS_RESULT read =
            run_process({KHBENCH_TEST_PYTHON3, "-c", k_record_reader, runs + "/outcomes.jsonl"});
        ASSERT_EQ(read.status, 0) << read.err;
        std::vector<std::string> recorded;
        std::istringstream lines(read.out);
        for (std::string line; std::getline(lines, line);) {
            recorded.push_back(line);
        }
        // Every test printed is in the record, in its order; the record may hold one more (it
        // comes first).
        ASSERT_GE(recorded.size(), printed.size()) << read.out;
        EXPECT_LE(recorded.size(), printed.size() + 1) << read.out;
        for (size_t i = 0; i < printed.size(); ++i) {
            EXPECT_EQ(recorded[i], printed[i]);
        }
        const PROCESS_RESULT junit =
            run_process({KHBENCH_TEST_PYTHON3, "-c", k_junit_count, runs + "/junit.xml"});
        EXPECT_EQ(junit.status, 0) << junit.err;
        EXPECT_EQ(junit.out, "tests 11 11\n");
    }
}

} // namespace
