// Fuzz target of the JUnit reader and of the HTML page made from what it reads: any
// bytes go through parse_junit_report, the way --last-failed, --durations and the
// report command read files a user names. A refusal is an accepted outcome; a crash,
// hang, leak or sanitizer report is a finding. A report the reader accepts is written
// again and read back, which must succeed with the same number of tests, and made
// into the HTML page, whose every tag must be one the page is built of (the report's
// texts are escaped, whatever they hold) and which has one entry per test.
//
// Run (preset "fuzz"): ./build/fuzz/fuzz/fuzz_junit_reader -max_total_time=60
// fuzz/run/corpus_junit_reader
#include "fuzz_support.h"

#include "html_report.h"
#include "junit_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// The elements of the page; anything else after a '<' is text that was not escaped.
const std::set<std::string> k_page_tags = {
    "!DOCTYPE", "html",  "head",  "meta", "title", "style", "body",    "main",    "section",
    "h1",       "h2",    "h3",    "div",  "p",     "span",  "b",       "i",       "a",
    "table",    "thead", "tbody", "tr",   "th",    "td",    "details", "summary", "pre"};

// Aborts unless every tag of `page` is a page element and it has `tests` test entries.
void check_page(const std::string& page, size_t tests) {
    size_t entries = 0;
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        size_t name = at + 1;
        if (name < page.size() && page[name] == '/') {
            ++name;
        }
        const size_t end = page.find_first_of(" \t\n>", name);
        const std::string tag = page.substr(name, end == std::string::npos ? std::string::npos : end - name);
        if (k_page_tags.count(tag) == 0) {
            std::fprintf(stderr, "the page has a '<' that starts no element of it at byte %zu: %.40s\n", at,
                         page.c_str() + at);
            std::abort();
        }
        entries += page.compare(at, 9, "<section ") == 0;
    }
    if (entries != tests) {
        std::fprintf(stderr, "the page has %zu test entries for %zu tests\n", entries, tests);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzz_temp_folder("junit");
    std::vector<JUNIT_SUITE> suites;
    std::string error;
    if (!parse_junit_report(std::string(reinterpret_cast<const char*>(data), size), suites, error)) {
        return 0;
    }
    const std::string path = folder + "/report.xml";
    if (!write_junit_report(path, suites.front(), error)) {
        std::abort();
    }
    JUNIT_SUITE again;
    if (!read_junit_report(path, again, error) || again.outcomes.size() != suites.front().outcomes.size()) {
        std::abort();
    }
    size_t tests = 0;
    for (const JUNIT_SUITE& suite : suites) {
        tests += suite.outcomes.size();
    }
    check_page(html_report_page(suites), tests);
    return 0;
}
