// The reports and records of runs, end to end through khbench on the simulated bench:
// the HTML page of a run (every test with its verdict and messages, nothing loaded from
// elsewhere), 'khbench report' merging the JUnit reports of two runs into one page and
// one JUnit file, and the run folder every run leaves (its files, the time-stamped log
// that holds exactly what the run printed, no secret among the settings).
#include "bench_cli.h"

#include "khbench_version.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <regex>
#include <set>

using namespace bench_cli;

namespace {

// Reads a page with python's html.parser and checks it against the JUnit reports it
// shows (the page's runs in order: every testsuite of every report): each testcase is
// the page's section t<run>-<case> with the same name and verdict, holding every line of
// its output and its failure, error or skip message, and a mark in the matrix links to
// it with its verdict; the runs' properties, host and start are on the page; nothing is
// loaded or linked from elsewhere. Prints "ok N tests", or what is wrong.
const char* const k_page_checker = R"(
import html.parser, re, sys, xml.etree.ElementTree as ET
raw = open(sys.argv[1], encoding='utf-8').read()
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.sections, self.current, self.in_name = {}, None, False
        self.refs, self.marks, self.text = [], [], ''
    def handle_starttag(self, tag, attrs):
        a = dict(attrs); classes = (a.get('class') or '').split()
        for key in ('src', 'href', 'action', 'srcset', 'data', 'poster'):
            if key in a: self.refs.append(tag + ' ' + key + '=' + str(a[key]))
        if tag in ('link', 'script', 'iframe', 'img', 'object', 'embed', 'base'): self.refs.append('<' + tag + '>')
        if tag == 'section' and 'test' in classes:
            self.current = {'verdict': classes[1], 'text': '', 'name': ''}
            self.sections[a['id']] = self.current
        if tag == 'span' and 'name' in classes: self.in_name = True
        if tag == 'a' and 'mark' in classes: self.marks.append((a.get('href'), classes[1]))
    def handle_endtag(self, tag):
        if tag == 'section': self.current = None
        if tag == 'span': self.in_name = False
    def handle_data(self, data):
        self.text += data
        if self.current is not None:
            self.current['text'] += data
            if self.in_name: self.current['name'] += data
page = Page(); page.feed(raw); page.close()
problems = ['loads or links ' + r for r in page.refs if not re.search(r' href=#t[0-9]+-[0-9]+$', r)]
if re.search(r'url\(|@import', raw): problems.append('the style loads from elsewhere')
tests, run = 0, 0
for path in sys.argv[2:]:
    for suite in ET.parse(path).getroot().iter('testsuite'):
        header = [p.get('value') for p in suite.findall('properties/property')]
        for value in header + [suite.get('name'), suite.get('hostname'), suite.get('timestamp')]:
            if value not in page.text: problems.append('run %d: %r is not on the page' % (run, value))
        for i, case in enumerate(suite.findall('testcase')):
            tests += 1
            anchor = 't%d-%d' % (run, i)
            section = page.sections.get(anchor)
            if section is None:
                problems.append(anchor + ': no entry'); continue
            verdict = 'passed'
            for tag, word in (('failure', 'failed'), ('error', 'error')):
                if case.find(tag) is not None: verdict = word
            skipped = case.find('skipped')
            if skipped is not None: verdict = 'notrun' if skipped.get('message') == 'not run' else 'skipped'
            if verdict == 'passed' and case.find('flakyError') is not None: verdict = 'flaky'
            if section['verdict'] != verdict: problems.append('%s: %s, not %s' % (anchor, section['verdict'], verdict))
            if section['name'] != case.get('name'): problems.append('%s: named %r' % (anchor, section['name']))
            for line in (case.findtext('system-out') or '').splitlines():
                if line.startswith('[[ATTACHMENT|'): line = line[13:-2]
                if line not in section['text']: problems.append('%s lacks %r' % (anchor, line))
            for tag in ('failure', 'error', 'skipped'):
                element = case.find(tag)
                if element is not None and element.get('message', '') not in section['text']:
                    problems.append('%s lacks its %s message' % (anchor, tag))
            if ('#' + anchor, verdict) not in page.marks: problems.append(anchor + ': no mark in the matrix')
        run += 1
if len(page.sections) != tests or len(page.marks) != tests: problems.append('tests on the page that no report has')
print('\n'.join(problems) if problems else 'ok %d tests' % tests)
)";

using Reports = BenchCli;

class ReportsPage : public BenchCli {
protected:
    // The checker's verdict on a page and the JUnit reports it shows.
    std::string check_page(const std::string& page, const std::vector<std::string>& junits) {
        std::vector<std::string> args = {KHBENCH_TEST_PYTHON3, "-c", k_page_checker, page};
        args.insert(args.end(), junits.begin(), junits.end());
        const PROCESS_RESULT r = run_process(args);
        return r.out + r.err;
    }
};

// The page of the example regression (all pass) and of the faulty bench (failures), as
// 'run --html' leaves it: every test, verdict and message, and a matrix linking to them.
TEST_F(ReportsPage, TheRunsPageHoldsEveryTestItsVerdictAndMessages) {
    // Quick CONDONE polls: the faulty bench's DUT never raises it.
    ::setenv("KHBENCH_CONDONE_POLL_MS", "1", 1);
    struct CASE {
        const char* name;
        std::vector<std::string> bench;
        int status;
        const char* failures;
    };
    const CASE cases[] = {
        {"the example regression", {}, 0, "failures=\"0\""},
        {"the faulty bench", {"--sim", k_source + "/examples/faulty_bench.khs"}, 1, "failures=\"7\""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run",        k_source + "/examples/regression.txt",
                                         "--work-dir", "files",
                                         "--junit",    "report.xml",
                                         "--html",     "report.html"};
        args.insert(args.end(), c.bench.begin(), c.bench.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(read_text(m_root + "/work/report.xml"), c.failures));
        EXPECT_EQ(check_page(m_root + "/work/report.html", {m_root + "/work/report.xml"}), "ok 11 tests\n");
    }
    ::unsetenv("KHBENCH_CONDONE_POLL_MS");
}

// Two runs on two benches, merged by 'report' into one page with both benches and all
// tests, and into one JUnit file with a testsuite per run.
TEST_F(ReportsPage, ReportMergesTheRunsOfTwoBenches) {
    const std::string healthy =
        write("healthy.txt", k_active_test + "CMD p1 @TV5GXA3N2F27C3 @Passive Serial "
                                             "@2.5 V @Micron 1Gb 16-bits NAND flash @DCLK\n");
    const std::string faulty =
        write("faulty.txt", "CMD broken @QV5GXA5N1F35C2 @Fast Passive Parallel x8 @1.8 V "
                            "@2 x Micron QSPI 256Mb @DCLK\n"
                            "CMD refused @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @3.3 V "
                            "@P30 2Gb 16-bits CFI flash @DCLK\n");
    EXPECT_EQ(run({"run", healthy, "--work-dir", "a", "--junit", "a.xml"}).status, 0);
    const PROCESS_RESULT b = run({"run", faulty, "--work-dir", "b", "--junit", "b.xml", "--sim",
                                  k_source + "/examples/faulty_bench.khs"});
    EXPECT_EQ(b.status, 1) << b.out << b.err;

    const PROCESS_RESULT r = run({"report", "a.xml", "b.xml", "-o", "page.html", "--junit", "all.xml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string page = read_text(m_root + "/work/page.html");
    EXPECT_EQ(check_page(m_root + "/work/page.html", {m_root + "/work/a.xml", m_root + "/work/b.xml"}),
              "ok 4 tests\n");
    EXPECT_TRUE(contains(page, "simulated lab (the default healthy bench)")) << page;
    EXPECT_TRUE(contains(page, "scenario " + k_source + "/examples/faulty_bench.khs")) << page;
    // The merged JUnit report: a testsuite per run, every testcase, read by python's XML parser.
    const PROCESS_RESULT merged = run_process(
        {KHBENCH_TEST_PYTHON3, "-c",
         "import sys, xml.etree.ElementTree as ET\n"
         "for s in ET.parse(sys.argv[1]).getroot().findall('testsuite'):\n"
         "    print(s.get('name').split('/')[-1], s.get('tests'), s.get('failures'), s.get('skipped'),\n"
         "          ' '.join(c.get('name') for c in s.findall('testcase')))",
         m_root + "/work/all.xml"});
    EXPECT_EQ(merged.out, "healthy.txt 2 0 0 as1 p1\nfaulty.txt 2 1 1 refused broken\n") << merged.err;
    // The merged file reads back as the same two runs.
    EXPECT_EQ(run({"report", "all.xml", "-o", "again.html"}).status, 0);
    EXPECT_EQ(check_page(m_root + "/work/again.html", {m_root + "/work/all.xml"}), "ok 4 tests\n");
}

// Inputs that are no reports, and no page named: a usage error naming the file (and line), and
// no page written.
TEST_F(Reports, ReportRefusesWhatItCannotRead) {
    write("empty.xml", "");
    write("page.xml", "<html>\n<body/>\n</html>\n");
    write("cut.xml", "<?xml version=\"1.0\"?>\n<testsuites>\n<testsuite name=\"x\">\n");
    write("good.xml", "<testsuite name=\"l\"><testcase name=\"t\"/></testsuite>\n");
    const std::string work = m_root + "/work/";
    struct CASE {
        std::vector<std::string> args;
        const char* error;
    };
    const CASE cases[] = {
        {{"good.xml", "missing.xml", "-o", "out.html"},
         "khbench: missing.xml: cannot be read: No such file or directory\n"},
        {{"page.xml", "-o", "out.html"}, "khbench: page.xml:1: not a JUnit report (no <testsuite>)\n"},
        {{"cut.xml", "-o", "out.html"}, "khbench: cut.xml:4: <testsuite> is not closed\n"},
        {{"empty.xml", "-o", "out.html"}, "khbench: empty.xml:1: not a JUnit report (no XML element)\n"},
        {{"good.xml"},
         "khbench: report: -o FILE names the HTML page to write (or --junit FILE the merged JUnit report)\n"},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> args = {"report"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const PROCESS_RESULT r = run(args);
        EXPECT_EQ(r.status, 4) << c.error;
        EXPECT_EQ(r.err, c.error);
        EXPECT_FALSE(fs::exists(work + "out.html")) << c.error;
    }
}

// ---------------------------------------------------------------------------
// The run folder
// ---------------------------------------------------------------------------

const std::regex k_stamped_line("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (out|err) (.*)");

// The log's lines of one stream, without their time stamps; every line must be stamped.
std::string log_stream(const std::string& log, const std::string& stream) {
    std::string text;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (!std::regex_match(line, parts, k_stamped_line)) {
            return "unstamped line: " + line;
        }
        if (parts[2] == stream) {
            text += parts[3].str() + "\n";
        }
    }
    return text;
}

// Whether the lines of `shown` are lines of `kept`, in the same order: what a run showed is in
// its log, which holds more (the -v output).
bool kept_in_order(const std::string& kept, const std::string& shown) {
    std::istringstream kept_lines(kept);
    std::istringstream shown_lines(shown);
    std::string line;
    for (std::string wanted; std::getline(shown_lines, wanted);) {
        do {
            if (!std::getline(kept_lines, line)) {
                return false;
            }
        } while (line != wanted);
    }
    return true;
}

std::vector<std::string> folders_in(const std::string& path) {
    std::vector<std::string> found;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            found.push_back(entry.path().filename().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The run folders of a "runs" folder, without the link to the latest.
std::vector<std::string> run_folders(const std::string& path) {
    std::vector<std::string> found = folders_in(path);
    found.erase(std::remove(found.begin(), found.end(), "latest"), found.end());
    return found;
}

// A run records what ran, on what and with what: every file of the folder, and a log that
// holds exactly what the run wrote on standard output and standard error.
TEST_F(Reports, ARunLeavesItsRecordInTheRunFolder) {
    std::ofstream(m_root + "/site.ini") << "# the test's site\npower_password = h2-site-secret-4711\n";
    const std::string list = write("one.txt", "# one active test\n" + k_active_test);
    const PROCESS_RESULT r =
        run({"run", list, "--work-dir", "files", "--junit", "mine.xml", "--html", "mine.html"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> runs = run_folders(m_root + "/work/files/runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fs::read_symlink(m_root + "/work/files/runs/latest").string(), runs[0]);
    EXPECT_TRUE(std::regex_match(runs[0], std::regex("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d")))
        << runs[0];
    const std::string folder = m_root + "/work/files/runs/" + runs[0];
    EXPECT_EQ(r.err.rfind("khbench: run record in " + folder + "\n", 0), 0u) << r.err;
    EXPECT_EQ(folders_in(folder),
              (std::vector<std::string>{"bench.txt", "junit.xml", "list.txt", "log.txt", "outcomes.jsonl",
                                        "plan.txt", "report.html", "run.txt", "settings.txt"}));
    const auto file = [&](const char* name) { return read_text(folder + "/" + name); };

    // The log holds what the run showed and, in their places, the test's messages it did not.
    const std::string out = log_stream(file("log.txt"), "out");
    EXPECT_TRUE(kept_in_order(out, r.out)) << out << "\n---\n" << r.out;
    EXPECT_TRUE(kept_in_order(out, "RESULT 0 ==> " + k_active_test.substr(0, k_active_test.size() - 1) +
                                       " - Pass\nSFL detected - QFM256\nRun folder: " + folder + "\n"))
        << out;
    EXPECT_FALSE(contains(r.out, "SFL detected")) << r.out;
    EXPECT_TRUE(kept_in_order(log_stream(file("log.txt"), "err"), r.err));
    EXPECT_EQ(file("list.txt"), read_text(list));
    EXPECT_EQ(file("plan.txt"), run({"plan", list}).out);
    EXPECT_EQ(file("junit.xml"), read_text(m_root + "/work/mine.xml"));
    EXPECT_EQ(file("report.html"), read_text(m_root + "/work/mine.html"));

    const std::string run_txt = file("run.txt");
    for (const std::string& part :
         {"khbench:      " + khbench_version_line("khbench") + "\n",
          "command:      " + k_exe + " run " + list +
              " --work-dir files --junit mine.xml "
              "--html mine.html\n",
          "work folder:  " + m_root + "/work/files\n", "test list:    " + list + "\n",
          std::string("summary:      1 passed, 0 failed, 0 bench errors, 0 skipped in "),
          std::string(" s (simulated bench)\nexit status:  0\n")}) {
        EXPECT_TRUE(contains(run_txt, part)) << part << "\n" << run_txt;
    }
    const std::string bench = file("bench.txt");
    for (const char* part :
         {"bench:        simulated lab (the default healthy bench), JTAG server unix:",
          "hub cable:    'KH-Hub' (hub_cable, from the built-in default): KH-Hub, id ",
          "DUT cable:    'KH-DUT' (dut_cable, from the built-in default): KH-DUT, id ",
          ", TCK the cable's own\n", "  slot 0: DUT, IDCODE 0x02A156B5, VV5GXB7N2F40C2\n",
          "  slot 1: DUT, IDCODE 0x02B126B5, QV5GXA5N1F35C2\n",
          "  slot 2: DUT, IDCODE 0x02C076B5, TV5GXA3N2F27C3\n",
          "  slot 3: flash card, card code 0x4, Flash Card 1\n", "kestrel:      node version 1\n"}) {
        EXPECT_TRUE(contains(bench, part)) << part << "\n" << bench;
    }
    const std::string settings = file("settings.txt");
    EXPECT_TRUE(contains(settings, "settings file: " + m_root + "/site.ini\n")) << settings;
    EXPECT_TRUE(std::regex_search(settings, std::regex("\npower_password += \\(secret, not shown\\)  \\(")))
        << settings;
    EXPECT_TRUE(
        std::regex_search(settings, std::regex("\ntool_timeout_s += 3600  \\(the built-in default\\)\n")))
        << settings;
    // The simulated lab's status folder of remote-update tests, as it is used: in the work folder.
    EXPECT_TRUE(std::regex_search(settings, std::regex("\nremote_update_dir += " + m_root +
                                                       "/work/files/remote_update  \\(the simulated lab")))
        << settings;
    for (const std::string& name : folders_in(folder)) {
        EXPECT_FALSE(contains(file(name.c_str()), "h2-site-secret-4711")) << name;
    }
}

// The settings in force are the site's own when the site names a JTAG server: its secret is
// what the bench would use, and it stays out of the record; a bench that cannot be reached
// still leaves the record.
TEST_F(Reports, TheRecordKeepsNoSecretOfTheSite) {
    std::ofstream(m_root + "/site.ini") << "jtag_server = unix:" << m_root << "/no-server.sock\n"
                                        << "power_password = h2-site-secret-0815\n";
    const PROCESS_RESULT r = run({"run", write("one.txt", k_active_test), "--run-dir", "record"});
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    const std::string folder = m_root + "/work/record";
    EXPECT_EQ(r.err.rfind("khbench: run record in " + folder + "\n", 0), 0u) << r.err;
    const std::string settings = read_text(folder + "/settings.txt");
    EXPECT_TRUE(std::regex_search(settings, std::regex("\npower_password += \\(secret, not shown\\)  \\(" +
                                                       m_root + "/site.ini line 2\\)\n")))
        << settings;
    EXPECT_TRUE(contains(read_text(folder + "/run.txt"), "exit status:  6\n"));
    for (const std::string& name : folders_in(folder)) {
        EXPECT_FALSE(contains(read_text(folder + "/" + name), "h2-site-secret-0815")) << name;
    }
}

// Two runs that start in the same second get folders of their own; a folder that cannot be made
// stops the run before the bench is touched.
TEST_F(Reports, RunFoldersAreUniqueAndTheirTroubleComesFirst) {
    const std::string list = write("refused.txt", "CMD r @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @3.3 V "
                                                  "@P30 2Gb 16-bits CFI flash @DCLK\n");
    // The names of the next seconds are taken already.
    std::set<std::string> taken;
    for (int ahead = 0; ahead < 20; ++ahead) {
        const std::time_t when = std::time(nullptr) + ahead;
        std::tm local{};
        localtime_r(&when, &local);
        char name[32];
        std::strftime(name, sizeof(name), "%Y-%m-%d_%H-%M-%S", &local);
        fs::create_directories(m_root + "/work/runs/" + name);
        taken.insert(name);
    }
    const PROCESS_RESULT r = run({"run", list});
    EXPECT_EQ(r.status, 5) << r.err;
    std::vector<std::string> made;
    for (const std::string& name : run_folders(m_root + "/work/runs")) {
        if (taken.count(name) == 0) {
            made.push_back(name);
        }
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(std::regex_match(made[0], std::regex("\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-2")))
        << made[0];
    EXPECT_TRUE(fs::exists(m_root + "/work/runs/" + made[0] + "/junit.xml"));

    const PROCESS_RESULT refused = run({"run", list, "--run-dir", list + "/record", "--junit", "never.xml"});
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "khbench: " + list + "/record: cannot be used as the run folder (Not a directory)\n");
    EXPECT_FALSE(fs::exists(m_root + "/work/never.xml"));
}

// An interrupted run's log still ends with what the run printed last.
TEST_F(Reports, AnInterruptedRunsLogKeepsItsEnd) {
    const std::string list =
        write("two.txt", k_active_test + "CMD as2 @VV5GXB7N2F40C2 @Active Serial x4 @3.0 V "
                                         "@QFM @Internal 100.0 Mhz\n");
    const pid_t pid = start({"run", list, "--run-dir", "record"}, "stopped");
    ASSERT_TRUE(wait_until([&] { return contains(output("stopped"), "RESULT 0 ==> "); }))
        << output("stopped");
    ::kill(pid, SIGINT);
    EXPECT_EQ(finish(pid), 2);
    const std::string log = read_text(m_root + "/work/record/log.txt");
    EXPECT_TRUE(kept_in_order(log_stream(log, "out"), output("stopped"))) << log;
    EXPECT_TRUE(kept_in_order(log_stream(log, "err"), output("stopped", ".err"))) << log;
    EXPECT_TRUE(contains(log_stream(log, "err"), "khbench: interrupted\n")) << log;
    // run.txt ends with the summary and the exit status of the interrupt.
    const std::string run_txt = read_text(m_root + "/work/record/run.txt");
    EXPECT_TRUE(std::regex_search(
        run_txt, std::regex("\nended:        \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n"
                            "summary:      1 passed, 0 failed, 0 bench errors, 0 skipped, 1 not run in "
                            "[0-9.]+ s \\(simulated bench\\)\nexit status:  2\n$")))
        << run_txt;
    EXPECT_TRUE(contains(output("stopped"), "Run folder: " + m_root + "/work/record\n")) << output("stopped");
}

} // namespace
