// The HTML report of one or more runs: one self-contained page (inline style, no
// script, nothing loaded from elsewhere) that reads offline and as a CI artifact.
// Written by run after every test (--html, and always into the run folder) and by
// report from JUnit reports of earlier runs.
#pragma once

#include "junit_report.h"

#include <string>
#include <vector>

// The page of these runs: the totals (passed, failed, errors, flaky, skipped, not run,
// time), each run's header (list, bench, khbench version, host, start), a matrix with
// a row per DUT and a column per scheme whose cells hold a mark per test (colour,
// symbol and a title) linking to its entry, then every test, failures first (then
// errors, flaky, passed, skipped, not run), with its verdict, reason, fields, time and
// its messages, earlier attempts and attachments folded under it. Every text is
// escaped; attachments are named, not linked.
std::string html_report_page(const std::vector<JUNIT_SUITE>& suites);
// Writes the page to `path` as a whole (write_report_file); false with `error` set to
// "PATH: the HTML report cannot be written (REASON)" when it cannot.
bool write_html_report(const std::string& path, const std::vector<JUNIT_SUITE>& suites, std::string& error);
