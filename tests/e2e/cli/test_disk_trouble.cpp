// A full or read-only disk says so, end to end through khbench on the simulated bench: a
// work folder that cannot take a file stops the run before the bench is touched, naming the
// folder and the system's reason; a work folder that fills up during the run ends the tests
// that cannot write their files as internal errors naming the file, never as bench errors or
// "bench down"; a run folder that fills up leaves its reports at their last whole version,
// which the run names with the tests they hold, and a log that says where it is cut; the exit
// status is the bench's only when the bench went down.
//
// The disk trouble is made in a private mount namespace (a small tmpfs, a read-only bind
// mount), since permissions cannot stop root; khbench runs inside it. Where this machine
// allows no mount namespace the tests are skipped.
#include "bench_cli.h"

#include <cstdlib>
#include <regex>

using namespace bench_cli;

namespace {

// Runs in a private mount namespace: the mount commands of $KH_MOUNT, then khbench with the
// script's arguments, standard output and error into $KH_OUT and $KH_ERR. With $KH_FILL
// set, once standard output holds a line starting with $KH_AFTER, the folder $KH_FILL is
// filled up until its disk has no block left; after the run, what khbench left there is
// copied to $KH_KEEP (the disk goes with the namespace). Exits with khbench's status (90:
// a mount failed).
const char* const k_script = R"(
eval "$KH_MOUNT" || exit 90
: > "$KH_OUT"
"$@" > "$KH_OUT" 2> "$KH_ERR" &
pid=$!
if [ -n "$KH_FILL" ]; then
    while ! grep -q "^$KH_AFTER" "$KH_OUT" && kill -0 $pid 2>/dev/null; do sleep 0.02; done
    dd if=/dev/zero of="$KH_FILL/.fill" bs=4096 2>/dev/null
fi
wait $pid
status=$?
if [ -n "$KH_FILL" ]; then
    rm -f "$KH_FILL/.fill"
    cp -R "$KH_FILL/." "$KH_KEEP/"
fi
exit $status
)";

// Reads a JUnit report: "tests N", then "OUTCOME|MESSAGE" per testcase.
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
print("tests", suite.get("tests"))
for case in suite.iter("testcase"):
    outcome, message = "pass", ""
    for tag in ("failure", "error", "skipped"):
        node = case.find(tag)
        if node is not None:
            outcome, message = tag + ("/" + node.get("type") if node.get("type") else ""), node.get("message")
            break
    print(outcome + "|" + message)
)";

class DiskTrouble : public BenchCli {
protected:
    void SetUp() override {
        BenchCli::SetUp();
        m_list = k_source + "/examples/regression.txt";
        m_disk = m_root + "/work/disk";
        fs::create_directories(m_disk);
        static const bool possible =
            run_process({"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", m_disk})
                .status == 0;
        if (!possible) {
            GTEST_SKIP() << "this machine allows no private mount namespace (unshare -m and a tmpfs "
                            "mount), so no disk can be made full or read-only for khbench";
        }
    }

    // Runs khbench in a private mount namespace after `mount` (shell commands); with `fill`,
    // that folder is filled up once standard output has a line starting with `after`.
    PROCESS_RESULT run_on_disk(const std::string& mount, const std::vector<std::string>& args,
                               const std::string& fill = "", const std::string& after = "") {
        const std::string out = m_root + "/work/khbench.out";
        const std::string err = m_root + "/work/khbench.err";
        ::setenv("KH_MOUNT", mount.c_str(), 1);
        ::setenv("KH_OUT", out.c_str(), 1);
        ::setenv("KH_ERR", err.c_str(), 1);
        ::setenv("KH_FILL", fill.c_str(), 1);
        ::setenv("KH_AFTER", after.c_str(), 1);
        ::setenv("KH_KEEP", kept().c_str(), 1);
        fs::create_directories(kept());
        std::vector<std::string> argv = {
            "/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c", k_script, "sh", k_exe};
        argv.insert(argv.end(), args.begin(), args.end());
        PROCESS_RESULT result = run_process(argv);
        result.out = read_text(out) + result.out;
        result.err = read_text(err) + result.err;
        return result;
    }
    // "mount a tmpfs of this size on the disk folder".
    std::string small_disk(const std::string& size) const {
        return "mount -t tmpfs -o size=" + size + " tmpfs '" + m_disk + "'";
    }
    // Where the files left on a filled disk are kept after the run.
    std::string kept() const { return m_root + "/work/kept"; }
    std::string junit(const std::string& path) const {
        const PROCESS_RESULT parsed = run_process({KHBENCH_TEST_PYTHON3, "-c", k_junit_reader, path});
        EXPECT_EQ(parsed.status, 0) << path << ": " << parsed.err;
        return parsed.out;
    }

    std::string m_list; // the example regression: 11 tests
    std::string m_disk; // the folder the namespace mounts its disk on
};

// A work folder that takes no file, full or read-only, stops the run before the bench is
// touched: the folder and the system's reason, exit status 4, no test run, no "bench down".
TEST_F(DiskTrouble, AWorkFolderThatTakesNoFileStopsTheRunAndSaysWhy) {
    struct CASE {
        const char* name;   // what the disk is
        std::string mount;  // how it is made so
        const char* reason; // what the system says
    };
    const std::string fill = " && dd if=/dev/zero of='" + m_disk + "/.fill' bs=4096 2>/dev/null; true";
    const CASE cases[] = {
        {"full", small_disk("64k") + fill, "No space left on device"},
        {"read-only",
         "mount --bind '" + m_disk + "' '" + m_disk + "' && mount -o remount,bind,ro '" + m_disk + "'",
         "Read-only file system"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runs = m_root + "/work/runs-" + c.name;
        const PROCESS_RESULT r =
            run_on_disk(c.mount, {"run", m_list, "--work-dir", m_disk, "--run-dir", runs});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "khbench: " + m_disk + ": the work folder cannot be written (" +
                                        c.reason + ")\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "bench down")) << r.err;
        EXPECT_FALSE(contains(r.out, "RESULT")) << r.out;
        EXPECT_FALSE(fs::exists(runs)) << "nothing was started";
    }
}

// The work folder fills up after the second test: every later test cannot write its power
// script and ends as an internal error naming it and the system's reason, not as a bench error:
// the bench never goes down, and the reports (in a run folder elsewhere) keep every verdict.
TEST_F(DiskTrouble, AWorkFolderThatFillsUpEndsItsTestsAsInternalErrorsNotBenchDown) {
    const std::string runs = m_root + "/work/runs";
    const std::string report = m_root + "/work/all.xml";
    const PROCESS_RESULT r = run_on_disk(
        small_disk("4m"), {"run", m_list, "--work-dir", m_disk, "--run-dir", runs, "--junit", report}, m_disk,
        "RESULT 1 ");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "bench down")) << r.err;
    EXPECT_FALSE(contains(r.out, "Bench error")) << r.out;
    const std::string unwritten = "internal error: the test's files could not be written: " + m_disk +
                                  "/powercntl.pl: cannot be written (No space left on device)";
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(r.out, counts,
                          std::regex("\n([0-9]+) passed, 0 failed, 0 bench errors, 0 skipped(, [0-9]+ bench "
                                     "warnings)?, ([0-9]+) internal errors in ")))
        << r.out;
    EXPECT_GE(std::stoi(counts[1]), 2);
    EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[3]), 11);
    EXPECT_TRUE(contains(r.out, "  INTERNAL     ")) << r.out;
    // The test under way when the disk filled up may have met another of its files first.
    const std::string cases = junit(report);
    const std::regex internal(
        "error/internal\\|internal error: the test's files could not be written: " + regex_escape(m_disk) +
        "/[^\n]*: cannot be written \\(No space left on device\\)\n");
    EXPECT_EQ(static_cast<long>(std::distance(std::sregex_iterator(cases.begin(), cases.end(), internal),
                                              std::sregex_iterator())),
              std::stol(counts[3]))
        << cases;
    EXPECT_GE(count_of(cases, "error/internal|" + unwritten + "\n"), 1u) << cases;
    EXPECT_EQ(count_of(cases, "pass|\n"), static_cast<size_t>(std::stoi(counts[1]))) << cases;
}

// The run folder fills up after the second test: its reports stay at their last whole version
// (valid, the verdicts of the tests before) and the run names each with the tests it holds, the
// log ends with a line that says it is cut, and the report written elsewhere holds every test.
// All tests passed, but their results are not all where they should be: exit status 1.
TEST_F(DiskTrouble, ARunFolderThatFillsUpKeepsWhatItCouldAndSaysWhatIsBehind) {
    const std::string report = m_root + "/work/all.xml";
    const PROCESS_RESULT r = run_on_disk(
        small_disk("1m"), {"run", m_list, "--work-dir", "w", "--run-dir", m_disk, "--junit", report}, m_disk,
        "RESULT 1 ");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" +
                                                    summary_pattern("11 passed, 0 failed, 0 bench errors, 0 "
                                                                    "skipped") +
                                                    "$")))
        << r.out;
    const std::string full = " (No space left on device)\n";
    EXPECT_TRUE(
        contains(r.err, "khbench: " + m_disk + "/junit.xml: the JUnit report cannot be written" + full))
        << r.err;
    std::smatch held;
    ASSERT_TRUE(
        std::regex_search(r.err, held,
                          std::regex("khbench: " + regex_escape(m_disk) +
                                     "/junit.xml: the JUnit report is behind: it holds ([0-9]+) of 11 "
                                     "tests \\(No space left on device\\)\n")))
        << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("khbench: " + regex_escape(m_disk) +
                                            "/report.html: the HTML report is behind: it holds [0-9]+ of 11 "
                                            "tests \\(No space left on device\\)\n")))
        << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("khbench: " + regex_escape(m_disk) +
                          "/log.txt: the run's log is cut \\(No space left on device\\): "
                          "it keeps the first [0-9]+ bytes, the terminal showed the rest\n")))
        << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("khbench: " + regex_escape(m_disk) +
                                            "/outcomes.jsonl: the record of outcomes is behind: it holds "
                                            "([0-9]|10) of the 11 tests that ended \\(No space left on "
                                            "device\\)\n")))
        << r.err;
    const int holds = std::stoi(held[1]);
    EXPECT_GE(holds, 2);
    EXPECT_LT(holds, 11);
    // What the run folder's report holds: the tests before the disk filled up, the rest not run.
    const std::string kept_cases = junit(kept() + "/junit.xml");
    EXPECT_EQ(count_of(kept_cases, "pass|\n"), static_cast<size_t>(holds)) << kept_cases;
    EXPECT_EQ(count_of(kept_cases, "skipped|not run\n"), static_cast<size_t>(11 - holds)) << kept_cases;
    const std::string everything = junit(report);
    EXPECT_EQ(count_of(everything, "pass|\n"), 11u) << everything;
    const std::string log = read_text(kept() + "/log.txt");
    EXPECT_TRUE(
        std::regex_search(log, std::regex(" err khbench: the log is cut here \\(No space left on device\\): "
                                          "what the run printed after this is not in it\n$")))
        << log.substr(log.size() > 400 ? log.size() - 400 : 0);
}

// The bench goes down (its power host refuses every command after the slot survey before the
// file generation: 7 perl runs of two commands each) while the run folder is full: the exit
// status is the bench's, and the reports behind are named all the same.
TEST_F(DiskTrouble, ABenchDownOnAFullDiskExitsWithTheBenchsStatus) {
    const std::string dead =
        write("dead.khs", read_text(k_source + "/sim/scenarios/default.khs") + "fault power_script 14\n");
    const PROCESS_RESULT r =
        run_on_disk(small_disk("1m"), {"run", m_list, "--sim", dead, "--work-dir", "w", "--run-dir", m_disk},
                    m_disk, "RESULT 0 ");
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "khbench: bench down: 3 bench errors in a row; 8 tests not run\n")) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("/junit.xml: the JUnit report is behind: it holds [0-9] of 11 "
                                            "tests \\(No space left on device\\)\n")))
        << r.err;
}

} // namespace
