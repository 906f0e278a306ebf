// Run control through khbench on the simulated lab, as a lab engineer uses it: -k
// expressions choose the tests, --last-failed reruns what a faulty bench or an
// interrupt left, -x and --maxfail stop early, --retries reruns a test after a
// bench error (flaky) but never after a DUT failure, --repeat runs rounds and
// counts failures per test, --dry-run and plan mark unsupported combinations,
// --check-bench refuses a bench without a DUT the list needs, --present-only
// skips such tests, and --shard splits a plan into whole DUT and memory groups.
#include "bench_cli.h"

#include "pgmd_common.h"

#include <signal.h>

#include <map>
#include <regex>
#include <set>

using namespace bench_cli;

namespace {

// Quick active tests: the DUT in slot 0 (VV5GXB7) and the one in slot 1 (QV5GXA5) fail on
// examples/faulty_bench.khs; the one in slot 2 (TV5GXA3) passes there.
const std::string k_vv5 = "CMD as1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz";
const std::string k_qv5 = "CMD as_x4_ext @QV5GXA5N1F35C2 @Active Serial x4 @1.8 V @QFM @External CLKUSR";
const std::string k_tv5_33 = "CMD as_x1_12 @TV5GXA3N2F27C3 @Active Serial @3.3 V @QFM @Internal 12.5 Mhz";
const std::string k_tv5_18 = "CMD as_x1_18 @TV5GXA3N2F27C3 @Active Serial @1.8 V @QFM @Internal 12.5 Mhz";
const std::string k_cfi =
    "CMD ps_cfi1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK";
// A combination the DUT does not support: VV5GXB7 takes at most 3.0 V in passive schemes.
const std::string k_unsupported =
    "CMD ps_33 @VV5GXB7N2F40C2 @Passive Serial @3.3 V @P30 2Gb 16-bits CFI flash @DCLK";

// The labels of the test lines of plan's or a run's output, in order.
std::vector<std::string> labels(const std::string& out, const std::string& prefix = "CMD ") {
    // Collects the label, the word after "CMD ", of each matching line in output order, so tests
    // can compare which tests a plan or run chose and in what order.
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(prefix);
        // A line counts when it starts with prefix. With the default "CMD " prefix, a line
        // starting with "RESULT " that contains "CMD " counts too, so plan lines and run results
        // both match. With prefix "RESULT ", only result lines count. For example, "RESULT 0 ==>
        // CMD as1 @VV5..." yields "as1".
        if (at == 0 || (prefix == "CMD " && line.rfind("RESULT ", 0) == 0 && at != std::string::npos)) {
            // Reading starts at "CMD " wherever it sits in the line, so a leading "RESULT n ==> "
            // is skipped before the two words are read.
            std::istringstream words(line.substr(line.find("CMD ")));
            std::string cmd, label;
            words >> cmd >> label;
            found.push_back(label);
        }
    }
    return found;
}

// Reads a JUnit report with python's XML parser: "suite TESTS FAILURES ERRORS SKIPPED",
// then per testcase "NAME|OUTCOME|MESSAGE|ATTEMPTS" (ATTEMPTS: the tags of its earlier attempts).
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
print("suite", suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped"))
for case in suite.iter("testcase"):
    outcome, message = "pass", ""
    for tag in ("failure", "error", "skipped"):
        node = case.find(tag)
        if node is not None:
            outcome, message = tag, node.get("message")
            break
    attempts = ",".join(n.tag + ":" + n.get("message") for n in case if n.tag in ("flakyError", "rerunError"))
    print("|".join((case.get("name"), outcome, message, attempts)))
)";

// Reads plan --json outputs: per file "FILE N" then per test "label|DUT|memory|supported|line".
const char* const k_plan_reader = R"(
import sys, json
for path in sys.argv[1:]:
    plan = json.load(open(path))
    print("FILE", len(plan["tests"]), len(plan["files"]))
    for t in plan["tests"]:
        f = t["fields"]
        print("|".join((t["label"], f["DUT"], f["memory"], str(t["supported"]), str(t["line"]), t["refusal"])))
)";

// Fixture helpers on top of BenchCli: they write test lists, read JUnit reports through the Python
// reader, name the faulty bench scenario and build anchored summary regexes.
class RunControl : public BenchCli {
protected:
    // Hands the report name and the JUnit reader script to python_on and returns the reader's
    // text: a "suite ..." line, then one line per testcase.
    std::string junit(const std::string& name) const { return python_on(k_junit_reader, name); }
    // Writes one test per line, each ending in a newline, and returns what write gives back. The
    // tests pass that value on as the list path.
    std::string list(const std::string& name, const std::vector<std::string>& tests) const {
        std::string text;
        for (const std::string& test : tests) {
            text += test + "\n";
        }
        return write(name, text);
    }
    static std::string faulty() { return k_source + "/examples/faulty_bench.khs"; }
    // With no multiline flag, "$" anchors at the end of the whole output, so the summary must
    // close the output. "(^|\n)" requires it to start a line.
    static std::regex summary(const std::string& counts) {
        return std::regex("(^|\n)" + summary_pattern(counts) + "$");
    }
};

// -k picks tests by words from a test's label and fields. The plan keeps bench order whatever
// order the expression names them in. Malformed expressions are refused before anything runs.
TEST_F(RunControl, KeywordExpressionsChooseThePlannedTests) {
    // The list order here is cfi, vv5, qv5, tv5_33, tv5_18. The expected labels follow from that
    // order.
    const std::string path = list("k.txt", {k_cfi, k_vv5, k_qv5, k_tv5_33, k_tv5_18});
    struct CASE {
        const char* expression;
        std::vector<std::string> planned; // labels in bench order
    };
    // Matching is expected to ignore case: "cfi" picks the CFI flash memory and "tv5gxa3" picks
    // the TV5GXA3N2F27C3 DUT. "as_x1" is expected to match both as_x1_12 and as_x1_18, and "not
    // 3.3" then drops as_x1_12.
    const CASE cases[] = {
        {"VV5GXB7 and not cfi", {"as1"}},
        {"cfi or qspi or ext", {"ps_cfi1", "as_x4_ext"}}, // a label, a memory's part, a label again
        {"not tv5gxa3", {"ps_cfi1", "as1", "as_x4_ext"}},
        {"(as_x1 or as1) and not 3.3", {"as1", "as_x1_18"}},
        {"12.5 and (3.3 or passive)", {"as_x1_12"}},
    };
    for (const CASE& c : cases) {
        const PROCESS_RESULT r = run({"plan", path, "-k", c.expression});
        EXPECT_EQ(r.status, 0) << c.expression << r.err;
        EXPECT_EQ(labels(r.out), c.planned) << c.expression << "\n" << r.out;
    }
    // The files are those of the chosen tests only.
    PROCESS_RESULT r = run({"plan", path, "-k", "as1"});
    // The files section follows the first blank line. Choosing only as1 leaves just its two file
    // steps, both for VV5GXB7N2F40C2.
    EXPECT_EQ(r.out.substr(r.out.find("\n\n")), "\n\nPROCESS -Generate SOF @VV5GXB7N2F40C2\n"
                                                "PROCESS +Generate JIC @VV5GXB7N2F40C2 @Active Serial @3.0 V "
                                                "@Internal 25.0 Mhz\n");
    // Error columns count from 1. "VV5 and" has 7 characters, so the end sits at column 8. In
    // "(cfi or as1" the end is column 12 and the unclosed '(' is at column 1. In "cfi as1" the
    // stray word starts at column 5.
    const std::pair<const char*, std::string> errors[] = {
        {"VV5 and",
         "khbench: -k \"VV5 and\": at column 8: expected a word, 'not' or '(', found the end of the "
         "expression\n"},
        {"(cfi or as1",
         "khbench: -k \"(cfi or as1\": at column 12: expected 'and', 'or' or ')' closing the '(' "
         "at column 1, found the end of the expression\n"},
        {"cfi as1", "khbench: -k \"cfi as1\": at column 5: expected 'and', 'or' or the end, found 'as1'\n"},
    };
    for (const auto& [expression, message] : errors) {
        // Each of plan, run and generate must reject the same expression with status 4, the same
        // message and nothing on stdout.
        for (const char* command : {"plan", "run", "generate"}) {
            r = run({command, path, "-k", expression});
            EXPECT_EQ(r.status, 4) << command << " " << expression;
            EXPECT_EQ(r.err, message) << command;
            EXPECT_EQ(r.out, "");
        }
    }
    // A well-formed expression that selects nothing gives status 5, which the test separates from
    // the usage error status 4.
    r = run({"run", path, "-k", "nosuchboard"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "khbench: " + path + ": no test matches -k \"nosuchboard\"\n");
    // lab_folders being empty shows that the refusal came before any lab folder was made.
    EXPECT_TRUE(lab_folders().empty()) << "a bad selection must not start a lab";
}

TEST_F(RunControl, DryRunAndPlanMarkWhatTheDutDoesNotSupport) {
    const std::string path = list("marks.txt", {k_cfi, k_unsupported});
    // For an unsupported line, the dry-run output appends the DUT's own reason and a "[Skipped:
    // Invalid VCCPGM]" tag to the original test line.
    const std::string marked = k_unsupported + " !Only change vccpgm or might need to program flash (Active) "
                                               "[Skipped: Invalid VCCPGM]\n";
    PROCESS_RESULT r = run({"run", path, "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The supported CFI test comes first and carries "!Start new". The unsupported one follows it
    // in bench order.
    EXPECT_TRUE(contains(r.out, "Tests in bench order:\n" + k_cfi + " !Start new\n" + marked)) << r.out;
    r = run({"plan", path});
    EXPECT_TRUE(contains(r.out, "\n" + marked)) << r.out;
    // The JSON plan is stored under m_root/work, which is where the reader is pointed on the next
    // line.
    write("plan.json", run({"plan", path, "--json"}).out);
    const PROCESS_RESULT parsed =
        run_process({KHBENCH_TEST_PYTHON3, "-c", k_plan_reader, m_root + "/work/plan.json"});
    // "FILE 2 3" means 2 tests and 3 files. line is each test's 1-based position in the list.
    // refusal stays empty for a supported test and gives the reason for the unsupported one.
    EXPECT_EQ(parsed.out, "FILE 2 3\n"
                          "ps_cfi1|VV5GXB7N2F40C2|P30 2Gb 16-bits CFI flash|True|1|\n"
                          "ps_33|VV5GXB7N2F40C2|P30 2Gb 16-bits CFI flash|False|2|Invalid VCCPGM\n")
        << parsed.err;
}

TEST_F(RunControl, LastFailedRerunsWhatAFaultyBenchFailed) {
    const std::string path = list("three.txt", {k_vv5, k_qv5, k_tv5_33});
    // On the faulty bench as1 and as_x4_ext fail and as_x1_12 passes, so the run exits with status
    // 1.
    PROCESS_RESULT r = run({"run", path, "--sim", faulty(), "--work-dir", "w", "--junit", "faulty.xml"});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    // The rerun gives no --sim, so it uses the default simulated bench. The two tests that failed
    // on the faulty bench pass there.
    r = run({"run", path, "--last-failed", "faulty.xml", "--work-dir", "w", "--junit", "rerun.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Only the two failed tests get a RESULT line. as_x1_12, which passed before, is left out.
    EXPECT_EQ(labels(r.out, "RESULT "), (std::vector<std::string>{"as1", "as_x4_ext"})) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, summary("2 passed, 0 failed, 0 bench errors, 0 skipped"))) << r.out;
    // Nothing failed in the rerun: nothing to run.
    r = run({"run", path, "--last-failed", "rerun.xml"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "khbench: --last-failed rerun.xml: no test failed, erred or was left not run there; "
                     "nothing to run\n");
    // A report of other tests, and reports that cannot be read.
    r = run({"plan", list("other.txt", {k_tv5_18}), "--last-failed", "faulty.xml"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "khbench: --last-failed faulty.xml: none of the 2 tests that failed, erred or were not "
                     "run there are in " +
                         m_root + "/work/other.txt\n");
    r = run({"plan", path, "--last-failed", "missing.xml"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: --last-failed: missing.xml: cannot be read: No such file or directory\n");
    write("list.xml", "<list/>\n");
    r = run({"plan", path, "--last-failed", "list.xml"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: --last-failed: list.xml:1: not a JUnit report (no <testsuite>)\n");
}

// A run stopped by SIGINT must still write its JUnit report, and --last-failed must take the tests
// it left unfinished.
TEST_F(RunControl, LastFailedTakesTheTestsAnInterruptLeftNotRun) {
    const std::string path = list("three.txt", {k_vv5, k_tv5_33, k_tv5_18});
    // start runs khbench in the background, with output under the name "stopped". output reads it
    // back while the run goes on.
    const pid_t pid = start({"run", path, "--work-dir", "w", "--junit", "stopped.xml"}, "stopped");
    // The interrupt waits until result 0 has printed, so as1 is finished and a later test is under
    // way.
    ASSERT_TRUE(wait_until([&] { return contains(output("stopped"), "RESULT 0 ==> "); }))
        << output("stopped", ".err");
    ::kill(pid, SIGINT);
    // An interrupted run exits with status 2, unlike a failed one (1).
    ASSERT_EQ(finish(pid), 2);
    const PROCESS_RESULT r = run({"plan", path, "--last-failed", "stopped.xml"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The test the interrupt stopped and the one after it; as1 had passed.
    EXPECT_EQ(labels(r.out), (std::vector<std::string>{"as_x1_18", "as_x1_12"})) << r.out;
}

TEST_F(RunControl, ExitFirstAndMaxfailStopWithTheRestNotRun) {
    // Bench order: as1 (fails), as_x4_ext (fails), as_x1_18, as_x1_12.
    const std::string path = list("four.txt", {k_vv5, k_qv5, k_tv5_33, k_tv5_18});
    struct CASE {
        std::vector<std::string> options;
        std::string stop;   // the message
        std::string counts; // the summary
        std::string suite;  // JUnit counts
    };
    // After -x, 1 failure stops the run and 3 tests stay unrun. After --maxfail 2, 2 failures stop
    // it and 2 stay unrun. In "suite 4 1 0 3" the fields are tests, failures, errors and skipped,
    // so the report counts not-run tests as skipped.
    const CASE cases[] = {
        {{"-x"},
         "khbench: stopped after 1 failed test (-x); 3 tests not run\n",
         "0 passed, 1 failed, 0 bench errors, 0 skipped, 3 not run",
         "suite 4 1 0 3"},
        {{"--maxfail", "2"},
         "khbench: stopped after 2 failed tests (--maxfail 2); 2 tests not run\n",
         "0 passed, 2 failed, 0 bench errors, 0 skipped, 2 not run",
         "suite 4 2 0 2"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"run",        path, "--sim",   faulty(),
                                         "--work-dir", "w",  "--junit", "x.xml"};
        // The stop options go after the common arguments. The same bench, work folder and report
        // are reused for each case.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.stop)) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, summary(c.counts))) << r.out;
        const std::string report = junit("x.xml");
        EXPECT_EQ(report.substr(0, report.find('\n')), c.suite);
        // as_x1_12 is last in bench order, so neither case runs it. Its testcase is skipped with
        // message "not run" and has no earlier attempts.
        EXPECT_TRUE(contains(report, "\nas_x1_12|skipped|not run|\n")) << report;
    }
}

TEST_F(RunControl, ARetryPassesAfterABenchErrorButADutFailureIsNotRetried) {
    // The power host misses one command: the 41st, the last run of the power-control script
    // in as1's first power switch (after the slot survey of the file generation). Should the
    // library's power sequence change, count the powercntl lines of a run to find it again.
    const std::string glitch =
        write("glitch.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault power_glitch 40\n");
    const std::string path = list("one.txt", {k_vv5});
    // --retries 2 allows up to 3 attempts, which is why the retry line reads "attempt 2 of 3".
    PROCESS_RESULT r =
        run({"run", path, "--sim", glitch, "--work-dir", "w", "--retries", "2", "--junit", "flaky.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string cause =
        "Bench error: Power control failed -- the power-control script powercntl.pl exited with status 1";
    // The failing first attempt has its RESULT line prefixed "attempt 1:" and is followed by the
    // bench-error cause. Any lines may come between that and the retry notice. The passing retry's
    // RESULT line has no prefix.
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("(^|\n)attempt 1: RESULT 0 ==> " + k_vv5 + " - Fail\n" + cause +
                                            "\n(.*\n)*retrying after the bench error "
                                            "\\(attempt 2 of 3\\)\nRESULT 0 ==> " +
                                            k_vv5 + " - Pass\n")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "attempt 2:")) << r.out;
    // A test that passes after a bench error counts as passed and flaky, not as a bench error.
    EXPECT_TRUE(std::regex_search(r.out, summary("1 passed, 0 failed, 0 bench errors, 0 skipped, 1 flaky")))
        << r.out;
    // The report shows a pass with no failure. The earlier attempt is kept as a flakyError child
    // whose message is the cause.
    EXPECT_EQ(junit("flaky.xml"), "suite 1 0 0 0\nas1|pass||flakyError:" + cause + "\n");

    // On the faulty bench the DUT itself fails: no retry.
    r = run({"run", path, "--sim", faulty(), "--work-dir", "w", "--retries", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(contains(r.out, "attempt ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, summary("0 passed, 1 failed, 0 bench errors, 0 skipped"))) << r.out;
}

TEST_F(RunControl, RepeatRunsRoundsAndCountsFailuresPerTest) {
    // The list order is vv5, tv5_18, tv5_33. -k "not 3.3" drops as_x1_12, leaving two tests for
    // each of the three rounds.
    const std::string path = list("two.txt", {k_vv5, k_tv5_18, k_tv5_33});
    const PROCESS_RESULT r = run({"run", path, "-k", "not 3.3", "--repeat", "3", "--sim", faulty(),
                                  "--work-dir", "w", "--junit", "soak.xml"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(labels(r.out, "RESULT "),
              (std::vector<std::string>{"as1", "as_x1_18", "as1", "as_x1_18", "as1", "as_x1_18"}));
    // Result numbers keep counting across rounds. The six results are numbered 0 to 5, so as_x1_18
    // in round 3 is result 5.
    EXPECT_TRUE(contains(r.out, "\nRESULT 5 ==> " + k_tv5_18 + " - Pass\n")) << r.out;
    // After the rounds come a per-test failure table, then an optional "Did not pass" block, a
    // "Run folder" line and the summary as the last line.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nFailures per test over 3 rounds:\n"
                          "  failed 3 of 3       " +
                          k_vv5 + "\n  failed 0 of 3       " + k_tv5_18 + "\n" +
                          "(\nDid not pass:\n(  .*\n)+)?Run folder: [^\n]+\n" +
                          summary_pattern("3 passed, 3 failed, 0 bench errors, 0 skipped") + "$")))
        << r.out;
    const std::string report = junit("soak.xml");
    // Each round of each test is its own testcase, named "label [round N]". That makes 2 tests
    // times 3 rounds = 6 cases, 3 of them failures.
    EXPECT_EQ(report.substr(0, report.find('\n')), "suite 6 3 0 0");
    for (const char* name : {"as1 [round 1]|failure", "as_x1_18 [round 2]|pass", "as1 [round 3]|failure"}) {
        EXPECT_TRUE(contains(report, std::string("\n") + name + "|")) << name << "\n" << report;
    }
    // The round count must lie between 1 and 999999 or be until-fail. 0 is a usage error.
    const PROCESS_RESULT bad = run({"run", path, "--repeat", "0"});
    EXPECT_EQ(bad.status, 4);
    EXPECT_EQ(bad.err, "khbench: --repeat 0: expected a number of rounds 1 to 999999 or until-fail\n");
}

TEST_F(RunControl, CheckBenchRefusesABenchWithoutADutTheListNeeds) {
    // One DUT (QV5GXA5, slot 1), a flash card and two empty slots.
    const std::string bench = k_source + "/sim/scenarios/flash_and_empty.khs";
    // The bench lacks VV5GXB7N2F40C2, which as1 needs. k_unsupported names the same DUT but is not
    // counted as needing it.
    const std::string path = list("two.txt", {k_vv5, k_qv5, k_unsupported});
    PROCESS_RESULT r =
        run({"run", path, "--sim", bench, "--check-bench", "--work-dir", "w", "--junit", "c.xml"});
    // --check-bench refuses the bench with status 6 before any test or file generation.
    EXPECT_EQ(r.status, 6) << r.out;
    // The unsupported combination would not run: it needs no DUT.
    EXPECT_EQ(
        r.err.substr(r.err.rfind("khbench: ")),
        "khbench: --check-bench: not on the bench: VV5GXB7N2F40C2 (needed by 1 test); slots found: 0 No "
        "card attached, 1 QV5GXA5N1F35C2, 2 Flash Card 1, 3 No card attached\n");
    EXPECT_FALSE(contains(r.out, "RESULT ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, summary("0 passed, 0 failed, 0 bench errors, 0 skipped, 3 not run")))
        << r.out;
    // pof_<DUT> folders are generated files. None exist, so generation never started.
    EXPECT_FALSE(fs::exists(m_root + "/work/w/pof_QV5GXA5N1F35C2")) << "files were generated";

    // A bench whose slots cannot be surveyed (an EEPROM card) is not used.
    r = run(
        {"run", path, "--sim", k_source + "/sim/scenarios/eeprom.khs", "--check-bench", "--work-dir", "w"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(contains(r.err,
                         "\nkhbench: the slots could not be surveyed (see the messages above); no test "
                         "was run\n"))
        << r.err;

    // --present-only runs what the bench has and skips the rest.
    r = run({"run", path, "--sim", bench, "--present-only", "--work-dir", "w", "--junit", "p.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // as1 is skipped because its DUT is missing. k_unsupported is skipped too, which gives the 2
    // skipped in the summary.
    EXPECT_TRUE(contains(r.out, k_vv5 + " - Skipped\nSkipped: DUT not on this bench\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "RESULT 1 ==> " + k_qv5 + " - Pass\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, summary("1 passed, 0 failed, 0 bench errors, 2 skipped"))) << r.out;
    // No file in the work folder may name VV5GXB7N2F40C2, so the skipped tests generated nothing.
    for (const auto& entry : fs::directory_iterator(m_root + "/work/w")) {
        EXPECT_FALSE(contains(entry.path().filename().string(), "VV5GXB7N2F40C2"))
            << "a file of a skipped test";
    }
    const std::string report = junit("p.xml");
    EXPECT_TRUE(contains(report, "\nas1|skipped|DUT not on this bench|\n")) << report;
}

// A list of 200 tests over every table row (unsupported combinations included), split into
// N shards: together they are the plan, no test twice, each DUT and memory group whole.
TEST_F(RunControl, ShardsOfAGeneratedListTogetherAreThePlan) {
    std::string text;
    int made = 0;
    // The loops step memory outermost, then DUT, scheme and VCCPGM. Each loop also stops once 200
    // tests are made, so the list takes the first 200 named combinations in that order.
    for (DWORD m = 0; m < PGMD_KH_DATABASE[PGMD_KH_FLASH_INDEX].count && made < 200; ++m) {
        for (DWORD d = 0; d < PGMD_KH_DATABASE[PGMD_KH_DUT_INDEX].count && made < 200; ++d) {
            for (DWORD s = 0; s < PGMD_KH_DATABASE[PGMD_KH_SCHEME_INDEX].count && made < 200; ++s) {
                for (DWORD v = 0; v < PGMD_KH_DATABASE[PGMD_KH_VCCPGM_INDEX].count && made < 200; ++v) {
                    // rows[table] is looked up in PGMD_KH_DATABASE[table], so the entries must
                    // follow the order of tables 0 to 4. The frequency row (s + v) mod the table's
                    // size varies with scheme and voltage without a fifth loop.
                    const DWORD rows[5] = {d, s, v, m, (s + v) % PGMD_KH_DATABASE[PGMD_KH_FREQ_INDEX].count};
                    std::string line = "CMD t" + std::to_string(made);
                    // A combination with any empty row name is left out and not counted, so
                    // t-numbers stay consecutive.
                    bool named = true;
                    for (DWORD table = 0; table < 5; ++table) {
                        const std::string& name = PGMD_KH_DATABASE[table].list[rows[table]].name;
                        named = named && !name.empty();
                        line += " @" + name;
                    }
                    if (named) {
                        text += line + "\n";
                        ++made;
                    }
                }
            }
        }
    }
    // The tables must yield at least 200 named combinations, or the shard checks below would run
    // on a short list.
    ASSERT_EQ(made, 200);
    const std::string path = write("200.txt", text);
    const PROCESS_RESULT whole = run({"plan", path, "--json"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    write("whole.json", whole.out);
    const PROCESS_RESULT parsed_whole =
        run_process({KHBENCH_TEST_PYTHON3, "-c", k_plan_reader, m_root + "/work/whole.json"});
    ASSERT_EQ(parsed_whole.status, 0) << parsed_whole.err;
    // The whole plan's per-test lines are held as a multiset. A test that appears twice across
    // shards then makes the comparison fail.
    std::multiset<std::string> planned;
    {
        std::istringstream lines(parsed_whole.out);
        std::string line;
        // The first line is the FILE header, not a test.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            planned.insert(line);
        }
    }
    // Every generated line is planned, unsupported ones included.
    ASSERT_EQ(planned.size(), 200u);
    for (const unsigned count : {2u, 3u, 5u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> files;
        for (unsigned k = 1; k <= count; ++k) {
            // Shard numbers run from 1 to count, in the form "K/N".
            const std::string shard = std::to_string(k) + "/" + std::to_string(count);
            const PROCESS_RESULT r = run({"plan", path, "--json", "--shard", shard});
            ASSERT_EQ(r.status, 0) << shard << r.err;
            files.push_back(write("shard" + std::to_string(k) + ".json", r.out));
            // Asking for the same shard twice must give identical output, so shard choice is
            // deterministic.
            EXPECT_EQ(run({"plan", path, "--json", "--shard", shard}).out, r.out)
                << "not the same part twice";
        }
        // The reader prints each shard file in turn, with one FILE header before that shard's
        // tests.
        std::vector<std::string> args = {KHBENCH_TEST_PYTHON3, "-c", k_plan_reader};
        args.insert(args.end(), files.begin(), files.end());
        const PROCESS_RESULT parsed = run_process(args);
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        std::multiset<std::string> together;
        std::map<std::string, std::set<int>> shards_of_group; // DUT and memory -> shards
        std::vector<size_t> sizes;
        std::istringstream lines(parsed.out);
        for (std::string line; std::getline(lines, line);) {
            // Each FILE header opens a new counter. sizes.size() is then the 1-based number of the
            // shard whose tests follow.
            if (line.rfind("FILE ", 0) == 0) {
                sizes.push_back(0);
                continue;
            }
            ++sizes.back();
            together.insert(line);
            const size_t first = line.find('|');
            // The group key lies between the first and third '|', which is "DUT|memory". For
            // "t0|D|M|True|1|" the key is "D|M".
            const size_t third = line.find('|', line.find('|', first + 1) + 1);
            shards_of_group[line.substr(first + 1, third - first - 1)].insert(static_cast<int>(sizes.size()));
        }
        // Comparing whole lines, including the list line number, checks that the shards together
        // give exactly the full plan.
        EXPECT_EQ(together, planned);
        for (const auto& [group, shards] : shards_of_group) {
            // A DUT and memory group found in more than one shard has been split.
            EXPECT_EQ(shards.size(), 1u) << group << " is split";
        }
        // Every shard must hold at least one test.
        for (const size_t size : sizes) {
            EXPECT_GT(size, 0u);
        }
    }
    // K must not exceed N: "4/3" is a usage error, and the allowed range is 1 <= K <= N <= 1000.
    PROCESS_RESULT r = run({"plan", path, "--shard", "4/3"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: --shard 4/3: expected K/N, the K-th of N parts (1 <= K <= N <= 1000)\n");
    // --durations only balances shards, so giving it without --shard is refused.
    r = run({"plan", path, "--durations", "whole.json"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "khbench: --durations balances the parts of --shard K/N; give both\n");
    // One test makes one group, so there is nothing for part 2 of 2. The empty part exits with
    // status 5 and gives the group count.
    r = run({"plan", write("small.txt", k_vv5 + "\n"), "--shard", "2/2"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "khbench: --shard 2/2: this part has no tests (the plan has 1 group of tests sharing a DUT "
              "and memory)\n");
}

} // namespace
