// The HTML page of runs, written from outcomes: hostile texts (tags, quotes, bytes that
// are not UTF-8, control characters) never become markup, each test gets its kind and
// place (failures first, a passing test with an earlier attempt as flaky, not run
// last), and the merged JUnit file of several runs reads back as those runs.
#include "html_report.h"
#include "junit_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST_OUTCOME outcome(const std::string& label, TEST_VERDICT verdict) {
    TEST_OUTCOME made;
    made.command = "CMD " + label + " @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz";
    made.fields = {"VV5GXB7N2F40C2", "Active Serial", "3.0 V", "QFM", "Internal 25.0 Mhz"};
    made.verdict = verdict;
    made.result_line = "RESULT 0 ==> " + made.command + " - Pass";
    return made;
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

TEST(HtmlReport, HostileTextsStayTextAndTestsComeInTheirOrder) {
    JUNIT_SUITE suite;
    suite.name = "lists/<night> & \"day\".txt";
    suite.properties = {{"bench", "bench <em>3</em>"}};
    TEST_OUTCOME passed = outcome("p1", TEST_VERDICT::PASSED);
    passed.messages = {"<script>alert('x')</script>", "bad byte \xff and control \x01 here"};
    TEST_OUTCOME flaky = outcome("f1", TEST_VERDICT::PASSED);
    flaky.attempts = {{"Bench error: power host <lost>", "RESULT 0 ==> x - Fail", {"no answer"}, 1}};
    TEST_OUTCOME failed = outcome("x1", TEST_VERDICT::FAILED);
    failed.reason = "orvant_pgm: page 1 \"does not fit\"";
    TEST_OUTCOME not_run = outcome("n1", TEST_VERDICT::NOT_RUN);
    suite.outcomes = {not_run, passed, flaky, failed};

    const std::string page = html_report_page({suite});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<em>3</em>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("lists/&lt;night&gt; &amp; &quot;day&quot;.txt"), std::string::npos);
    EXPECT_NE(page.find("bad byte \xEF\xBF\xBD and control  here"), std::string::npos);
    EXPECT_NE(page.find("orvant_pgm: page 1 &quot;does not fit&quot;"), std::string::npos);
    EXPECT_NE(page.find("attempt 1: Bench error: power host &lt;lost&gt;"), std::string::npos);
    // Failed, flaky, passed, not run: in that order, each under its own kind.
    const size_t x1 = page.find("<section class=\"test failed\" id=\"t0-3\">");
    const size_t f1 = page.find("<section class=\"test flaky\" id=\"t0-2\">");
    const size_t p1 = page.find("<section class=\"test passed\" id=\"t0-1\">");
    const size_t n1 = page.find("<section class=\"test notrun\" id=\"t0-0\">");
    ASSERT_NE(n1, std::string::npos) << page;
    EXPECT_LT(x1, f1);
    EXPECT_LT(f1, p1);
    EXPECT_LT(p1, n1);
    // One mark per test, each linking to its entry.
    EXPECT_EQ(count(page, "<a class=\"mark "), 4u);
    for (const char* anchor : {"t0-0", "t0-1", "t0-2", "t0-3"}) {
        EXPECT_EQ(count(page, std::string("href=\"#") + anchor + "\""), 1u) << anchor;
    }
}

TEST(HtmlReport, SeveralRunsMergeIntoOneJunitFile) {
    std::string folder = testing::TempDir() + "merge.XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    JUNIT_SUITE first;
    first.name = "a.txt";
    first.properties = {{"bench", "lab-3"}};
    first.outcomes = {outcome("a1", TEST_VERDICT::PASSED)};
    JUNIT_SUITE second;
    second.name = "b.txt";
    second.properties = {{"bench", "lab-4"}};
    second.outcomes = {outcome("b1", TEST_VERDICT::FAILED), outcome("b2", TEST_VERDICT::SKIPPED)};
    std::string problem;
    ASSERT_TRUE(write_junit_suites(folder + "/all.xml", {first, second}, problem)) << problem;
    std::vector<JUNIT_SUITE> read;
    ASSERT_TRUE(read_junit_suites(folder + "/all.xml", read, problem)) << problem;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].properties, first.properties);
    EXPECT_EQ(read[1].properties, second.properties);
    ASSERT_EQ(read[1].outcomes.size(), 2u);
    EXPECT_EQ(read[1].outcomes[0].verdict, TEST_VERDICT::FAILED);
    EXPECT_EQ(read[1].outcomes[1].verdict, TEST_VERDICT::SKIPPED);
    std::filesystem::remove_all(folder);
}

} // namespace
