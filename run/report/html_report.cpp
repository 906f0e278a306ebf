// The HTML report (see html_report.h). The page is built as one string from the
// runs' outcomes: each test gets a kind (a verdict, with "flaky" for a test that
// passed after an earlier attempt erred), and the table of kinds below gives each
// its name, symbol, colour class and place in the order of the test list. Every
// text of a run goes through xml_escape (which also drops the control characters
// and repairs the bytes that are not UTF-8); anchors are made of numbers only.
#include "html_report.h"

#include "report_file.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {

// How a test is shown. Listed in the order the page lists the tests.
enum class KIND { FAILED, BENCH_ERROR, INTERNAL_ERROR, FLAKY, PASSED, SKIPPED, NOT_RUN, COUNT };

// One row of k_kinds. Its texts go into the page as they stand, without esc, so they must stay
// free of characters that markup would read, such as < & and ".
struct KIND_INFO {
    const char* css;    // class of its marks and badges
    const char* name;   // the verdict as the page words it
    const char* group;  // heading of its group in the test list
    const char* symbol; // shape in its marks, so that colour is never the only sign
};

// Indexed by static_cast<size_t>(KIND), so the rows must keep the enum's order with one row per
// kind before COUNT (seven here). The css column must match the class names used in k_style
// (.mark.failed, .tile.notrun, ...). Totals tiles, the bar, the legend and the test groups all
// walk this table in this order.
const KIND_INFO k_kinds[] = {
    {"failed", "failed", "Failed", "\u2717"},                    // ✗
    {"error", "bench error", "Bench errors", "!"},               // the bench gave no verdict
    {"internal", "internal error", "Internal errors", "\u203c"}, // ‼ khbench itself
    {"flaky", "flaky", "Flaky", "\u21bb"},                       // ↻ passed after a rerun
    {"passed", "passed", "Passed", "\u2713"},                    // ✓
    {"skipped", "skipped", "Skipped", "\u2013"},                 // – refused by the bench
    {"notrun", "not run", "Not run", "\u25cb"},                  // ○
};

// Each verdict but PASSED maps to its own kind. PASSED splits on the earlier attempts kept with
// the outcome: none gives PASSED, one or more gives FLAKY. For example, a test that erred once and
// then passed has one attempt and is shown as flaky.
KIND kind_of(const TEST_OUTCOME& outcome) {
    switch (outcome.verdict) {
    case TEST_VERDICT::FAILED:
        return KIND::FAILED;
    case TEST_VERDICT::BENCH_ERROR:
        return KIND::BENCH_ERROR;
    case TEST_VERDICT::INTERNAL_ERROR:
        return KIND::INTERNAL_ERROR;
    case TEST_VERDICT::SKIPPED:
        return KIND::SKIPPED;
    case TEST_VERDICT::NOT_RUN:
        return KIND::NOT_RUN;
    case TEST_VERDICT::PASSED:
        break;
    }
    // Any verdict not handled by the switch also reaches this check, so it is shown as passed or
    // flaky.
    return outcome.attempts.empty() ? KIND::PASSED : KIND::FLAKY;
}

// No bounds check: only the kinds before COUNT may be passed.
const KIND_INFO& info(KIND kind) {
    return k_kinds[static_cast<size_t>(kind)];
}

// Every text that comes from a run goes through here before it enters the page. The fixed texts of
// k_kinds, k_style and the markup itself do not.
std::string esc(const std::string& text) {
    return xml_escape(text);
}

// Under a minute it gives one decimal ("7.5s"). From 60 up it gives whole minutes and zero-padded
// seconds: 125.3 gives 2 minutes and 5.3 left, printed "2m 05.3s". Negative values take the short
// branch.
std::string seconds_text(double seconds) {
    char text[32];
    if (seconds >= 60) {
        std::snprintf(text, sizeof(text), "%dm %04.1fs", static_cast<int>(seconds / 60),
                      seconds - 60 * static_cast<int>(seconds / 60));
    } else {
        std::snprintf(text, sizeof(text), "%.1fs", seconds);
    }
    return text;
}

// One test of the page: where it comes from and how it is shown.
struct ENTRY {
    size_t suite;                // index of its run
    size_t index;                // index in its run
    // Points into the suites the page was built from, so those must not change or be freed while
    // the page exists.
    const TEST_OUTCOME* outcome; // the test
    std::string name;            // its report name (label, " [line N]" when labels repeat)
    KIND kind;                   // how it is shown
    // Made of numbers only, so it needs no escaping. Unique on the page, since (suite, index) is
    // unique. The fourth test of the second run is "t1-3".
    std::string anchor;          // "t<suite>-<index>"
};

// Pasted into <style> as is. Besides the kind classes, it styles zero, warning, simulated, bad and
// good, which PAGE adds on its own. The print rule keeps folded details visible on paper.
const char* const k_style = R"(
:root{--fg:#1f2328;--muted:#59636e;--line:#d1d9e0;--bg:#f6f8fa;
--failed:#cf222e;--error:#bc4c00;--internal:#8250df;--flaky:#9a6700;--passed:#1a7f37;--skipped:#6e7781;--notrun:#8c959f}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--fg);background:#fff}
main{max-width:1240px;margin:0 auto;padding:20px 28px 60px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 10px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:18px 0 8px}
.sub{color:var(--muted);margin:0 0 16px}
code,pre,.mono{font-family:ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:12.5px}
.totals{display:flex;flex-wrap:wrap;gap:10px;margin:14px 0}
.tile{min-width:112px;padding:10px 14px;border:1px solid var(--line);border-radius:8px;background:var(--bg)}
.tile b{display:block;font-size:24px;line-height:1.1}
.tile span{color:var(--muted);font-size:12.5px}
.tile.failed b{color:var(--failed)}.tile.error b{color:var(--error)}.tile.flaky b{color:var(--flaky)}
.tile.internal b{color:var(--internal)}.tile.warning b{color:var(--flaky)}
.tile.passed b{color:var(--passed)}.tile.skipped b{color:var(--skipped)}.tile.notrun b{color:var(--notrun)}
.tile.zero b{color:#afb8c1}
.bar{display:flex;height:10px;border-radius:5px;overflow:hidden;background:var(--bg);margin:6px 0 4px}
.bar i{display:block}
.bar .failed{background:var(--failed)}.bar .error{background:var(--error)}.bar .flaky{background:var(--flaky)}
.bar .internal{background:var(--internal)}
.bar .passed{background:var(--passed)}.bar .skipped{background:var(--skipped)}
.bar .notrun{background:repeating-linear-gradient(45deg,#d0d7de 0 4px,#eaeef2 4px 8px)}
.verdict-line{font-weight:600;margin:4px 0 0}
.verdict-line.bad{color:var(--failed)}.verdict-line.good{color:var(--passed)}
table{border-collapse:collapse}
.runs td,.runs th{padding:4px 10px 4px 0;text-align:left;vertical-align:top}
.runs th{color:var(--muted);font-weight:500;white-space:nowrap}
.run{border:1px solid var(--line);border-radius:8px;padding:10px 14px;margin:0 0 10px}
.run h3{margin:0 0 6px}
.matrix{width:100%;table-layout:auto}
.matrix th,.matrix td{border:1px solid var(--line);padding:6px 8px;vertical-align:top}
.matrix thead th{background:var(--bg);font-weight:600;font-size:12.5px;text-align:center}
.matrix tbody th{background:var(--bg);text-align:left;white-space:nowrap;font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12.5px}
.matrix td.empty{background:repeating-linear-gradient(135deg,#fff 0 6px,#f6f8fa 6px 12px)}
.mark{display:inline-flex;align-items:center;justify-content:center;min-width:24px;height:24px;padding:0 5px;margin:2px;
border-radius:12px;color:#fff;font-weight:700;font-size:13px;text-decoration:none;border:2px solid transparent}
.mark.failed{background:var(--failed);border-radius:3px}
.mark.error{background:var(--error);border-radius:3px;border-style:double;border-color:#fff3}
.mark.internal{background:var(--internal);border-radius:3px}
.mark.flaky{background:var(--flaky)}
.mark.passed{background:var(--passed)}
.mark.skipped{background:#fff;color:var(--skipped);border-color:var(--skipped)}
.mark.notrun{background:#fff;color:var(--notrun);border:2px dashed var(--notrun)}
.mark:hover,.mark:focus{outline:2px solid #0969da;outline-offset:1px}
.legend{color:var(--muted);font-size:12.5px;margin:8px 0}
.legend .mark{min-width:20px;height:20px;font-size:11px;margin-right:4px;vertical-align:middle}
.legend span{margin-right:14px;white-space:nowrap}
.test{border:1px solid var(--line);border-left:6px solid var(--skipped);border-radius:6px;padding:8px 12px;margin:0 0 8px;scroll-margin-top:10px}
.test.failed{border-left-color:var(--failed)}.test.error{border-left-color:var(--error)}.test.flaky{border-left-color:var(--flaky)}
.test.internal{border-left-color:var(--internal)}
.test.passed{border-left-color:var(--passed)}.test.notrun{border-left-color:var(--notrun);border-left-style:dashed}
.test:target{box-shadow:0 0 0 3px #0969da55}
.head{display:flex;flex-wrap:wrap;align-items:baseline;gap:4px 12px}
.badge{font-weight:700;font-size:12px;text-transform:uppercase;letter-spacing:.03em;padding:1px 8px;border-radius:10px;color:#fff;white-space:nowrap}
.badge.failed{background:var(--failed)}.badge.error{background:var(--error)}.badge.flaky{background:var(--flaky)}
.badge.internal{background:var(--internal)}.badge.simulated{background:#0969da;vertical-align:middle;margin-left:8px}
.badge.passed{background:var(--passed)}.badge.skipped{background:var(--skipped)}
.badge.notrun{background:#fff;color:var(--muted);border:1px dashed var(--notrun)}
.name{font-weight:600;font-size:15px}
.time{margin-left:auto;color:var(--muted);white-space:nowrap}
.fields{color:var(--muted);margin:2px 0}
.fields b{color:var(--fg);font-weight:500}
.reason{margin:6px 0 2px;padding:4px 8px;border-radius:4px;background:#ffebe9;color:#82071e;white-space:pre-wrap;word-break:break-word}
.test.error .reason{background:#fff1e5;color:#762c00}
.warnings{margin:6px 0 2px;padding:4px 8px;border-radius:4px;background:#fff8c5;color:#4d2d00;white-space:pre-wrap;word-break:break-word}
.test.skipped .reason{background:var(--bg);color:var(--fg)}
.result{margin:4px 0;color:var(--muted);word-break:break-all}
details{margin:4px 0}
summary{cursor:pointer;color:#0969da;font-size:13px}
pre{margin:6px 0 2px;padding:8px 10px;background:var(--bg);border:1px solid var(--line);border-radius:6px;white-space:pre-wrap;word-break:break-word;max-height:480px;overflow:auto}
.files{color:var(--muted);font-size:12.5px;margin:4px 0 0;word-break:break-all}
.none{color:var(--muted)}
@media print{details{display:block}.mark{border:1px solid #000}}
)";

// Gathers everything once in the constructor: one ENTRY per test, the count of each kind, the
// total time, the bench warnings and the simulated flag. build() then concatenates the sections
// from that state. It keeps a reference to the suites, so it must not outlive them;
// html_report_page uses it only as a temporary.
class PAGE {
public:
    // names[i] is read for every outcome, so test_report_names must give one name per outcome, in
    // the same order. Counts, warnings and seconds add up over all runs.
    explicit PAGE(const std::vector<JUNIT_SUITE>& suites) : m_suites(suites) {
        for (size_t s = 0; s < suites.size(); ++s) {
            const std::vector<std::string> names = test_report_names(suites[s].outcomes);
            for (size_t i = 0; i < suites[s].outcomes.size(); ++i) {
                const TEST_OUTCOME& outcome = suites[s].outcomes[i];
                // The anchor is "t", the run's index, "-" and the test's index, both counted from
                // zero.
                m_entries.push_back(ENTRY{s, i, &outcome, names[i], kind_of(outcome),
                                          "t" + std::to_string(s) + "-" + std::to_string(i)});
                // m_entries.back() is the entry just pushed, so its kind is tallied exactly once.
                ++m_counts[static_cast<size_t>(m_entries.back().kind)];
                m_warnings += outcome.bench_warnings.size();
            }
            m_seconds += suites[s].seconds;
            // One run with the property simulated equal to exactly "true" marks the whole page,
            // even when other runs used a lab.
            for (const auto& [name, value] : suites[s].properties) {
                m_simulated = m_simulated || (name == "simulated" && value == "true");
            }
        }
    }

    // A single run titles the page with its own name; several runs give a count instead, such as
    // "khbench report: 3 runs". An empty run name leaves the title ending in ": ".
    std::string build() const {
        std::string title = "khbench report";
        if (m_suites.size() == 1) {
            title += ": " + m_suites.front().name;
        } else {
            title += ": " + std::to_string(m_suites.size()) + " runs";
        }
        std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                           "<title>" +
                           esc(title) + "</title>\n<style>" + k_style + "</style>\n</head>\n<body>\n<main>\n";
        // A run on the simulated bench touched no hardware: the page must not pass for a lab's.
        html += "<h1>" + esc(title) +
                (m_simulated ? "<span class=\"badge simulated\">simulated bench</span>" : std::string()) +
                "</h1>\n";
        // Sections go in reading order: totals, the run table, the DUT by scheme matrix (whose
        // marks link down), then the test details the marks point to.
        html += totals();
        html += runs();
        html += matrix();
        html += tests();
        return html + "</main>\n</body>\n</html>\n";
    }

private:
    size_t count(KIND kind) const { return m_counts[static_cast<size_t>(kind)]; }

    // "Did not pass" counts failed, bench error and internal error. Flaky counts as having passed,
    // and skipped counts as neither. The verdict line prefers the bad count, then the not-run
    // count, then the all-passed line. For example, 2 failed and 1 not run give "2 tests did not
    // pass; 1 not run". A page of skipped tests only gets no verdict line.
    std::string totals() const {
        const size_t total = m_entries.size();
        const size_t bad = count(KIND::FAILED) + count(KIND::BENCH_ERROR) + count(KIND::INTERNAL_ERROR);
        std::string html = "<p class=\"sub\">" + std::to_string(total) + " test" + (total == 1 ? "" : "s") +
                           " in " + std::to_string(m_suites.size()) + " run" +
                           (m_suites.size() == 1 ? "" : "s") + ", " + seconds_text(m_seconds) + "</p>\n";
        html += "<div class=\"totals\">\n";
        // Every kind gets a tile, even with no tests; those are greyed by the zero class.
        for (size_t k = 0; k < static_cast<size_t>(KIND::COUNT); ++k) {
            const KIND_INFO& kind = k_kinds[k];
            html += std::string("<div class=\"tile ") + kind.css + (m_counts[k] == 0 ? " zero" : "") +
                    "\"><b>" + std::to_string(m_counts[k]) + "</b><span>" + kind.symbol + " " + kind.name +
                    "</span></div>\n";
        }
        // The warnings tile appears only when some test has a bench warning. It counts warnings,
        // not tests.
        if (m_warnings > 0) {
            html += "<div class=\"tile warning\"><b>" + std::to_string(m_warnings) +
                    "</b><span>\u26a0 bench warning" + (m_warnings == 1 ? "" : "s") + "</span></div>\n";
        }
        html += "<div class=\"tile\"><b>" + seconds_text(m_seconds) + "</b><span>time</span></div>\n</div>\n";
        // With no tests the bar is left out, which also avoids dividing by zero. Each segment's
        // width is the kind's share of the tests: 1 of 3 gives "33.333%". Kinds with no tests get
        // no segment.
        if (total > 0) {
            html += "<div class=\"bar\" role=\"img\" aria-label=\"share of each verdict\">";
            for (size_t k = 0; k < static_cast<size_t>(KIND::COUNT); ++k) {
                if (m_counts[k] > 0) {
                    char width[32];
                    std::snprintf(width, sizeof(width), "%.3f%%",
                                  100.0 * static_cast<double>(m_counts[k]) / static_cast<double>(total));
                    html +=
                        std::string("<i class=\"") + k_kinds[k].css + "\" style=\"width:" + width + "\"></i>";
                }
            }
            html += "</div>\n";
        }
        const size_t open = count(KIND::NOT_RUN);
        if (bad > 0) {
            html += "<p class=\"verdict-line bad\">" + std::to_string(bad) + " test" + (bad == 1 ? "" : "s") +
                    " did not pass" + (open > 0 ? "; " + std::to_string(open) + " not run" : "") + "</p>\n";
        } else if (open > 0) {
            html += "<p class=\"verdict-line\">" + std::to_string(open) + " test" + (open == 1 ? "" : "s") +
                    " not run</p>\n";
        } else if (count(KIND::PASSED) + count(KIND::FLAKY) > 0) {
            html += "<p class=\"verdict-line good\">Every test that ran passed</p>\n";
        }
        return html;
    }

    // One box per run, with its own counts by kind. These come from scanning every entry and
    // adding one only where the entry belongs to this run (the bool converts to 0 or 1). The
    // summary lists only the kinds present, in table order, for example "3 failed, 12 passed".
    std::string runs() const {
        std::string html = std::string("<h2>") + (m_suites.size() == 1 ? "Run" : "Runs") + "</h2>\n";
        for (size_t s = 0; s < m_suites.size(); ++s) {
            const JUNIT_SUITE& suite = m_suites[s];
            size_t counts[static_cast<size_t>(KIND::COUNT)] = {};
            for (const ENTRY& entry : m_entries) {
                counts[static_cast<size_t>(entry.kind)] += entry.suite == s;
            }
            std::string summary;
            for (size_t k = 0; k < static_cast<size_t>(KIND::COUNT); ++k) {
                if (counts[k] > 0) {
                    summary +=
                        (summary.empty() ? "" : ", ") + std::to_string(counts[k]) + " " + k_kinds[k].name;
                }
            }
            // Runs are numbered when there are several: their lists may have the same name.
            html += "<div class=\"run\"><h3 class=\"mono\">" +
                    (m_suites.size() > 1 ? "run " + std::to_string(s + 1) + ": " : std::string()) +
                    esc(suite.name.empty() ? "(unnamed run)" : suite.name) +
                    "</h3>\n<table class=\"runs\">\n";
            // Rows with an empty value are dropped, so a missing hostname or timestamp leaves no
            // row. The time and tests rows always have text, so they always appear.
            const auto row = [&](const std::string& name, const std::string& value) {
                if (!value.empty()) {
                    html += "<tr><th>" + esc(name) + "</th><td>" + esc(value) + "</td></tr>\n";
                }
            };
            // The three best-known properties come first, in this fixed order whatever order the
            // run stores them in. A key that occurs more than once gives a row for each
            // occurrence.
            for (const char* key : {"bench", "test_list", "khbench_version"}) {
                for (const auto& [name, value] : suite.properties) {
                    if (name == key) {
                        row(name, value);
                    }
                }
            }
            // All the other properties follow, in the run's own order.
            for (const auto& [name, value] : suite.properties) {
                if (name != "bench" && name != "test_list" && name != "khbench_version") {
                    row(name, value);
                }
            }
            row("hostname", suite.hostname);
            row("timestamp", suite.timestamp);
            row("time", seconds_text(suite.seconds));
            row("tests",
                std::to_string(suite.outcomes.size()) + (summary.empty() ? "" : " (" + summary + ")"));
            html += "</table></div>\n";
        }
        return html;
    }

    // Builds the hover and screen-reader text of a matrix mark. With exactly five fields it adds
    // the last three (VCCPGM, memory and clock); with several runs it adds the run number. It then
    // adds the kind and, except for passed, the reason. Flaky therefore shows the reason too, as
    // in "A (V, M, C) in run 2: flaky — R".
    std::string mark(const ENTRY& entry) const {
        const KIND_INFO& kind = info(entry.kind);
        std::string title = entry.name;
        const std::vector<std::string>& fields = entry.outcome->fields;
        if (fields.size() == 5) {
            title += " (" + fields[2] + ", " + fields[3] + ", " + fields[4] + ")";
        }
        if (m_suites.size() > 1) {
            title += " in run " + std::to_string(entry.suite + 1);
        }
        title += ": " + std::string(kind.name);
        if (!entry.outcome->reason.empty() && entry.kind != KIND::PASSED) {
            title += " \u2014 " + entry.outcome->reason;
        }
        // Each mark links to its test's section, whose id is the same anchor. The symbol is a
        // fixed text from k_kinds, so it is not escaped.
        return std::string("<a class=\"mark ") + kind.css + "\" href=\"#" + entry.anchor + "\" title=\"" +
               esc(title) + "\" aria-label=\"" + esc(title) + "\">" + kind.symbol + "</a>";
    }

    // Rows are DUTs (field 0) and columns are schemes (field 1). Tests without exactly five fields
    // gather under "(no fields)" in both. std::set orders rows and columns by string comparison,
    // not by the order of the test list. A cell with several tests shows their marks in entry
    // order.
    std::string matrix() const {
        std::set<std::string> duts;
        std::set<std::string> schemes;
        std::map<std::pair<std::string, std::string>, std::vector<const ENTRY*>> cells;
        for (const ENTRY& entry : m_entries) {
            const std::vector<std::string>& fields = entry.outcome->fields;
            const std::string dut = fields.size() == 5 ? fields[0] : "(no fields)";
            const std::string scheme = fields.size() == 5 ? fields[1] : "(no fields)";
            duts.insert(dut);
            schemes.insert(scheme);
            cells[{dut, scheme}].push_back(&entry);
        }
        std::string html = "<h2>DUTs and schemes</h2>\n";
        // With no tests the heading is still written, so the section is never missing.
        if (m_entries.empty()) {
            return html + "<p class=\"none\">No tests.</p>\n";
        }
        html += "<table class=\"matrix\">\n<thead><tr><th>DUT</th>";
        for (const std::string& scheme : schemes) {
            html += "<th>" + esc(scheme) + "</th>";
        }
        html += "</tr></thead>\n<tbody>\n";
        for (const std::string& dut : duts) {
            html += "<tr><th>" + esc(dut) + "</th>";
            for (const std::string& scheme : schemes) {
                const auto cell = cells.find({dut, scheme});
                // A DUT and scheme pair that no test used gets the striped empty cell rather than
                // a blank one.
                if (cell == cells.end()) {
                    html += "<td class=\"empty\"></td>";
                    continue;
                }
                html += "<td>";
                for (const ENTRY* entry : cell->second) {
                    html += mark(*entry);
                }
                html += "</td>";
            }
            html += "</tr>\n";
        }
        // The legend lists all seven kinds, including those with no tests on the page.
        html += "</tbody>\n</table>\n<p class=\"legend\">";
        for (const KIND_INFO& kind : k_kinds) {
            html += std::string("<span><i class=\"mark ") + kind.css + "\">" + kind.symbol + "</i>" +
                    kind.name + "</span>";
        }
        return html + "</p>\n";
    }

    // One test's section. Its id is the anchor the matrix marks link to, and its class picks the
    // coloured left border.
    std::string test(const ENTRY& entry) const {
        const TEST_OUTCOME& outcome = *entry.outcome;
        const KIND_INFO& kind = info(entry.kind);
        std::string html =
            std::string("<section class=\"test ") + kind.css + "\" id=\"" + entry.anchor + "\">\n";
        html += std::string("<div class=\"head\"><span class=\"badge ") + kind.css + "\">" + kind.symbol +
                " " + kind.name + "</span><span class=\"name\">" + esc(entry.name) + "</span>";
        // A test that was not run has no meaningful time, so none is shown.
        if (entry.kind != KIND::NOT_RUN) {
            html += "<span class=\"time\">" + seconds_text(outcome.seconds) + "</span>";
        }
        html += "</div>\n";
        // Only the first five fields have names. Extra fields are not shown, and a shorter list
        // shows just the fields it has. The matrix, by contrast, uses fields only when there are
        // exactly five.
        static const char* const k_field_names[] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};
        std::string fields;
        for (size_t i = 0; i < outcome.fields.size() && i < 5; ++i) {
            fields += std::string(fields.empty() ? "" : " \u00b7 ") + k_field_names[i] + " <b>" +
                      esc(outcome.fields[i]) + "</b>";
        }
        // Zero or below means the test has no line number in its list.
        if (outcome.line_number > 0) {
            fields += " \u00b7 line <b>" + std::to_string(outcome.line_number) + "</b>";
        }
        if (m_suites.size() > 1) {
            fields += " \u00b7 run <b>" + std::to_string(entry.suite + 1) + "</b> (" +
                      esc(m_suites[entry.suite].name) + ")";
        }
        if (!fields.empty()) {
            html += "<div class=\"fields\">" + fields + "</div>\n";
        }
        // A failure names its reason as the JUnit report does, so both pages of a run read alike.
        const std::string reason = entry.kind == KIND::FAILED && outcome.reason.empty()
                                       ? std::string("the DUT did not configure")
                                       : outcome.reason;
        // Passed tests with an empty reason get no reason box. A failure with no reason has
        // already been given the text above.
        if (!reason.empty()) {
            html += "<div class=\"reason\">" + esc(reason) + "</div>\n";
        }
        for (const std::string& warning : outcome.bench_warnings) {
            html += "<div class=\"warnings\">\u26a0 Bench warning: " + esc(warning) + "</div>\n";
        }
        // Falls back to the command when there is no result line, so the line is never left empty
        // for a test that has a command.
        html += "<div class=\"result mono\">" +
                esc(outcome.result_line.empty() ? outcome.command : outcome.result_line) + "</div>\n";
        if (!outcome.messages.empty()) {
            std::string text;
            for (const std::string& message : outcome.messages) {
                text += message + "\n";
            }
            // A test that did not pass shows its messages at once; the others keep them folded.
            const bool open = is_failure(outcome.verdict);
            // Whether is_failure holds for the verdict decides if the messages start unfolded.
            html += std::string(open ? "<details open>" : "<details>") + "<summary>" +
                    std::to_string(outcome.messages.size()) + " message" +
                    (outcome.messages.size() == 1 ? "" : "s") + "</summary><pre>" + esc(text) +
                    "</pre></details>\n";
        }
        // Earlier attempts are always folded. They are numbered from 1, and each summary names the
        // reason that attempt gave.
        for (size_t a = 0; a < outcome.attempts.size(); ++a) {
            const TEST_ATTEMPT& attempt = outcome.attempts[a];
            std::string text = attempt.result_line + "\n";
            for (const std::string& message : attempt.messages) {
                text += message + "\n";
            }
            html += "<details><summary>attempt " + std::to_string(a + 1) + ": " + esc(attempt.reason) +
                    "</summary><pre>" + esc(text) + "</pre></details>\n";
        }
        // Attachment names are joined with commas, each escaped on its own.
        if (!outcome.attachments.empty()) {
            std::string files;
            for (const std::string& file : outcome.attachments) {
                files += (files.empty() ? "" : ", ") + std::string("<span class=\"mono\">") + esc(file) +
                         "</span>";
            }
            html += "<p class=\"files\">Files: " + files + "</p>\n";
        }
        return html + "</section>\n";
    }

    // Groups tests by kind in k_kinds order and skips kinds with no tests. Each group scans all
    // entries, so within a group tests keep run order and then list order.
    std::string tests() const {
        std::string html = "<h2>Tests</h2>\n";
        for (size_t k = 0; k < static_cast<size_t>(KIND::COUNT); ++k) {
            if (m_counts[k] == 0) {
                continue;
            }
            html += std::string("<h3>") + k_kinds[k].group + " (" + std::to_string(m_counts[k]) + ")</h3>\n";
            for (const ENTRY& entry : m_entries) {
                if (static_cast<size_t>(entry.kind) == k) {
                    html += test(entry);
                }
            }
        }
        // Without this line an empty report would show only the heading under Tests.
        if (m_entries.empty()) {
            html += "<p class=\"none\">No tests.</p>\n";
        }
        return html;
    }

    // A reference, not a copy. It is valid only while the caller's vector lives.
    const std::vector<JUNIT_SUITE>& m_suites;               // the runs
    std::vector<ENTRY> m_entries;                           // their tests, run by run
    size_t m_counts[static_cast<size_t>(KIND::COUNT)] = {}; // tests of each kind
    double m_seconds = 0;                                   // time of all runs
    size_t m_warnings = 0;                                  // bench warnings of all tests
    bool m_simulated = false;                               // a run was on the simulated bench
};

} // namespace

// The PAGE temporary lives until build() returns, which is within the lifetime of `suites`.
std::string html_report_page(const std::vector<JUNIT_SUITE>& suites) {
    return PAGE(suites).build();
}

// Builds the whole page in memory first. The result and `error` are whatever write_report_file
// gives for the label "HTML report".
bool write_html_report(const std::string& path, const std::vector<JUNIT_SUITE>& suites, std::string& error) {
    return write_report_file(path, html_report_page(suites), "HTML report", error);
}
