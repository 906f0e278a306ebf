// Counting a run's verdicts and the text its output ends with (run_summary.h).
#include "run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

RUN_COUNTS count_verdicts(const std::vector<TEST_OUTCOME>& outcomes) {
    // Each comparison adds 0 or 1, so one pass tallies every verdict; a flaky test is also counted
    // in passed, and bench_warnings adds up the warnings of all tests, not the tests that had any.
    RUN_COUNTS counts;
    for (const TEST_OUTCOME& outcome : outcomes) {
        counts.passed += outcome.verdict == TEST_VERDICT::PASSED;
        counts.failed += outcome.verdict == TEST_VERDICT::FAILED;
        counts.bench_errors += outcome.verdict == TEST_VERDICT::BENCH_ERROR;
        counts.skipped += outcome.verdict == TEST_VERDICT::SKIPPED;
        counts.flaky += outcome.verdict == TEST_VERDICT::PASSED && !outcome.attempts.empty();
        counts.bench_warnings += outcome.bench_warnings.size();
        counts.internal_errors += outcome.verdict == TEST_VERDICT::INTERNAL_ERROR;
        counts.not_run += outcome.verdict == TEST_VERDICT::NOT_RUN;
    }
    return counts;
}

// Async-signal-safe decimal text.
void append_signal_safe(char*& out, unsigned long value) {
    // Digits come out least significant first and are copied back reversed; 24 places hold any
    // 64-bit value, and the do-while writes "0" for zero.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
}

// Copies without the terminator and leaves `out` just past the text, so calls chain;
// format_summary ends the string itself.
void append_signal_safe(char*& out, const char* text) {
    while (*text) {
        *out++ = *text++;
    }
}

// The summary line, written async-signal-safely into `out` (room for 256 characters), without
// its line end: "N passed, M failed, E bench errors, K skipped[, F flaky][, W bench warnings]
// [, I internal errors][, R not run] in T s[ (simulated bench)]". The first four counts are
// always there, the others when not zero.
void format_summary(char* out, const RUN_COUNTS& counts, long tenths, bool simulated) {
    // Captures `out` by reference, so every append moves the one cursor forward.
    const auto count = [&out](size_t value, const char* what) {
        append_signal_safe(out, static_cast<unsigned long>(value));
        append_signal_safe(out, what);
    };
    count(counts.passed, " passed, ");
    count(counts.failed, " failed, ");
    count(counts.bench_errors, " bench errors, ");
    count(counts.skipped, " skipped");
    // Each of these is written with its leading ", " only when not zero: flaky 2, all others 0,
    // gives "... 1 skipped, 2 flaky in ...".
    const std::pair<size_t, const char*> optional[] = {{counts.flaky, " flaky"},
                                                       {counts.bench_warnings, " bench warnings"},
                                                       {counts.internal_errors, " internal errors"},
                                                       {counts.not_run, " not run"}};
    for (const auto& [value, what] : optional) {
        if (value > 0) {
            append_signal_safe(out, ", ");
            count(value, what);
        }
    }
    append_signal_safe(out, " in ");
    // Negative tenths count as 0; 125 tenths is written "12" then "." then "5", so "12.5 s", and 7
    // gives "0.7 s".
    append_signal_safe(out, static_cast<unsigned long>(std::max(tenths, 0L) / 10));
    append_signal_safe(out, ".");
    append_signal_safe(out, static_cast<unsigned long>(std::max(tenths, 0L) % 10));
    append_signal_safe(out, " s");
    if (simulated) {
        append_signal_safe(out, " (simulated bench)");
    }
    *out = '\0';
}

// The summary line with its line end.
std::string summary_line(const RUN_COUNTS& counts, double seconds, bool simulated) {
    char line[256];
    // Seconds are rounded to the nearest tenth: 12.46 becomes 125, shown as "12.5 s".
    format_summary(line, counts, std::lround(seconds * 10), simulated);
    return std::string(line) + "\n";
}

std::string closing_text(const std::vector<TEST_OUTCOME>& outcomes, const std::string& folder,
                         const std::string& summary) {
    static const std::map<TEST_VERDICT, const char*> k_words = {
        {TEST_VERDICT::FAILED, "FAILED     "},
        {TEST_VERDICT::BENCH_ERROR, "BENCH ERROR"},
        {TEST_VERDICT::INTERNAL_ERROR, "INTERNAL   "}};
    constexpr size_t k_most = 20; // a soak run's failures are counted, not all listed
    std::string listed;
    size_t not_run = 0;
    size_t more = 0;
    const std::vector<std::string> names = test_report_names(outcomes);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const TEST_OUTCOME& outcome = outcomes[i];
        // Tests not run are only counted here: their verdict has no word, so the next check passes
        // them by.
        not_run += outcome.verdict == TEST_VERDICT::NOT_RUN;
        const auto word = k_words.find(outcome.verdict);
        if (word == k_words.end()) {
            continue;
        }
        // Once 20 lines are listed, the rest are only counted in `more`; before index 20 fewer
        // than 20 lines can exist, so the newline count is skipped there.
        if (i >= k_most && std::count(listed.begin(), listed.end(), '\n') >= static_cast<long>(k_most)) {
            ++more;
            continue;
        }
        const std::string where =
            outcome.line_number > 0 ? " (line " + std::to_string(outcome.line_number) + ")" : "";
        // A failed test with no reason gets this one, so its line never ends in a bare ": ".
        const std::string reason = outcome.reason.empty() && outcome.verdict == TEST_VERDICT::FAILED
                                       ? "the DUT did not configure"
                                       : outcome.reason;
        listed += std::string("  ") + word->second + "  " + names[i] + where + ": " + reason + "\n";
    }
    if (more > 0) {
        listed += "  ... and " + std::to_string(more) + " more (the run folder's report lists them all)\n";
    }
    if (not_run > 0) {
        listed += "  NOT RUN      " + std::to_string(not_run) + " test" + (not_run == 1 ? "" : "s") + "\n";
    }
    // The "Did not pass:" heading appears only when some line was listed; the run folder follows,
    // and the summary, with its own line end, comes last.
    std::string text = listed.empty() ? "" : "\nDid not pass:\n" + listed;
    if (!folder.empty()) {
        text += "Run folder: " + folder + "\n";
    }
    return text + summary;
}

std::string repeat_table(const std::vector<TEST_OUTCOME>& outcomes, const std::vector<std::string>& commands,
                         unsigned rounds_begun) {
    struct TALLY {
        std::string command; // the test
        size_t failed = 0;   // rounds in which it failed or erred
        size_t ran = 0;      // rounds in which it ran (not skipped, not left)
        size_t skipped = 0;  // rounds in which it was skipped
    };
    std::vector<TALLY> tallies;
    std::map<std::string, size_t> index; // command -> tally
    // Tallies are seeded from `commands`, so a test with no outcome still gets a line ("failed 0
    // of 0"), and outcomes of any other command are ignored.
    for (const std::string& command : commands) {
        index.emplace(command, tallies.size());
        tallies.push_back({command});
    }
    for (const TEST_OUTCOME& outcome : outcomes) {
        const auto it = index.find(outcome.command);
        if (it == index.end()) {
            continue;
        }
        TALLY& tally = tallies[it->second];
        tally.failed += is_failure(outcome.verdict);
        tally.ran += outcome.verdict != TEST_VERDICT::SKIPPED && outcome.verdict != TEST_VERDICT::NOT_RUN;
        tally.skipped += outcome.verdict == TEST_VERDICT::SKIPPED;
    }
    // A stable sort keeps bench order among tests with equal failure counts.
    std::stable_sort(tallies.begin(), tallies.end(),
                     [](const TALLY& a, const TALLY& b) { return a.failed > b.failed; });
    std::string text = "Failures per test over " + std::to_string(rounds_begun) + " round" +
                       (rounds_begun == 1 ? "" : "s") + ":\n";
    for (const TALLY& tally : tallies) {
        char count[64];
        // "skipped" only when the test never ran and was skipped at least once; a test that ran in
        // some rounds shows its failures over those rounds alone.
        if (tally.ran == 0 && tally.skipped > 0) {
            std::snprintf(count, sizeof(count), "skipped");
        } else {
            std::snprintf(count, sizeof(count), "failed %zu of %zu", tally.failed, tally.ran);
        }
        char line[80];
        // The count is padded to 18 columns so the commands line up, e.g. "  failed 3 of 10
        // CMD".
        std::snprintf(line, sizeof(line), "  %-18s  ", count);
        text += line + tally.command + "\n";
    }
    return text;
}
