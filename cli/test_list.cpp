// Test list reader and checker (see header). A line must start with "CMD",
// hold exactly five ' @' fields, each the exact long name of its bench table
// row, and no two lines may name the same five fields.
#include "test_list.h"

#include "command.h"

#include "pgmd_kh_generator.h"
#include "pgmd_kh_manager.h"

#include <fstream>
#include <iostream>
#include <map>
#include <memory>

namespace {

// Message names indexed by field number. The same index is also used as the PGMD_KH_DATABASE table
// number in field_problem and check_test_command, so the order must stay DUT, scheme, VCCPGM,
// memory, clock.
const char* k_field_names[5] = {"DUT", "scheme", "VCCPGM", "memory", "clock"};

// Builds the quoted, comma-separated list of a table's names for error messages. Rows with an
// empty name are skipped except in the flash table, where an empty name is listed as "": rows "A"
// and "" give "\"A\"" in other tables and "\"A\", \"\"" in the flash table.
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

// Exact, case-sensitive comparison with every row; a test line must spell each field exactly as
// its table's long name.
bool is_long_name(DWORD table, const std::string& value) {
    for (DWORD row = 0; row < PGMD_KH_DATABASE[table].count; ++row) {
        if (PGMD_KH_DATABASE[table].list[row].name == value) {
            return true;
        }
    }
    return false;
}

// When the generator's lookup still finds a row for the value (another spelling it accepts), the
// message points to that row's long name. When it finds none, or the value is empty, the message
// lists every valid name of the table.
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

// `fields` is cleared first. It stays empty when the line fails a format check, and holds the
// parsed fields when only a name is rejected.
std::string check_test_command(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    if (line.compare(0, 3, "CMD") != 0) {
        return "not a test command (a test command starts with \"CMD\")";
    }
    // The planner ends the last field at the first '#', or failing that the first '!'.
    size_t end_of_fields = line.find('#');
    if (end_of_fields == std::string::npos) {
        end_of_fields = line.find('!');
    }
    size_t markers = 0;
    size_t all_markers = 0;
    for (size_t i = line.find('@'); i != std::string::npos; i = line.find('@', i + 1)) {
        ++all_markers;
        markers += i < end_of_fields ? 1 : 0;
    }
    // At least five '@' but fewer than five before the end means a '#' or '!' cut the command
    // short, so end_of_fields is a real index here. For "CMD x @a @b # @c @d @e", markers is 2 and
    // all_markers is 5, so '#' is named.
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
    // Fields are split by the generator class that also plans the list, so the names checked are
    // the ones the planner will see.
    PGMD_KH_GENERATOR generator;
    fields = generator.parse_test_cmd(line);
    for (DWORD field = 0; field < 5; ++field) {
        if (!is_long_name(field, fields[field])) {
            return field_problem(generator, field, fields[field]);
        }
    }
    return "";
}

// A path of "-" reads standard input. Reading stops at the first bad or duplicate line; entries
// already accepted stay in `list`.
bool read_test_list(const std::string& path, TEST_LIST& list, std::string& error) {
    list.source = path;
    list.entries.clear();
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) {
            error = path + ": cannot open the file";
            return false;
        }
        in = &file;
    }
    // Duplicates are keyed on the five fields, not the whole line, so two lines that differ only
    // in other text still count as the same test.
    std::map<std::vector<std::string>, int> first_line; // five fields -> line number
    std::string line;
    int number = 0;
    while (std::getline(*in, line)) {
        ++number;
        // Removes trailing blanks and the '\r' of CRLF files, so the stored line and its last
        // field do not carry them.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        // Leading blanks only decide whether a line is blank or a comment; they are kept in the
        // stored line.
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        TEST_LIST_ENTRY entry{line, {}, number};
        const std::string problem = check_test_command(line, entry.fields);
        if (!problem.empty()) {
            error = path + ":" + std::to_string(number) + ": " + problem;
            return false;
        }
        // The map keeps the first line number for each key, so the message can name the earlier
        // line.
        auto [it, inserted] = first_line.emplace(entry.fields, number);
        if (!inserted) {
            error = path + ":" + std::to_string(number) + ": the same test as line " +
                    std::to_string(it->second) + " (DUT, scheme, VCCPGM, memory and clock all equal)";
            return false;
        }
        list.entries.push_back(std::move(entry));
    }
    // Only bad() is an error; getline ending the loop at end of file is normal.
    if (in->bad()) {
        error = path + ": read error";
        return false;
    }
    return true;
}

// Names that match no row leave that row at PGMD_NONE, because the lookup's result is ignored. A
// list shorter than five fields also leaves the remaining rows at PGMD_NONE. The unknown_row flag
// set by the manager is discarded.
std::string refusal_of(const std::vector<std::string>& fields) {
    PGMD_KH_GENERATOR tables;
    DWORD rows[5] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE};
    for (DWORD type = 0; type < 5 && type < fields.size(); ++type) {
        tables.get_database_index(type, fields[type], rows[type]);
    }
    bool unknown_row = false;
    return PGMD_KH_MANAGER::get_refusal_reason(rows[0], rows[1], rows[2], rows[3], rows[4], unknown_row);
}

// `plan` is not cleared. `process` keeps its old contents when no test is runnable, and `lines` is
// merged into what is already there.
int read_and_plan(const std::string& path, const std::string& what, TEST_PLAN& plan, bool runnable_files) {
    TEST_LIST list;
    std::string error;
    if (!read_test_list(path, list, error)) {
        cli_error(error);
        return KHBENCH_EXIT_USAGE;
    }
    if (list.entries.empty()) {
        cli_error(path + ": no test commands to " + what);
        return KHBENCH_EXIT_NOTHING;
    }
    const DWORD count = static_cast<DWORD>(list.entries.size());
    // The generator takes a count and a raw string array, so the lines are copied out of the
    // entries.
    std::unique_ptr<std::string[]> tests(new std::string[count]);
    for (DWORD i = 0; i < count; ++i) {
        tests[i] = list.entries[i].line;
    }
    PGMD_KH_GENERATOR planner;
    std::vector<std::string> runnable;
    for (const TEST_LIST_ENTRY& entry : list.entries) {
        // Without runnable_files every test contributes process lines. With it, only tests whose
        // refusal reason is empty do.
        if (!runnable_files || refusal_of(entry.fields).empty()) {
            runnable.push_back(entry.line);
        }
    }
    if (!runnable.empty()) {
        plan.process = planner.determine_process(static_cast<DWORD>(runnable.size()), runnable.data());
    }
    for (const TEST_LIST_ENTRY& entry : list.entries) {
        plan.lines[entry.fields] = entry.line_number;
    }
    // The returned array is owned by a unique_ptr<std::string[]>, which frees it with delete[].
    // The next line copies `count` lines from it.
    std::unique_ptr<std::string[]> ordered(planner.optimize_test_case(count, tests.get()));
    plan.ordered.assign(ordered.get(), ordered.get() + count);
    return KHBENCH_EXIT_OK;
}

// A process line is read as text before the first " @" (from just after the first '+' or '-') as
// its kind, then the " @"-separated values. It matches when the kind is in k_kinds, the value
// count equals that kind's field count, and each value equals the test field at the listed index.
// For example, a kind listing three fields matches only a line with three values.
bool test_needs_process(const std::vector<std::string>& fields, const std::string& process_line) {
    // The fields each kind of process line names after its kind, as test field numbers.
    struct KIND {
        const std::string& name;
        std::vector<size_t> fields;
    };
    static const KIND k_kinds[] = {
        {PGMD_KH_PROCESS_SOF, {PGMD_KH_DUT_INDEX}},
        {PGMD_KH_PROCESS_JIC,
         {PGMD_KH_DUT_INDEX, PGMD_KH_SCHEME_INDEX, PGMD_KH_VCCPGM_INDEX, PGMD_KH_FREQ_INDEX}},
        {PGMD_KH_PROCESS_PFL_IP, {PGMD_KH_DUT_INDEX, PGMD_KH_SCHEME_INDEX, PGMD_KH_FLASH_INDEX}},
        {PGMD_KH_PROCESS_PFL_POF, {PGMD_KH_DUT_INDEX}},
    };
    const size_t first = process_line.find(" @");
    // first < 2 rejects lines with no room for a kind before the first " @". Tests with fewer than
    // five fields never match.
    if (fields.size() < 5 || first == std::string::npos || first < 2) {
        return false;
    }
    const std::string kind = process_line.substr(process_line.find_first_of("+-") + 1,
                                                 first - process_line.find_first_of("+-") - 1);
    std::vector<std::string> values;
    // Each value runs from just after its " @" to the next " @" or the end of the line: " @A @B"
    // gives "A" and "B".
    for (size_t at = first; at != std::string::npos;) {
        const size_t next = process_line.find(" @", at + 2);
        values.push_back(
            process_line.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
        at = next;
    }
    for (const KIND& entry : k_kinds) {
        if (entry.name != kind || entry.fields.size() != values.size()) {
            continue;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            if (fields[entry.fields[i]] != values[i]) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// The blank separator line is written even when there are no process lines.
std::string plan_text(const TEST_PLAN& plan) {
    std::string out;
    for (const std::string& line : plan.ordered) {
        out += line + "\n";
    }
    out += "\n";
    for (const std::string& line : plan.process) {
        out += line + "\n";
    }
    return out;
}
