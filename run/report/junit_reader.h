// Reading JUnit XML reports back: the reports of earlier runs are the input of
// the commands that rerun failures, balance shards by test time and merge the
// reports of several benches into one page.
#pragma once

#include "junit_report.h"

#include <string>
#include <vector>

// Parses the text of a report: every <testsuite> (under <testsuites> or alone). A
// testcase's verdict comes from its <failure>, <error> or <skipped> ("not run": NOT_RUN),
// its fields and line from its properties, its RESULT line, messages and attachments
// from its system-out and its earlier attempts from <flakyError>/<rerunError>. Reports
// of other tools read as far as they carry these. False with `error` set to "LINE: what
// is wrong" when the text is not XML or has no testsuite.
bool parse_junit_report(const std::string& text, std::vector<JUNIT_SUITE>& suites, std::string& error);
// parse_junit_report of a file; errors start with "PATH: " (or "PATH:LINE: ").
bool read_junit_suites(const std::string& path, std::vector<JUNIT_SUITE>& suites, std::string& error);
// One file as one suite: the header of its first testsuite and the outcomes of all.
bool read_junit_report(const std::string& path, JUNIT_SUITE& suite, std::string& error);
