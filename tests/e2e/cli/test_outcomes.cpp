// Honest answers, end to end: a mistake in the site settings starts nothing (it never falls
// back to the simulated bench), a run on the simulated bench says so in every output, the
// outcomes of a run agree between its summary line, its JUnit report and its HTML page and
// decide its exit status, and a kept lab is not stopped under a run that holds its bench.
#include "bench_cli.h"

#include <signal.h>

#include <map>
#include <regex>

using namespace bench_cli;

namespace {

// Per report: "tests failures errors skipped simulated exit_status", then per testcase
// "name|outcome|type|message" (outcome pass, failure, error or skipped).
const char* const k_junit_reader = R"(
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
props = {p.get("name"): p.get("value") for p in suite.find("properties")}
print(suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped"),
      props.get("simulated"), props.get("exit_status"))
for case in suite.iter("testcase"):
    outcome = "pass"
    for tag in ("failure", "error", "skipped"):
        node = case.find(tag)
        if node is not None:
            outcome = "%s|%s|%s" % (tag, node.get("type") or "", node.get("message"))
    print(case.get("name") + "|" + outcome)
)";

// The numbers of the HTML page's total tiles, "failed=1 bench error=2 ...".
const char* const k_page_reader = R"(
import re, sys
page = open(sys.argv[1], encoding="utf-8").read()
tiles = re.findall(r'<div class="tile [a-z]+(?: zero)?"><b>([0-9]+)</b><span>[^ ]+ ([a-z ]+)</span>', page)
print(" ".join("%s=%s" % (name, count) for count, name in tiles))
print("simulated" if "simulated bench</span>" in page else "site")
)";

class Outcomes : public BenchCli {
protected:
    std::string junit(const std::string& name) const { return python_on(k_junit_reader, name); }
    std::string page(const std::string& name) const { return python_on(k_page_reader, name); }
    std::vector<std::string> work_entries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_root + "/work")) {
            found.push_back(entry.path().filename().string());
        }
        return found;
    }
};

// Each mistake of the settings is named with its file and line (or variable) and what to do,
// exits 4 and starts nothing: no lab, no run folder, no report; doctor shows it as a failed check.
TEST_F(Outcomes, SettingsMistakesStartNothing) {
    const std::string site = m_root + "/site.ini";
    struct CASE {
        const char* name;
        std::string file;   // the site file ("" none written)
        std::string config; // KHBENCH_CONFIG ("" the site file)
        std::string told;   // the first line of standard error
    };
    const CASE cases[] = {
        {"misspelt key", "default_bench = lab-3\n[bench lab-3]\njtag_sever = unix:/x.sock\n", "",
         "khbench: " + site + ":3: unknown setting 'jtag_sever' (did you mean 'jtag_server'?)"},
        {"missing file", "", m_root + "/nofile.ini",
         "khbench: KHBENCH_CONFIG names " + m_root +
             "/nofile.ini, which cannot be read (No such file or directory)"},
        {"bench without a server", "default_bench = lab-3\n[bench lab-3]\nhub_cable = KH-Hub\n", "",
         "khbench: bench 'lab-3' (default_bench, from " + site +
             " line 1) has no JTAG server: set jtag_server in its [bench lab-3] section of " + site},
        {"bad number", "bench_error_limit = 3x\n", "",
         "khbench: " + site +
             ":1: bench_error_limit = 3x: '3x' is not a whole number (bench_error_limit takes a whole number "
             "from 0 to 1000000)"},
        {"benches but none chosen", "[bench lab-3]\njtag_server = unix:/x.sock\n", "",
         "khbench: the site settings (" + site +
             ") configure benches (lab-3) but choose none: give --bench NAME or set default_bench (or --sim "
             "FILE for the simulated lab)"},
    };
    const std::string list = write("one.txt", k_active_test);
    const std::vector<std::string> before = work_entries();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(site, std::ios::trunc) << c.file;
        if (!c.config.empty()) {
            ::setenv("KHBENCH_CONFIG", c.config.c_str(), 1);
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"run", list, "--work-dir", "w", "--junit", "r.xml"},
              std::vector<std::string>{"slots"}}) {
            const PROCESS_RESULT r = run(args);
            EXPECT_EQ(r.status, 4) << args[0] << ": " << r.out << r.err;
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.told) << r.err;
            EXPECT_EQ(r.out, "") << args[0];
        }
        EXPECT_TRUE(lab_folders().empty());
        EXPECT_EQ(work_entries(), before) << "a run folder, work folder or report was made";
        const PROCESS_RESULT doctor = run({"doctor"});
        EXPECT_EQ(doctor.status, 1) << doctor.out;
        EXPECT_TRUE(contains(doctor.out, "\u2717 " + c.told.substr(9) + "\n")) << doctor.out;
        ::setenv("KHBENCH_CONFIG", site.c_str(), 1);
    }
    // --help and --version still work.
    std::ofstream(site, std::ios::trunc) << "jtag_sever = unix:/x.sock\n";
    EXPECT_EQ(run({"run", "--help"}).status, 0);
    EXPECT_EQ(run({"--version"}).status, 0);
}

// A run on the simulated bench says so at its start, on its summary line, in its JUnit report,
// its HTML page and its run record; a JUnit report knows its run's exit status.
TEST_F(Outcomes, ASimulatedRunSaysSoEverywhere) {
    const PROCESS_RESULT r = run(
        {"run", write("one.txt", k_active_test), "--work-dir", "w", "--junit", "r.xml", "--html", "r.html"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "\n" + k_private_lab)) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(summary_pattern("1 passed, 0 failed, 0 bench errors, 0 skipped") + "$")))
        << r.out;
    EXPECT_EQ(junit("r.xml"), "1 0 0 0 true 0\nas1|pass\n");
    EXPECT_EQ(page("r.html"),
              "failed=0 bench error=0 internal error=0 flaky=0 passed=1 skipped=0 not run=0\nsimulated\n");
    EXPECT_TRUE(contains(read_text(m_root + "/work/w/runs/latest/run.txt"),
                         " s (simulated bench)\nexit status:  0\n"));
}

// The outcomes of a run agree in the summary line, the JUnit report and the HTML page: on the
// faulty bench (DUT failures) and on a bench whose JTAG server cannot be reached (every test a
// bench error naming the address, exit 6).
TEST_F(Outcomes, SummaryJunitAndPageAgreeOnTheFaultyAndAnUnreachableBench) {
    const std::string list = k_source + "/examples/regression.txt";
    PROCESS_RESULT r = run({"run", list, "--sim", k_source + "/examples/faulty_bench.khs", "--work-dir", "w",
                            "--junit", "f.xml", "--html", "f.html"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(r.out, counts,
                          std::regex("\n([0-9]+) passed, ([0-9]+) failed, 0 bench errors, 0 skipped in "
                                     "[0-9.]+ s \\(simulated bench\\)\n$")))
        << r.out;
    const std::string passed = counts[1];
    const std::string failed = counts[2];
    EXPECT_NE(failed, "0");
    const std::string report = junit("f.xml");
    EXPECT_EQ(report.substr(0, report.find('\n')), "11 " + failed + " 0 0 true 1");
    EXPECT_EQ(page("f.html"), "failed=" + failed + " bench error=0 internal error=0 flaky=0 passed=" +
                                  passed + " skipped=0 not run=0\nsimulated\n");
    // Each failed test is listed once at the end with its reason.
    EXPECT_EQ(count_of(r.out, "\n  FAILED       "), std::stoul(failed)) << r.out;

    const std::string address = "unix:" + m_root + "/no-server.sock";
    std::ofstream(m_root + "/site.ini") << "jtag_server = " << address << "\n";
    r = run({"run", list, "--work-dir", "w", "--junit", "u.xml", "--html", "u.html"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("\n" + summary_pattern("0 passed, 0 failed, 11 bench errors, 0 skipped", false) + "$")))
        << r.out;
    const std::string unreachable = junit("u.xml");
    EXPECT_EQ(unreachable.substr(0, unreachable.find('\n')), "11 0 11 0 false 6");
    EXPECT_EQ(count_of(unreachable,
                       "|error|bench|Bench error: the JTAG server at " + address + " could not be reached\n"),
              11u)
        << unreachable;
    EXPECT_EQ(page("u.html"),
              "failed=0 bench error=11 internal error=0 flaky=0 passed=0 skipped=0 not run=0\nsite\n");
}

// 'lab stop' refuses while a run holds the kept lab's bench and names the holder; --force stops
// it, and the run's tests end as bench errors that say why.
TEST_F(Outcomes, LabStopIsRefusedWhileARunHoldsTheLab) {
    // The faulty bench's DUT never raises CONDONE: its test polls for a minute.
    ASSERT_EQ(run({"lab", "start", "--sim", k_source + "/examples/faulty_bench.khs"}).status, 0);
    ::setenv("KHBENCH_CONDONE_POLL_MS", "2000", 1);
    const std::string list = write(
        "two.txt", k_active_test + "CMD as2 @TV5GXA3N2F27C3 @Active Serial @3.3 V @QFM @Internal 12.5 Mhz\n");
    const pid_t holder = start({"run", list, "--work-dir", "w", "--junit", "held.xml"}, "held");
    ::unsetenv("KHBENCH_CONDONE_POLL_MS");
    ASSERT_TRUE(wait_until([&] {
        return run({"bench", "status"}).out.find("bench held by") == 0;
    })) << output("held", ".err");
    const PROCESS_RESULT refused = run({"lab", "stop"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(std::regex_match(
        refused.err, std::regex("khbench: the lab's bench is held by [^ ]+ \\(pid " + std::to_string(holder) +
                                ", khbench run, since [0-9:]+\\): not stopped \\('khbench lab "
                                "stop --force' stops it anyway; that command's tests then end "
                                "as bench errors\\)\n")))
        << refused.err;
    EXPECT_EQ(run({"lab", "status"}).status, 0) << "the lab was stopped";
    EXPECT_EQ(run({"lab", "stop", "--force"}).status, 0);
    EXPECT_EQ(finish(holder), 1) << output("held") << output("held", ".err");
    // The run kept the user ini file of the stopped lab and wrote it once more into the
    // lab's folder, which it made again for that.
    for (const std::string& left : lab_folders()) {
        EXPECT_EQ(fs::directory_iterator(left)->path().filename(), "user.ini") << left;
        fs::remove_all(left);
    }
    const std::string report = junit("held.xml");
    EXPECT_TRUE(std::regex_search(
        report, std::regex("\nas1\\|error\\|bench\\|Bench error: the simulated lab was stopped by "
                           "'khbench lab stop --force' at [0-9:]+\n")))
        << report;
}

} // namespace
