// The JUnit report written by run and read back by the commands that work from
// earlier runs: every piece of an outcome survives the round trip (verdicts,
// reasons, messages with XML's special characters and bytes that are not UTF-8,
// attempts, attachments, the list line of repeated labels), and texts that are
// not reports are refused with the line where they go wrong.
#include "junit_reader.h"
#include "junit_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder, so the files written here (report.xml, nul.xml,
// broken.xml) never meet those of another test and are gone once the test ends.
class JunitReport : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer;
        // m_dir is copied only after the name has been filled in.
        std::string pattern = testing::TempDir() + "junit.XXXXXX";
        // An ASSERT in SetUp stops the test before its body runs, so no test works in a folder
        // that was never created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // Removes the folder recursively, together with every file a test wrote into it.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string m_dir; // private folder of the test
};

TEST_OUTCOME outcome(const std::string& label, const std::string& dut, TEST_VERDICT verdict, int line) {
    TEST_OUTCOME made;
    made.command = "CMD " + label + "  @" + dut + " @Active Serial @3.0 V @QFM @Internal 25.0 Mhz";
    made.fields = {dut, "Active Serial", "3.0 V", "QFM", "Internal 25.0 Mhz"};
    made.line_number = line;
    made.verdict = verdict;
    if (verdict != TEST_VERDICT::NOT_RUN) {
        made.result_line =
            "RESULT " + std::to_string(line) + " ==> " + made.command +
            (verdict == TEST_VERDICT::PASSED || verdict == TEST_VERDICT::SKIPPED ? " - Pass" : " - Fail");
    }
    made.seconds = 1.25 * line;
    return made;
}

TEST_F(JunitReport, EveryPartOfAnOutcomeSurvivesTheRoundTrip) {
    JUNIT_SUITE written;
    written.name = "lists/night <&>.txt";
    written.timestamp = "2026-12-13T01:02:03";
    written.hostname = "bench-ws-1";
    // The bench value holds a comma, quotes and '&', so properties must be escaped on writing and
    // decoded on reading.
    written.properties = {{"khbench_version", "khbench 0.1.0"}, {"bench", "bench b1, cable 'A&B'"}};
    written.seconds = 12.5;

    TEST_OUTCOME passed = outcome("a1", "VV5GXB7N2F40C2", TEST_VERDICT::PASSED, 3);
    passed.messages = {"line with <tags> & \"quotes\" and 'apostrophes'", "bad byte \xff here",
                       "control \x01 dropped"};
    // One earlier attempt on a test that passed in the end; the file must show it as a flakyError.
    passed.attempts = {
        {"Bench error: power host lost", "RESULT 2 ==> x - Fail", {"power host: no answer"}, 3}};
    passed.attachments = {"/runs/1/a1.log"};
    TEST_OUTCOME failed = outcome("a1", "QV5GXA5N1F35C2", TEST_VERDICT::FAILED, 4);
    failed.reason = "orvant_pgm: page 1 does not fit into the 32 MiB memory";
    failed.messages = {"Fail to program flash memory", failed.reason};
    failed.bench_warnings = {"the slots 0, 2 may still be powered: the switch-off failed"};
    TEST_OUTCOME error = outcome("e1", "QV5GXA5N1F35C2", TEST_VERDICT::BENCH_ERROR, 5);
    error.reason = "Bench error: the slot survey failed";
    error.messages = {error.reason};
    TEST_OUTCOME internal = outcome("i1", "QV5GXA5N1F35C2", TEST_VERDICT::INTERNAL_ERROR, 8);
    internal.reason = "internal error: index < count (component PGMD_COMMON, x.cpp:3)";
    internal.messages = {internal.reason};
    TEST_OUTCOME skipped = outcome("s1", "TV5GXA3N2F27C3", TEST_VERDICT::SKIPPED, 6);
    skipped.reason = "Invalid VCCPGM";
    skipped.messages = {"Skipped: Invalid VCCPGM"};
    TEST_OUTCOME not_run = outcome("n1", "TV5GXA3N2F27C3", TEST_VERDICT::NOT_RUN, 7);
    // Each verdict appears once, so the loop below checks the round trip for every kind.
    written.outcomes = {passed, failed, error, internal, skipped, not_run};

    const std::string path = m_dir + "/report.xml";
    std::string problem;
    // The last argument is added to every outcome's attachments, after its own: the loop expects
    // each outcome to read back with "/rec/hub.vcd" at the end of its list.
    ASSERT_TRUE(write_junit_report(path, written, problem, {"/rec/hub.vcd"})) << problem;

    JUNIT_SUITE read;
    ASSERT_TRUE(read_junit_report(path, read, problem)) << problem;
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.timestamp, written.timestamp);
    EXPECT_EQ(read.hostname, written.hostname);
    EXPECT_EQ(read.properties, written.properties);
    EXPECT_DOUBLE_EQ(read.seconds, 12.5);
    ASSERT_EQ(read.outcomes.size(), written.outcomes.size());
    for (size_t i = 0; i < read.outcomes.size(); ++i) {
        const TEST_OUTCOME& back = read.outcomes[i];
        const TEST_OUTCOME& sent = written.outcomes[i];
        SCOPED_TRACE(sent.command);
        EXPECT_EQ(back.command, sent.command);
        EXPECT_EQ(back.fields, sent.fields);
        EXPECT_EQ(back.line_number, sent.line_number);
        EXPECT_EQ(back.verdict, sent.verdict);
        EXPECT_EQ(back.result_line, sent.result_line);
        EXPECT_EQ(back.reason, sent.reason);
        EXPECT_EQ(back.bench_warnings, sent.bench_warnings);
        // Times are compared within 0.001 rather than exactly, because they pass through the text
        // of the file.
        EXPECT_NEAR(back.seconds, sent.seconds, 0.001);
        std::vector<std::string> files = sent.attachments;
        files.push_back("/rec/hub.vcd");
        EXPECT_EQ(back.attachments, files);
        // The first outcome's messages are left out here because they deliberately do not come
        // back unchanged; they are checked on their own below.
        if (i > 0) {
            EXPECT_EQ(back.messages, sent.messages);
        }
    }
    // The byte 0xFF comes back as U+FFFD (EF BF BD) and the control byte 0x01 is dropped. Tags,
    // ampersands and both kinds of quotes come back as written.
    EXPECT_EQ(read.outcomes[0].messages,
              (std::vector<std::string>{"line with <tags> & \"quotes\" and 'apostrophes'",
                                        "bad byte \xEF\xBF\xBD here", "control  dropped"}));
    ASSERT_EQ(read.outcomes[0].attempts.size(), 1u);
    EXPECT_EQ(read.outcomes[0].attempts[0].reason, "Bench error: power host lost");
    EXPECT_EQ(read.outcomes[0].attempts[0].result_line, "RESULT 2 ==> x - Fail");
    EXPECT_EQ(read.outcomes[0].attempts[0].messages, std::vector<std::string>{"power host: no answer"});

    // The file as CI servers see it: the DUT as classname, repeated labels told apart by
    // their line, a passing test's earlier attempt as flakyError.
    std::ifstream file(path);
    // Reads the whole file into one string so the raw XML can be searched.
    const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(xml.find("<testcase classname=\"VV5GXB7N2F40C2\" name=\"a1 [line 3]\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"QV5GXA5N1F35C2\" name=\"a1 [line 4]\""), std::string::npos)
        << xml;
    // e1 appears only once in the suite, so its name carries no line suffix.
    EXPECT_NE(xml.find("<testcase classname=\"QV5GXA5N1F35C2\" name=\"e1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<flakyError message=\"Bench error: power host lost\" type=\"bench error\">"),
              std::string::npos)
        << xml;
    // A failed test's reason becomes the message attribute of its failure element.
    EXPECT_NE(xml.find("<failure message=\"orvant_pgm: page 1 does not fit into the 32 MiB memory\">"),
              std::string::npos)
        << xml;
}

// A report from another tool: the declaration and the comment are skipped, &#233; is decoded to
// the UTF-8 bytes C3 A9, and the testcase name becomes the command. There is no DUT, so fields
// stays empty, and a testcase with no failure child reads as PASSED.
TEST_F(JunitReport, ReportsOfOtherToolsReadAsFarAsTheyGo) {
    std::vector<JUNIT_SUITE> suites;
    std::string problem;
    ASSERT_TRUE(parse_junit_report("<?xml version=\"1.0\"?>\n<!-- another tool -->\n"
                                   "<testsuite name=\"x\"><testcase name=\"t&#233;st\" time=\"2\">"
                                   "<failure message=\"m\"><![CDATA[<raw>]]></failure></testcase>"
                                   "<testcase name=\"b\"/></testsuite>",
                                   suites, problem))
        << problem;
    ASSERT_EQ(suites.size(), 1u);
    ASSERT_EQ(suites[0].outcomes.size(), 2u);
    EXPECT_EQ(suites[0].outcomes[0].command, "t\xC3\xA9st");
    EXPECT_EQ(suites[0].outcomes[0].verdict, TEST_VERDICT::FAILED);
    EXPECT_TRUE(suites[0].outcomes[0].fields.empty());
    EXPECT_EQ(suites[0].outcomes[1].verdict, TEST_VERDICT::PASSED);
}

// What a report is not read for (another tool's elements and attributes, texts outside
// system-out) is checked as XML and skipped; references are resolved wherever they are,
// also after long stretches without one.
TEST_F(JunitReport, WhatIsNotReadIsCheckedAndSkipped) {
    std::vector<JUNIT_SUITE> suites;
    std::string problem;
    // The testcase inside <tool> is not counted, and neither is the failure inside <foreign>: only
    // the direct children of a testcase are read. The command comes from the RESULT line in
    // system-out, and the rest of system-out, the CDATA included, becomes a single message.
    ASSERT_TRUE(
        parse_junit_report("<testsuites><testsuite name=\"s\" extra=\"a\"><tool><testcase name=\"no\"/>"
                           "</tool><testcase name=\"t &amp; u\" x=\"plain\" time=\"2\">"
                           "<foreign><failure message=\"not this one\"/></foreign>"
                           "<failure message=\"x &lt; y\">trace &amp; more</failure>"
                           "<system-out>RESULT 1 ==&gt; CMD a - Fail\nR&amp;D<![CDATA[ <raw>]]></system-out>"
                           "</testcase></testsuite></testsuites>",
                           suites, problem))
        << problem;
    ASSERT_EQ(suites.size(), 1u);
    ASSERT_EQ(suites[0].outcomes.size(), 1u);
    const TEST_OUTCOME& read = suites[0].outcomes[0];
    EXPECT_EQ(read.verdict, TEST_VERDICT::FAILED);
    EXPECT_EQ(read.reason, "x < y");
    EXPECT_EQ(read.command, "CMD a");
    EXPECT_EQ(read.messages, std::vector<std::string>{"R&D <raw>"});
    EXPECT_EQ(read.seconds, 2);
    // Skipped elements are still XML: a bad reference or tag inside one is refused.
    EXPECT_FALSE(parse_junit_report("<testsuite><tool a=\"&bogus;\"/></testsuite>", suites, problem));
    EXPECT_EQ(problem, "1: an unknown entity &bogus;");
    EXPECT_FALSE(parse_junit_report("<testsuite><tool><x></tool></testsuite>", suites, problem));
    EXPECT_EQ(problem, "1: <x> closed by </tool>");
}

// A folder, and a file holding a NUL byte (no XML does), are refused as soon as they are met.
TEST_F(JunitReport, FoldersAndNulBytesAreNoReports) {
    JUNIT_SUITE suite;
    std::string problem;
    // A folder is refused before any reading, and the problem starts with the path.
    EXPECT_FALSE(read_junit_report(m_dir, suite, problem));
    EXPECT_EQ(problem, m_dir + ": a folder, not a file");
    std::ofstream(m_dir + "/nul.xml", std::ios::binary) << "<testsuite>\n\n"
                                                        << std::string(1, '\0') << "</testsuite>";
    EXPECT_FALSE(read_junit_report(m_dir + "/nul.xml", suite, problem));
    EXPECT_EQ(problem, m_dir + "/nul.xml:3: a NUL byte, which no XML report holds");
}

TEST_F(JunitReport, TextsThatAreNoReportAreRefusedWithTheLine) {
    const struct {
        const char* text;
        const char* error;
    } k_cases[] = {
        {"", "1: not a JUnit report (no XML element)"},
        {"plain text", "1: not a JUnit report (no XML element)"},
        {"<testsuites>\n<testsuite>\n</testsuites>", "3: <testsuite> closed by </testsuites>"},
        {"<testsuites>\n<testsuite name=x/>", "2: an unquoted or unfinished attribute value in <testsuite>"},
        {"<testsuite>&bogus;</testsuite>", "1: an unknown entity &bogus;"},
        {"<testsuite>a & b</testsuite>", "1: a '&' that starts no reference"},
        {"<testsuite>", "1: <testsuite> is not closed"},
        {"<testsuite/><testsuite/>", "1: text after the root element"},
        {"<html><body/></html>", "1: not a JUnit report (no <testsuite>)"},
        {"<testsuite><!-- open", "1: missing \"-->\""},
    };
    for (const auto& c : k_cases) {
        std::vector<JUNIT_SUITE> suites;
        std::string problem;
        EXPECT_FALSE(parse_junit_report(c.text, suites, problem)) << c.text;
        EXPECT_EQ(problem, c.error) << c.text;
    }
    // 1000 nested elements are refused as too deep rather than parsed.
    std::string deep;
    for (int i = 0; i < 1000; ++i) {
        deep += "<a>";
    }
    std::vector<JUNIT_SUITE> suites;
    std::string problem;
    EXPECT_FALSE(parse_junit_report(deep, suites, problem));
    EXPECT_EQ(problem, "1: elements nested too deeply");

    // emplace_back provides a fresh suite to read into. A missing file is reported with the
    // system's text for the failed open.
    EXPECT_FALSE(read_junit_report(m_dir + "/missing.xml", suites.emplace_back(), problem));
    EXPECT_EQ(problem, m_dir + "/missing.xml: cannot be read: No such file or directory");
    std::ofstream(m_dir + "/broken.xml") << "<testsuites>\n<testsuite>\n";
    EXPECT_FALSE(read_junit_report(m_dir + "/broken.xml", suites.back(), problem));
    EXPECT_EQ(problem, m_dir + "/broken.xml:3: <testsuite> is not closed");
}

} // namespace
