// Test list reader and checker (see header). A line must start with "CMD",
// hold exactly five ' @' fields, each the exact long name of its bench table
// row, and no control character, and no two lines may name the same five fields.
//
// The selection runs in the order a user reads the options: -k and
// --last-failed choose tests of the list, the planner orders them, --shard takes
// its part of that plan (whole groups of one DUT and memory, balanced by the
// --durations report's times or by count), and the part is planned again so that
// its reasons and files are its own.
#include "run_list.h"

#include "junit_reader.h"
#include "run_select.h"

#include "pgmd_kh_generator.h"
#include "pgmd_kh_manager.h"

#include "gen/gen.h"

#include "fio/fio.h"

#include "line_reader.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace {

const char* k_field_names[5] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};

std::string table_names(DWORD table) {
    std::string names;
    for (DWORD row = 0; row < PGMD_KH_DATABASE[table].count; ++row) {
        const std::string& name = PGMD_KH_DATABASE[table].list[row].name;
        if (table == PGMD_KH_FLASH_INDEX || !name.empty()) {
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        }
    }
    return names;
}

bool is_long_name(DWORD table, const std::string& value) {
    for (DWORD row = 0; row < PGMD_KH_DATABASE[table].count; ++row) {
        if (PGMD_KH_DATABASE[table].list[row].name == value) {
            return true;
        }
    }
    return false;
}

std::string field_problem(PGMD_KH_GENERATOR& generator, DWORD field, const std::string& value) {
    std::string problem =
        std::string(k_field_names[field]) + " \"" + value + "\" is not a " + k_field_names[field] + " name";
    DWORD row = 0;
    if (!value.empty() && generator.get_database_index(field, value, row)) {
        problem += " (write it as \"" + PGMD_KH_DATABASE[field].list[row].name + "\")";
    } else {
        problem += "; valid names: " + table_names(field);
    }
    return problem;
}

} // namespace

std::string check_test_command(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    if (const std::string shown = gen_escape_control_characters(line); shown != line) {
        return "a control character in the line (shown escaped): " + shown;
    }
    // Comparing from offset 0 is defined for a line shorter than three characters, so an empty or
    // two-letter line is rejected here rather than throwing.
    if (line.compare(0, 3, "CMD") != 0) {
        return "not a test command (a test command starts with \"CMD\")";
    }
    // The planner ends the last field at the first '#', or failing that the first '!'.
    size_t end_of_fields = line.find('#');
    if (end_of_fields == std::string::npos) {
        end_of_fields = line.find('!');
    }
    // Only the single '@' character is counted, not " @", and only markers before end_of_fields.
    // Example: "CMD t @a @b #x @c @d @e" gives markers 2 and all_markers 5.
    size_t markers = 0;
    size_t all_markers = 0;
    for (size_t i = line.find('@'); i != std::string::npos; i = line.find('@', i + 1)) {
        ++all_markers;
        markers += i < end_of_fields ? 1 : 0;
    }
    // Here end_of_fields cannot be npos, since then markers would equal all_markers, so
    // line[end_of_fields] is a real '#' or '!'. The example above yields "'#' before the fifth
    // field ends the command early".
    if (markers < 5 && all_markers >= 5) {
        return std::string("'") + line[end_of_fields] + "' before the fifth field ends the command early";
    }
    if (markers < 5) {
        return "expected five fields \" @DUT @SCHEME @VCCPGM @MEMORY @CLOCK\", found " +
               std::to_string(markers);
    }
    if (markers > 5) {
        return "more than five \" @\" fields (found " + std::to_string(markers) + ")";
    }
    // The marker count is now exactly five, so the planner's parse is expected to give five
    // fields. Each field is checked against the table of the same index, and the first bad field
    // is reported while `fields` stays filled.
    PGMD_KH_GENERATOR generator;
    fields = generator.parse_test_cmd(line);
    for (DWORD field = 0; field < 5; ++field) {
        if (!is_long_name(field, fields[field])) {
            return field_problem(generator, field, fields[field]);
        }
    }
    return "";
}

// All or nothing: the list is returned only when no line is bad and the reader did not stop early;
// otherwise entries ends up empty.
bool read_test_list(const std::string& path, TEST_LIST& list, std::vector<std::string>& errors) {
    list.source = path;
    list.entries.clear();
    errors.clear();
    // The name "-" reads standard input, and that name still appears in every message.
    LINE_READER reader = path == "-" ? LINE_READER(stdin, path) : LINE_READER(path);
    if (!reader.is_open()) {
        errors.push_back(reader.problem());
        return false;
    }
    // Keyed by the five parsed fields rather than the raw line. Two lines that differ only in
    // their labels or notes but name the same five fields are therefore reported as duplicates.
    std::map<std::vector<std::string>, int> first_line; // five fields -> line number
    size_t bad_lines = 0;
    const auto bad_line = [&](const std::string& problem) {
        // Only the lines that are shown are kept, so a list of nothing but bad lines costs no memory.
        if (++bad_lines <= k_reported_bad_lines) {
            errors.push_back(problem);
        }
    };
    std::string_view text;
    while (reader.next_line(text)) {
        // The number comes from the reader, so skipped blank and comment lines still count.
        // Messages therefore point at the real line in the file.
        const int number = static_cast<int>(reader.line_number());
        std::string line(text);
        // Trailing CR, space and tab are removed before any check. A CRLF list thus parses like an
        // LF one, and the entry keeps the stripped text.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        // Leading blanks are allowed before a '#' comment, and an all-blank line is skipped like a
        // comment.
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        TEST_LIST_ENTRY entry{line, {}, number};
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (const std::string problem = check_test_command(line, entry.fields); !problem.empty()) {
            bad_line(where + problem);
            continue;
        }
        // emplace keeps the first line number for a key, so every later copy is reported against
        // the first occurrence, not the previous copy.
        auto [it, inserted] = first_line.emplace(entry.fields, number);
        if (!inserted) {
            bad_line(where + "the same test as line " + std::to_string(it->second) +
                     " (DUT, scheme, VCCPGM, memory and clock all equal)");
            continue;
        }
        list.entries.push_back(std::move(entry));
    }
    // Only reached when more than k_reported_bad_lines lines were bad. Example: 23 bad lines give
    // 20 messages, then "FILE: 3 more bad lines (23 in all)".
    if (bad_lines > k_reported_bad_lines) {
        const size_t more = bad_lines - k_reported_bad_lines;
        errors.push_back(path + ": " + std::to_string(more) + " more bad line" + (more == 1 ? "" : "s") +
                         " (" + std::to_string(bad_lines) + " in all)");
    }
    // Added last, after the bad-line messages, so the reason the reading stopped comes at the end.
    if (const std::string problem = reader.problem(); !problem.empty()) {
        errors.push_back(problem);
    }
    if (!errors.empty()) {
        list.entries.clear();
        return false;
    }
    return true;
}

// Whether each lookup succeeds is ignored. A field with no table row, or a missing field when
// fewer than five are given, stays PGMD_NONE and goes to the manager as it is.
std::string refusal_of(const std::vector<std::string>& fields) {
    PGMD_KH_GENERATOR tables;
    DWORD rows[5] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE};
    for (DWORD type = 0; type < 5 && type < fields.size(); ++type) {
        tables.get_database_index(type, fields[type], rows[type]);
    }
    bool unknown_row = false;
    return PGMD_KH_MANAGER::get_refusal_reason(rows[0], rows[1], rows[2], rows[3], rows[4], unknown_row);
}

void plan_tests(const std::vector<TEST_LIST_ENTRY>& entries, bool runnable_files, TEST_PLAN& plan,
                const std::vector<std::string>& absent) {
    // The plan is reset first, so an empty `entries` leaves an empty plan with no process lines.
    plan = TEST_PLAN{};
    if (entries.empty()) {
        return;
    }
    const DWORD count = static_cast<DWORD>(entries.size());
    // The planner takes a count and an array of lines, so the lines are copied into a plain array
    // owned here.
    std::unique_ptr<std::string[]> tests(new std::string[count]);
    // Maps the planner's reordered lines back to their list entries by their five fields. These
    // keys are unique because read_test_list rejects duplicates.
    std::map<std::vector<std::string>, const TEST_LIST_ENTRY*> by_fields;
    std::vector<std::string> runnable;
    for (DWORD i = 0; i < count; ++i) {
        const TEST_LIST_ENTRY& entry = entries[i];
        tests[i] = entry.line;
        by_fields[entry.fields] = &entry;
        const bool present =
            std::find(absent.begin(), absent.end(), entry.fields[PGMD_KH_DUT_INDEX]) == absent.end();
        // Without runnable_files every test counts toward the process lines. With it, a test
        // counts only when the bench would not refuse it and its DUT is not in `absent`.
        if (!runnable_files || (refusal_of(entry.fields).empty() && present)) {
            runnable.push_back(entry.line);
        }
    }
    PGMD_KH_GENERATOR planner;
    // determine_process is called only when at least one test remains, so plan.process stays empty
    // otherwise.
    if (!runnable.empty()) {
        plan.process = planner.determine_process(static_cast<DWORD>(runnable.size()), runnable.data());
    }
    // Every test is ordered, including the refused ones: the run reports those as skipped. The
    // array the planner returns is taken into a unique_ptr<std::string[]> and released with
    // delete[].
    std::unique_ptr<std::string[]> ordered(planner.optimize_test_case(count, tests.get()));
    for (DWORD i = 0; i < count; ++i) {
        PLAN_ENTRY entry = parse_plan_line(ordered[i]);
        const auto found = by_fields.find(entry.fields);
        // A planner line whose fields match no list entry gets an entry with line number 0. Its
        // fields are empty when check_test_command rejected the line before parsing it.
        plan.tests.push_back(found == by_fields.end() ? TEST_LIST_ENTRY{entry.command, entry.fields, 0}
                                                      : *found->second);
        entry.line = plan.tests.back().line_number;
        plan.ordered.push_back(std::move(entry));
    }
}

namespace {

// The tests of `entries` that -k EXPR takes; RUN_OK or the exit code after
// printing why none.
RUN_STATUS select_by_keyword(const std::string& path, const std::string& keyword,
                             std::vector<TEST_LIST_ENTRY>& entries) {
    KEYWORD_EXPRESSION expression;
    std::string error;
    if (!expression.parse(keyword, error)) {
        print_error("-k \"" + keyword + "\": " + error);
        return RUN_USAGE;
    }
    std::vector<TEST_LIST_ENTRY> chosen;
    for (TEST_LIST_ENTRY& entry : entries) {
        std::vector<std::string> names = entry.fields;
        // The label goes first, then the five field names, so -k can match either the label or any
        // field.
        names.insert(names.begin(), test_label(entry.line));
        if (expression.matches(names)) {
            chosen.push_back(std::move(entry));
        }
    }
    entries = std::move(chosen);
    if (entries.empty()) {
        print_error(path + ": no test matches -k \"" + keyword + "\"");
        return RUN_NOTHING;
    }
    return RUN_OK;
}

// The tests of `entries` that did not pass in the report of --last-failed: failed, erred
// or not run (in any round of a repeated run); RUN_OK or the exit code after
// printing why none.
RUN_STATUS select_last_failed(const std::string& path, const std::string& report,
                              std::vector<TEST_LIST_ENTRY>& entries) {
    JUNIT_SUITE suite;
    std::string error;
    if (!read_junit_report(report, suite, error)) {
        print_error("--last-failed: " + error);
        return RUN_USAGE;
    }
    std::set<TEST_KEY> failed;
    for (const TEST_OUTCOME& outcome : suite.outcomes) {
        // Outcomes without exactly five fields cannot be matched against list entries and are
        // ignored. A test that failed in any round of a repeated run is selected.
        if (outcome.fields.size() == 5 &&
            (is_failure(outcome.verdict) || outcome.verdict == TEST_VERDICT::NOT_RUN)) {
            failed.insert(TEST_KEY{test_label(outcome.command), outcome.fields});
        }
    }
    // Checked before matching, so a report without failures stops the command even when the list
    // has tests.
    if (failed.empty()) {
        print_error("--last-failed " + report +
                    ": no test failed, erred or was left not run there; nothing to run");
        return RUN_NOTHING;
    }
    std::vector<TEST_LIST_ENTRY> chosen;
    for (TEST_LIST_ENTRY& entry : entries) {
        if (failed.count(TEST_KEY{test_label(entry.line), entry.fields}) > 0) {
            chosen.push_back(std::move(entry));
        }
    }
    entries = std::move(chosen);
    if (entries.empty()) {
        print_error("--last-failed " + report + ": none of the " + std::to_string(failed.size()) + " test" +
                    (failed.size() == 1 ? "" : "s") + " that failed, erred or were not run there " +
                    (failed.size() == 1 ? "is" : "are") + " in " + path);
        return RUN_NOTHING;
    }
    return RUN_OK;
}

// The time of each test in the report of --durations (the mean over the rounds it ran
// in); false after printing why the report cannot be used.
bool read_durations(const std::string& report, std::map<TEST_KEY, double>& seconds) {
    JUNIT_SUITE suite;
    std::string error;
    if (!read_junit_report(report, suite, error)) {
        print_error("--durations: " + error);
        return false;
    }
    std::map<TEST_KEY, std::pair<double, size_t>> sums; // test -> (seconds, rounds)
    for (const TEST_OUTCOME& outcome : suite.outcomes) {
        // Rounds the test did not run in are excluded from the mean. Example: 10 s and 14 s over
        // two rounds give 12 s.
        if (outcome.fields.size() == 5 && outcome.verdict != TEST_VERDICT::NOT_RUN) {
            auto& sum = sums[TEST_KEY{test_label(outcome.command), outcome.fields}];
            sum.first += outcome.seconds;
            ++sum.second;
        }
    }
    for (const auto& [key, sum] : sums) {
        seconds[key] = sum.first / static_cast<double>(sum.second);
    }
    return true;
}

// Takes the K-th of N parts of `plan`; RUN_OK or the exit code after printing
// why none. `seconds`: test times of an earlier run (a test without one weighs the mean
// of the others, 1 when none is known).
RUN_STATUS take_shard(const SHARD& shard, const std::map<TEST_KEY, double>& seconds, bool runnable_files,
                      TEST_PLAN& plan) {
    double known = 0;
    size_t timed = 0;
    std::vector<SHARD_ITEM> items;
    for (const TEST_LIST_ENTRY& entry : plan.tests) {
        const auto time = seconds.find(TEST_KEY{test_label(entry.line), entry.fields});
        // A group is the DUT and memory joined by " @", so split_into_shards keeps tests sharing a
        // board setup in one part. A weight of -1 marks an unknown time, and known times below
        // zero are clamped to 0.
        items.push_back({entry.fields[PGMD_KH_DUT_INDEX] + " @" + entry.fields[PGMD_KH_FLASH_INDEX],
                         time == seconds.end() ? -1.0 : std::max(time->second, 0.0)});
        if (time != seconds.end()) {
            known += items.back().weight;
            ++timed;
        }
    }
    // The mean of the known times fills in for unknown ones. Example: three timed tests totalling
    // 30 s give 10 s to each untimed test. When no time is known, every test weighs 1, so parts
    // are balanced by count.
    const double usual = seconds.empty() ? 1.0 : timed == 0 ? 1.0 : known / static_cast<double>(timed);
    std::set<std::string> groups;
    for (SHARD_ITEM& item : items) {
        item.weight = item.weight < 0 ? usual : item.weight;
        groups.insert(item.group);
    }
    const std::vector<unsigned> parts = split_into_shards(items, shard.count);
    std::vector<TEST_LIST_ENTRY> mine;
    for (size_t i = 0; i < parts.size(); ++i) {
        // parts holds one part number per item, in plan.tests order, counting from 0, while
        // shard.index counts from 1.
        if (parts[i] == shard.index - 1) {
            mine.push_back(plan.tests[i]);
        }
    }
    if (mine.empty()) {
        print_error("--shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count) +
                    ": this part has no tests (the plan has " + std::to_string(groups.size()) + " group" +
                    (groups.size() == 1 ? "" : "s") + " of tests sharing a DUT and memory)");
        return RUN_NOTHING;
    }
    // The part is put back in list order before being planned again, so its plan does not depend
    // on the order of the whole plan.
    std::sort(mine.begin(), mine.end(), [](const TEST_LIST_ENTRY& a, const TEST_LIST_ENTRY& b) {
        return a.line_number < b.line_number;
    });
    // The part replaces the whole plan, so its process lines and notes cover only its own tests.
    plan_tests(mine, runnable_files, plan);
    return RUN_OK;
}

} // namespace

// Errors in the list, --shard and --durations are all reported before any selection is made, so a
// usage error wins over an empty selection.
RUN_STATUS read_and_plan(const std::string& path, const std::string& what, TEST_PLAN& plan,
                         bool runnable_files, const TEST_SELECTION& selection) {
    TEST_LIST list;
    std::vector<std::string> errors;
    if (!read_test_list(path, list, errors)) {
        for (const std::string& error : errors) {
            print_error(error);
        }
        return RUN_USAGE;
    }
    std::string error;
    SHARD shard;
    if (!selection.shard.empty() && !parse_shard(selection.shard, shard, error)) {
        print_error(error);
        return RUN_USAGE;
    }
    std::map<TEST_KEY, double> seconds;
    if (!selection.durations.empty()) {
        // A shard count of 0 is taken here, and again further down, to mean that no --shard was
        // given.
        if (shard.count == 0) {
            print_error("--durations balances the parts of --shard K/N; give both");
            return RUN_USAGE;
        }
        if (!read_durations(selection.durations, seconds)) {
            return RUN_USAGE;
        }
    }
    // An empty list is RUN_NOTHING, not a usage error, and it is checked only after the options
    // are known to be valid.
    if (list.entries.empty()) {
        print_error(path + ": no test commands to " + what);
        return RUN_NOTHING;
    }
    if (!selection.keyword.empty()) {
        if (const RUN_STATUS chosen = select_by_keyword(path, selection.keyword, list.entries);
            chosen != RUN_OK) {
            return chosen;
        }
    }
    // Applied after -k, so the two selections narrow the list together.
    if (!selection.last_failed.empty()) {
        if (const RUN_STATUS chosen = select_last_failed(path, selection.last_failed, list.entries);
            chosen != RUN_OK) {
            return chosen;
        }
    }
    plan_tests(list.entries, runnable_files, plan);
    if (shard.count > 0) {
        return take_shard(shard, seconds, runnable_files, plan);
    }
    return RUN_OK;
}

std::string marked_plan_line(const PLAN_ENTRY& entry) {
    const std::string refusal = refusal_of(entry.fields);
    // The suffix is added to the planner line; the planner line itself is left unchanged.
    return refusal.empty() ? entry.planner_line() : entry.planner_line() + " [Skipped: " + refusal + "]";
}

// Splits at the first " !". Example: "CMD t @a @b @c @d @e !same DUT" gives note "same DUT". A
// line without " !" keeps its whole text as the command and gets an empty note.
PLAN_ENTRY parse_plan_line(const std::string& planner_line) {
    PLAN_ENTRY entry;
    const size_t note = planner_line.find(" !");
    entry.command = planner_line.substr(0, note);
    entry.note = note == std::string::npos ? "" : planner_line.substr(note + 2);
    // The problem text is ignored. If the check stops before parsing, fields is left empty.
    check_test_command(entry.command, entry.fields);
    return entry;
}

PROCESS_FILE process_file(const std::string& process_line) {
    PGMD_KH_GENERATOR generator;
    PGMD_KH_PROCESS_TYPE type = PGMD_KH_PROCESS_NONE;
    bool minus = false;
    PROCESS_FILE file;
    // The parser reports the process type and fills the fields that the line carries, leaving the
    // rest empty.
    file.fields = generator.parse_test_process(type, minus, process_line);
    DWORD rows[5] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE};
    for (DWORD field = 0; field < 5 && field < file.fields.size(); ++field) {
        // Any named field without a row in its table means the line is not one of the planner's.
        // The file is then returned with an empty kind, which test_needs_process treats as no
        // file.
        if (!file.fields[field].empty() &&
            !generator.get_database_index(field, file.fields[field], rows[field])) {
            return file; // not a line of the planner: no file
        }
    }
    // Valid only for tables whose field was found above; fields left empty keep PGMD_NONE.
    const auto short_name = [&](DWORD table) { return PGMD_KH_DATABASE[table].list[rows[table]].short_name; };
    const std::string work = FIO_FILE_SYSTEM::get_current_directory();
    // Paths the generator builds are shown relative to the current directory.
    const auto in_work = [&](const std::string& path) {
        return std::filesystem::path(path).lexically_relative(work).string();
    };
    const std::string& dut = file.fields.empty() ? std::string() : file.fields[PGMD_KH_DUT_INDEX];
    switch (type) {
    case PGMD_KH_PROCESS_GEN_SOF:
        file.kind = PGMD_KH_PROCESS_SOF;
        file.path = "dut_" + dut + "/dut_" + dut + ".sof";
        break;
    case PGMD_KH_PROCESS_GEN_JIC:
        file.kind = PGMD_KH_PROCESS_JIC;
        // The JIC path is passed through hack_jic_file with "*", which marks the part the bench
        // decides when the file is made.
        file.path = in_work(generator.hack_jic_file(
            generator.get_sfl_jic(rows[PGMD_KH_DUT_INDEX], rows[PGMD_KH_SCHEME_INDEX],
                                  rows[PGMD_KH_FREQ_INDEX], rows[PGMD_KH_VCCPGM_INDEX]),
            "*"));
        break;
    case PGMD_KH_PROCESS_GEN_PFL_IP: {
        file.kind = PGMD_KH_PROCESS_PFL_IP;
        const DWORD card = generator.get_flash_card_from_flash(file.fields[PGMD_KH_FLASH_INDEX]);
        // The two "_at*_" parts are slots the bench fills when the design is made, so the path is
        // a pattern, not a literal file.
        const std::string project = "pfl_" + PGMD_KH_FLASH_CARD_LIST[card].short_name + "_at*_" +
                                    short_name(PGMD_KH_FLASH_INDEX) + "_" + dut + "_at*_" +
                                    short_name(PGMD_KH_SCHEME_INDEX);
        file.path = project + "/" + project + ".sof";
        break;
    }
    case PGMD_KH_PROCESS_GEN_PFL_POF:
        file.kind = PGMD_KH_PROCESS_PFL_POF;
        file.path = in_work(generator.get_pfl_pof_path(rows[PGMD_KH_DUT_INDEX]));
        break;
    default:
        break;
    }
    const std::string generate = "Generate ";
    // Only a leading "Generate " is removed, so kind becomes for example "SOF" rather than
    // "Generate SOF".
    if (file.kind.rfind(generate, 0) == 0) {
        file.kind.erase(0, generate.size());
    }
    return file;
}

bool test_needs_process(const std::vector<std::string>& fields, const std::string& process_line) {
    const PROCESS_FILE file = process_file(process_line);
    // Lines that make no file, and field lists shorter than five, never match.
    if (fields.size() < 5 || file.kind.empty()) {
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        // Only fields the process line carries must agree; an empty field matches any value of the
        // test.
        if (!file.fields[i].empty() && file.fields[i] != fields[i]) {
            return false;
        }
    }
    return true;
}

std::string plan_text(const TEST_PLAN& plan) {
    std::string out;
    for (const PLAN_ENTRY& entry : plan.ordered) {
        out += marked_plan_line(entry) + "\n";
    }
    // The blank line is written even when there are no process lines, so readers can split the
    // tests from the files at the first empty line.
    out += "\n";
    for (const std::string& line : plan.process) {
        out += line + "\n";
    }
    return out;
}
