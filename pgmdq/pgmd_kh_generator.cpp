// PGMD_KH_GENERATOR, test command language and planner.
//
// Lines are "CMD <free text> @DUT @SCHEME @VCCPGM @MEMORY @CLOCK [ !reason]" and
// "PROCESS +|-<process name> @field ...". Fields are cut between successive '@'
// markers, dropping the one character written before each marker, so values may
// hold blanks. The planner sorts tests by five stable passes (VCCPGM, clock,
// scheme, memory, DUT; the last pass is the primary key), each pass walking the
// rows of the field's table, so the order follows the tables' row order and the
// cost grows linearly with the number of tests. Reasons name the most
// significant field that changed from the previous test.
#include "pgmd_kh_generator.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

namespace {

// True when `line` begins with `word`. A line shorter than the word compares unequal instead of
// throwing, because compare clips the length to what the line holds.
bool starts_with(const std::string& line, const std::string& word) {
    return line.compare(0, word.size(), word) == 0;
}

// Text between position `from` (inclusive) and `to` (exclusive); empty when the
// range is empty or reversed.
std::string cut(const std::string& line, size_t from, size_t to) {
    return to > from ? line.substr(from, to - from) : std::string();
}

// Checked access to a parsed field. Process lines parse to an empty vector under parse_test_cmd,
// so asking them for any field raises an internal error here instead of reading past the end.
const std::string& field_at(const std::vector<std::string>& fields, size_t position) {
    if (position >= fields.size()) {
        PGMD_INTERNAL_ERROR("invalid vector<T> subscript");
    }
    return fields[position];
}

} // namespace

// ---------------------------------------------------------------------------
// Test command language
// ---------------------------------------------------------------------------

PGMD_KH_TEST PGMD_KH_GENERATOR::check_test_header(std::string line) {
    PGMD_KH_TEST type = PGMD_KH_INVALID_TEST;
    if (starts_with(line, PGMD_KH_CMD_HEADER)) {
        type = PGMD_KH_CMD_TEST;
    } else if (starts_with(line, PGMD_KH_PROCESS_HEADER)) {
        type = PGMD_KH_PROCESS_TEST;
    }
    // Any line that starts with neither header fails here. Callers never see PGMD_KH_INVALID_TEST
    // unless assertions are inactive.
    PGMD_ASSERT(type != PGMD_KH_INVALID_TEST);
    return type;
}

// Each field runs from just after one '@' to two characters before the next, so the blank written
// before each marker is dropped. Example: in "CMD x @A @B" the first '@' is at 6, the next at 9,
// so the fields are cut(7,8)="A" and cut(10,11)="B". Adjacent markers "@@" give an empty field,
// because cut returns "" for the reversed range.
void PGMD_KH_GENERATOR::cut_fields(const std::string& line, size_t first_at, size_t field_count,
                                   size_t last_end, std::vector<std::string>& fields) {
    size_t start_index = first_at;
    for (size_t i = 0; i + 1 < field_count; ++i) {
        const size_t end_index = line.find('@', start_index + 1);
        // Fails when the line has fewer markers than `field_count`. Only the last field may lack a
        // following '@'.
        PGMD_ASSERT(start_index != STL_STRING::npos && end_index != STL_STRING::npos);
        fields.push_back(cut(line, start_index + 1, end_index - 1));
        start_index = end_index;
    }
    fields.push_back(cut(line, start_index + 1, last_end));
}

std::vector<std::string> PGMD_KH_GENERATOR::parse_test_cmd(std::string line) {
    std::vector<std::string> fields;
    // Process lines have no command fields. The empty result makes any later field_at on it an
    // internal error.
    if (check_test_header(line) == PGMD_KH_PROCESS_TEST) {
        return fields;
    }
    // The last field ends at a '#' if the line has one, otherwise at a '!'. The character before
    // that mark (the blank) is also excluded.
    size_t last_index = line.find('#');
    if (last_index == STL_STRING::npos) {
        last_index = line.find('!');
    }
    size_t last_end = line.size();
    if (last_index != STL_STRING::npos) {
        // Guards `last_index - 1` against wrapping when the mark is the first character.
        PGMD_ASSERT(last_index > 0);
        last_end = last_index - 1;
    }
    const size_t start_index = line.find('@');
    const size_t end_index =
        start_index == STL_STRING::npos ? STL_STRING::npos : line.find('@', start_index + 1);
    // A command needs at least two '@' markers before the five-field cut begins. Missing later
    // markers are caught inside cut_fields.
    PGMD_ASSERT(start_index != STL_STRING::npos && end_index != STL_STRING::npos);
    // Fields come out in written order (DUT, scheme, VCCPGM, memory, clock). The planner indexes
    // them with the PGMD_KH_*_INDEX constants.
    cut_fields(line, start_index, 5, last_end, fields);
    return fields;
}

std::vector<std::string> PGMD_KH_GENERATOR::parse_test_process(PGMD_KH_PROCESS_TYPE& type, bool& minus,
                                                               std::string line) {
    // Outputs are reset first, so a non-process line leaves type NONE and minus false with an
    // empty result.
    type = PGMD_KH_PROCESS_NONE;
    minus = false;
    std::vector<std::string> stringlist;
    if (check_test_header(line) != PGMD_KH_PROCESS_TEST) {
        return stringlist;
    }
    // A '+' anywhere on the line is taken before any '-'. Only when no '+' exists is '-' searched
    // and the sign recorded as minus.
    size_t start_index = line.find('+');
    if (start_index == STL_STRING::npos) {
        start_index = line.find('-');
        minus = true;
    }
    // Fails when neither sign is present (npos) or the sign is the line's first character.
    PGMD_ASSERT(start_index > 0 && start_index != STL_STRING::npos);
    const size_t end_index = line.find('@', start_index + 1);
    PGMD_ASSERT(start_index != STL_STRING::npos && end_index != STL_STRING::npos);
    // The process name lies between the sign and the blank before the first '@'. It must match one
    // of the four process constants exactly.
    const std::string process = cut(line, start_index + 1, end_index - 1);

    PGMD_KH_PROCESS_TYPE found = PGMD_KH_PROCESS_NONE;
    if (process == PGMD_KH_PROCESS_SOF) {
        found = PGMD_KH_PROCESS_GEN_SOF;
    } else if (process == PGMD_KH_PROCESS_PFL_IP) {
        found = PGMD_KH_PROCESS_GEN_PFL_IP;
    } else if (process == PGMD_KH_PROCESS_JIC) {
        found = PGMD_KH_PROCESS_GEN_JIC;
    } else if (process == PGMD_KH_PROCESS_PFL_POF) {
        found = PGMD_KH_PROCESS_GEN_PFL_POF;
    } else {
        PGMD_INTERNAL_ERROR("Invalid process string");
    }

    // Every result has five slots in command-field order, with blanks for fields the process does
    // not carry. Example: a JIC line with fields D, S, V, C gives {D, S, V, "", C}. The last cut
    // runs to the end of the line, so trailing text stays in the last field. For SOF and PFL POF
    // lines, everything after the first '@' becomes the DUT.
    std::vector<std::string> cuts;
    switch (found) {
    case PGMD_KH_PROCESS_GEN_PFL_IP: // DUT, scheme, memory
        cut_fields(line, end_index, 3, line.size(), cuts);
        stringlist = {cuts[0], cuts[1], "", cuts[2], ""};
        break;
    case PGMD_KH_PROCESS_GEN_JIC: // DUT, scheme, VCCPGM, clock
        cut_fields(line, end_index, 4, line.size(), cuts);
        stringlist = {cuts[0], cuts[1], cuts[2], "", cuts[3]};
        break;
    default: // SOF and PFL POF: DUT only
        cut_fields(line, end_index, 1, line.size(), cuts);
        stringlist = {cuts[0], "", "", "", ""};
        break;
    }
    PGMD_ASSERT(stringlist.size() == 5);
    type = found;
    return stringlist;
}

// Drops the '!' and the character before it, plus everything after. Example: "... @C !why" becomes
// "... @C". A '#' is left in place, unlike in parse_test_cmd.
void PGMD_KH_GENERATOR::remove_comment(std::string* line) {
    const size_t index = line->find('!');
    if (index == STL_STRING::npos) {
        return;
    }
    PGMD_ASSERT(index > 0);
    line->erase(index - 1);
}

// A purely numeric value is taken as a row number, valid only below the row count. Otherwise the
// first row whose long or short name matches, ignoring case, is chosen and left in `index`. When
// nothing matches, `index` ends equal to the row count.
bool PGMD_KH_GENERATOR::get_database_index(DWORD table_index, std::string value, DWORD& index) {
    PGMD_ASSERT(table_index < PGMD_KH_DATABASE_COUNT);
    const PGMD_KH_DATABASE_ENTRY& table = PGMD_KH_DATABASE[table_index];
    if (check_all_digit(value, index)) {
        return index < table.count;
    }
    const std::string upper = stl_toupper(value);
    for (index = 0; index < table.count; ++index) {
        if (upper == stl_toupper(table.list[index].name) ||
            upper == stl_toupper(table.list[index].short_name)) {
            return true;
        }
    }
    return false;
}

DWORD PGMD_KH_GENERATOR::get_dut_index(std::string dut, bool one_based) {
    DWORD index = 0;
    const bool status = get_database_index(PGMD_KH_DUT_INDEX, dut, index);
    PGMD_ASSERT(status);
    // With `one_based`, row 2 is reported as 3.
    return one_based ? index + 1 : index;
}

// Unlike get_database_index, this matches the long name only, exactly and case-sensitively, and
// returns "" when no row has it.
std::string PGMD_KH_GENERATOR::long_to_short_name(DWORD table_index, std::string long_name) {
    PGMD_ASSERT(table_index < PGMD_KH_DATABASE_COUNT);
    const DWORD type_count = PGMD_KH_DATABASE[table_index].count;
    PGMD_ASSERT(type_count > 0);
    for (DWORD i = 0; i < type_count; ++i) {
        if (PGMD_KH_DATABASE[table_index].list[i].name == long_name) {
            return PGMD_KH_DATABASE[table_index].list[i].short_name;
        }
    }
    return "";
}

// A number too large for 32 bits reads as 0xFFFFFFFF, so it can never pass
// for a small row index by wrapping around.
bool PGMD_KH_GENERATOR::check_all_digit(std::string text, DWORD& value) {
    value = 0;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            // Any non-digit rejects the whole text and resets the value to 0.
            value = 0;
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
        // Clamping to 2^32 keeps the running number from overflowing 64 bits over further digits.
        // The largest next step is 0x100000000*10+9. Example: "4294967296" yields 0xFFFFFFFF.
        if (number > 0xFFFFFFFFull) {
            number = 0x100000000ull;
        }
    }
    value = number > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(number);
    return true;
}

// Same clamping as check_all_digit, in base 16, accepting both letter cases. There is no "0x"
// prefix: the 'x' fails the check. Example: "1F" gives 31.
bool PGMD_KH_GENERATOR::check_all_hex(std::string text, DWORD& value) {
    value = 0;
    uint64_t number = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            value = 0;
            return false;
        }
        number = number * 16 + static_cast<uint64_t>(digit);
        if (number > 0xFFFFFFFFull) {
            number = 0x100000000ull;
        }
    }
    value = number > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<DWORD>(number);
    return true;
}

// Counts the trailing zero bits and then requires that nothing is left above the set bit. Example:
// 0x8 gives 3. 0x6 shifts to 0x3 at index 1, and one more shift leaves 1, so the second assertion
// fails.
DWORD PGMD_KH_GENERATOR::convert_one_hot_enum_to_index(DWORD one_hot_enum) {
    PGMD_ASSERT(one_hot_enum != 0);
    DWORD index = 0;
    while ((one_hot_enum & 1) == 0) {
        one_hot_enum >>= 1;
        ++index;
    }
    one_hot_enum >>= 1;
    PGMD_ASSERT(one_hot_enum == 0);
    return index;
}

// Exact, case-sensitive comparison with the names of the rows that the two one-hot flags map to.
// Returns the matching flag, or 0 for any other scheme.
DWORD PGMD_KH_GENERATOR::active_scheme_type(std::string scheme) {
    if (scheme == PGMD_KH_SCHEME_LIST[convert_one_hot_enum_to_index(PGMD_KH_SCHEME_ASX1)].name) {
        return PGMD_KH_SCHEME_ASX1;
    }
    if (scheme == PGMD_KH_SCHEME_LIST[convert_one_hot_enum_to_index(PGMD_KH_SCHEME_ASX4)].name) {
        return PGMD_KH_SCHEME_ASX4;
    }
    return 0;
}

DWORD PGMD_KH_GENERATOR::get_addr(DWORD div, std::string addr) {
    PGMD_ASSERT(div != 0);
    DWORD addr_int = 0;
    PGMD_ASSERT(check_all_hex(addr, addr_int));
    // Example: "50000" is 0x50000; divided by 5 that is 0x10000, doubled 0x20000, masked to a 64
    // KiB boundary 0x20000, and plus 0x20000 gives 0x40000.
    return (((addr_int / 5) * 2) & 0xFFFF0000u) + 0x20000u;
}

std::string PGMD_KH_GENERATOR::get_addr(std::string addr, DWORD div) {
    // Eight upper-case hex digits, e.g. "00040000" for the example above.
    return stl_raw_sprintf("%08X", get_addr(div, addr));
}

// ---------------------------------------------------------------------------
// Text files
// ---------------------------------------------------------------------------

namespace {
// Reads the file line by line, stopping after `limit` lines; lines are read
// whole, whatever their length. Returns false when the file cannot be opened.
template <class VISIT> bool read_lines(const FIO_PATH& file, DWORD limit, VISIT visit) {
    // The deleter closes the stream on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(FIO_FILE_SYSTEM::fopen(file, "r"), &std::fclose);
    if (!stream) {
        return false;
    }
    std::string line;
    for (DWORD n = 0; n < limit; ++n) {
        line.clear();
        int c = 0;
        // A last line without '\n' is still visited. A file ending in '\n' yields a final empty
        // line, and an empty file yields one empty line.
        while ((c = std::fgetc(stream.get())) != EOF && c != '\n') {
            line += static_cast<char>(c);
        }
        visit(line);
        if (c == EOF) {
            break;
        }
    }
    return true;
}
} // namespace

DWORD PGMD_KH_GENERATOR::get_file_line(FIO_PATH file) {
    DWORD count = 0;
    // The largest DWORD as the limit means the whole file is counted.
    read_lines(file, 0xFFFFFFFF, [&](const std::string&) { ++count; });
    return count;
}

std::string* PGMD_KH_GENERATOR::get_file_data(FIO_PATH file, DWORD count) {
    // Slots beyond the file's line count stay empty, and so does the whole array when the file
    // cannot be opened. The unique_ptr frees the array if reading throws.
    std::unique_ptr<std::string[]> data(new std::string[count]);
    DWORD n = 0;
    // Moving the line out is harmless because read_lines clears it before reading the next one.
    read_lines(file, count, [&](std::string& line) { data[n++] = std::move(line); });
    return data.release();
}

// The lines go to a temporary name next to the file, which is renamed once they are all
// written: an interrupted run never leaves a partial file under the file's name.
bool PGMD_KH_GENERATOR::write_file(FIO_PATH file, std::string* data, DWORD count) {
    const std::string partial = fio_partial_path(file.str());
    // A disk that does not take the file (full, read-only) is named with the system's reason.
    const auto failed = [&](int error) {
        FIO_FILE_SYSTEM::remove(partial);
        pgmd_post(PGMD_COMMON_FILE_NOT_WRITTEN(file.str(), std::strerror(error)), nullptr);
        return false;
    };
    std::unique_ptr<FILE, int (*)(FILE*)> stream(FIO_FILE_SYSTEM::fopen(partial, "w"), &std::fclose);
    if (!stream) {
        // errno is read as the argument, before the removal inside `failed` can change it.
        return failed(errno);
    }
    bool written = true;
    // Writing stops at the first failed fputs or fputc.
    for (DWORD i = 0; i < count && written; ++i) {
        written = std::fputs(data[i].c_str(), stream.get()) >= 0 && std::fputc('\n', stream.get()) != EOF;
    }
    // Buffered data may fail only when flushed at close, so the fclose result counts. release()
    // keeps the unique_ptr from closing the stream a second time.
    written = std::fclose(stream.release()) == 0 && written;
    if (!written) {
        return failed(errno);
    }
    // The rename happens only after a complete, closed write. On failure the partial file is
    // removed.
    if (!FIO_FILE_SYSTEM::rename(partial, file)) {
        return failed(errno);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Planner
// ---------------------------------------------------------------------------

std::string* PGMD_KH_GENERATOR::optimize_test_case(DWORD count, std::string* tests) {
    PGMD_ASSERT(count > 0);
    PGMD_ASSERT(tests != NULL);
    std::unique_ptr<std::vector<std::string>[]> parsed(new std::vector<std::string>[count]);
    for (DWORD i = 0; i < count; ++i) {
        // Parsing happens before comment removal, but parse_test_cmd already stops its last field
        // at the '!'. Removing the old reason keeps the rebuilt line from carrying two.
        parsed[i] = parse_test_cmd(tests[i]);
        remove_comment(&tests[i]);
    }
    // Passes run from least to most significant key. Because each pass is stable, the final order
    // is DUT, then memory, scheme, clock and VCCPGM. Example, with rows D1 before D2 and M1 before
    // M2: (D2,M1),(D1,M2),(D1,M1) becomes (D2,M1),(D1,M1),(D1,M2) after the memory pass, and
    // (D1,M1),(D1,M2),(D2,M1) after the DUT pass.
    const DWORD passes[] = {PGMD_KH_VCCPGM_INDEX, PGMD_KH_FREQ_INDEX, PGMD_KH_SCHEME_INDEX,
                            PGMD_KH_FLASH_INDEX, PGMD_KH_DUT_INDEX};
    for (DWORD field : passes) {
        reorganize_type(parsed.get(), tests, count, field);
    }
    // The parsed fields were reordered in step with the tests, so reason i describes the step into
    // test i.
    std::unique_ptr<std::string[]> comments(generate_comment(parsed.get(), count));
    PGMD_ASSERT(comments != NULL);
    std::unique_ptr<std::string[]> result(new std::string[count]);
    for (DWORD i = 0; i < count; ++i) {
        result[i].reserve(tests[i].size() + 2 + comments[i].size());
        result[i] = tests[i];
        result[i] += " !";
        result[i] += comments[i];
    }
    return result.release();
}

// Stable bucket pass: each test goes to the bucket of the first row whose long
// name equals its field; buckets are emptied in row order.
void PGMD_KH_GENERATOR::reorganize_type(std::vector<std::string>* parsed, std::string* tests, DWORD count,
                                        DWORD field) {
    // `field` serves both as the database table number and as the position in each parsed vector,
    // so the two numberings must agree.
    const PGMD_KH_DATABASE_ENTRY& table = PGMD_KH_DATABASE[field];
    std::vector<std::vector<DWORD>> buckets(table.count);
    DWORD added = 0;
    for (DWORD i = 0; i < count; ++i) {
        const std::string& value = field_at(parsed[i], field);
        for (DWORD row = 0; row < table.count; ++row) {
            // Matching is exact on the long name. A value written as a short name or a row number
            // lands in no bucket, and the count assertion below fails.
            if (value == table.list[row].name) {
                buckets[row].push_back(i);
                ++added;
                break;
            }
        }
    }
    PGMD_ASSERT(added == count);
    std::vector<std::vector<std::string>> new_parsed;
    std::vector<std::string> new_tests;
    new_parsed.reserve(count);
    new_tests.reserve(count);
    // Each test index sits in exactly one bucket, so every source entry is moved from once.
    for (const std::vector<DWORD>& bucket : buckets) {
        for (DWORD i : bucket) {
            new_parsed.push_back(std::move(parsed[i]));
            new_tests.push_back(std::move(tests[i]));
        }
    }
    std::move(new_parsed.begin(), new_parsed.end(), parsed);
    std::move(new_tests.begin(), new_tests.end(), tests);
}

std::string* PGMD_KH_GENERATOR::generate_comment(std::vector<std::string>* parsed, DWORD count) {
    std::unique_ptr<std::string[]> comments(new std::string[count]);
    // optimize_test_case asserts a non-empty list, so a count below 2 here means exactly one test.
    if (count < 2) {
        comments[0] = "Only one test case";
        return comments.release();
    }
    comments[0] = "Start new";
    for (DWORD i = 0; i + 1 < count; ++i) {
        const std::vector<std::string>& previous = parsed[i];
        const std::vector<std::string>& current = parsed[i + 1];
        auto same = [&](DWORD field) { return field_at(previous, field) == field_at(current, field); };
        const bool dut = same(PGMD_KH_DUT_INDEX);
        const bool memory = same(PGMD_KH_FLASH_INDEX);
        const bool scheme = same(PGMD_KH_SCHEME_INDEX);
        const bool clock = same(PGMD_KH_FREQ_INDEX);
        const bool vccpgm = same(PGMD_KH_VCCPGM_INDEX);
        std::string& reason = comments[i + 1];
        // After sorting on all five fields, equal tests are adjacent, so any duplicate pair in the
        // list stops here.
        if (dut && memory && scheme && clock && vccpgm) {
            PGMD_INTERNAL_ERROR("Duplicated test case");
        } else if (dut && memory && scheme && clock) {
            reason = "Only change vccpgm or might need to program flash (Active)";
        } else if (dut && memory && scheme) {
            reason = "Reconfigure clock IC (Passive) or recompile SOF (Active)";
        } else if (dut && memory) {
            reason = "Update PFL Configure IP (Passive) or regenerate JIC (Active)";
        } else if (dut) {
            reason = "Reprogram memory";
        } else {
            reason = "Switch DUT (Start new)";
        }
    }
    return comments.release();
}

std::vector<std::string> PGMD_KH_GENERATOR::determine_process(DWORD count, std::string* tests) {
    PGMD_ASSERT(count > 0);
    // Ordered lists as first seen, with sets beside them so that the
    // "already there" tests stay cheap on long lists.
    std::vector<std::string> duts;
    std::vector<std::string> jics, active_schemes, freqs, vccpgms;
    std::vector<std::string> pfl_duts, passive_schemes, flashes;
    std::vector<std::string> pofs;
    std::set<std::string> seen_duts, seen_pofs;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seen_jics;
    std::set<std::tuple<std::string, std::string, std::string>> seen_pfls;

    for (DWORD i = 0; i < count; ++i) {
        // A process line here parses to an empty vector, and the field_at calls below raise an
        // internal error.
        const std::vector<std::string> fields = parse_test_cmd(tests[i]);
        const std::string& dut = field_at(fields, PGMD_KH_DUT_INDEX);
        const std::string& scheme = field_at(fields, PGMD_KH_SCHEME_INDEX);
        const std::string& vccpgm = field_at(fields, PGMD_KH_VCCPGM_INDEX);
        const std::string& memory = field_at(fields, PGMD_KH_FLASH_INDEX);
        const std::string& clock = field_at(fields, PGMD_KH_FREQ_INDEX);
        // insert(...).second is true only the first time a value appears, so each list keeps
        // first-seen order without duplicates.
        if (seen_duts.insert(dut).second) {
            duts.push_back(dut);
        }
        // A scheme beginning with "Active" needs one JIC per distinct (DUT, scheme, clock,
        // VCCPGM). Any other scheme needs one PFL IP per (DUT, scheme, memory) and one PFL POF per
        // DUT.
        if (scheme.find("Active") == 0) {
            if (seen_jics.emplace(dut, scheme, clock, vccpgm).second) {
                jics.push_back(dut);
                active_schemes.push_back(scheme);
                freqs.push_back(clock);
                vccpgms.push_back(vccpgm);
            }
        } else {
            if (seen_pfls.emplace(dut, scheme, memory).second) {
                pfl_duts.push_back(dut);
                passive_schemes.push_back(scheme);
                flashes.push_back(memory);
            }
            if (seen_pofs.insert(dut).second) {
                pofs.push_back(dut);
            }
        }
    }

    PGMD_ASSERT(duts.size() > 0);
    PGMD_ASSERT(jics.size() > 0 || pfl_duts.size() > 0);
    PGMD_ASSERT((jics.size() == freqs.size()) && (jics.size() == active_schemes.size()) &&
                (jics.size() == vccpgms.size()));
    PGMD_ASSERT((pfl_duts.size() == passive_schemes.size()) && (pfl_duts.size() == flashes.size()));
    // A DUT first seen for a POF is also first seen for a PFL triple, so the POF list can never
    // outgrow the PFL list.
    PGMD_ASSERT(pofs.size() <= pfl_duts.size());

    std::vector<std::string> process;
    process.reserve(duts.size() + jics.size() + pfl_duts.size() + pofs.size());
    // The plan lists a '-' SOF line for every DUT, then '+' lines for JICs, PFL IPs and PFL POFs.
    // The field order of each line is the order parse_test_process cuts for that process.
    for (const std::string& dut : duts) {
        process.push_back(stl_raw_sprintf("%s -%s @%s", PGMD_KH_PROCESS_HEADER.c_str(),
                                          PGMD_KH_PROCESS_SOF.c_str(), dut.c_str()));
    }
    for (size_t i = 0; i < jics.size(); ++i) {
        process.push_back(stl_raw_sprintf("%s +%s @%s @%s @%s @%s", PGMD_KH_PROCESS_HEADER.c_str(),
                                          PGMD_KH_PROCESS_JIC.c_str(), jics[i].c_str(),
                                          active_schemes[i].c_str(), vccpgms[i].c_str(), freqs[i].c_str()));
    }
    for (size_t i = 0; i < pfl_duts.size(); ++i) {
        process.push_back(stl_raw_sprintf("%s +%s @%s @%s @%s", PGMD_KH_PROCESS_HEADER.c_str(),
                                          PGMD_KH_PROCESS_PFL_IP.c_str(), pfl_duts[i].c_str(),
                                          passive_schemes[i].c_str(), flashes[i].c_str()));
    }
    for (const std::string& dut : pofs) {
        process.push_back(stl_raw_sprintf("%s +%s @%s", PGMD_KH_PROCESS_HEADER.c_str(),
                                          PGMD_KH_PROCESS_PFL_POF.c_str(), dut.c_str()));
    }
    return process;
}

std::string PGMD_KH_GENERATOR::get_supermode_test_string(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory,
                                                         bool compression) {
    PGMD_ASSERT(dut < PGMD_KH_DUT_COUNT && scheme < PGMD_KH_SCHEME_COUNT && vccpgm < PGMD_KH_VCCPGM_COUNT);
    // PGMD_NONE marks a test without memory and is printed as "-".
    PGMD_ASSERT(memory == PGMD_NONE || memory < PGMD_KH_MEMORY_COUNT);
    // Example: "SuperTest Mode ==> Dut: X;\tScheme: Y;\tVCCPGM: Z;\tMemory: -;\tCompression:OFF;",
    // with no blank after "Compression:".
    std::string text = "SuperTest Mode ==> ";
    text += "Dut: " + PGMD_KH_DUT_LIST[dut].name;
    text += ";\tScheme: " + PGMD_KH_SCHEME_LIST[scheme].name;
    text += ";\tVCCPGM: " + PGMD_KH_VCCPGM_LIST[vccpgm].name;
    text += ";\tMemory: ";
    if (memory == PGMD_NONE) {
        text += "-;\tCompression:";
    } else {
        text += PGMD_KH_MEMORY_LIST[memory].name + ";\tCompression:";
    }
    text += compression ? "ON;" : "OFF;";
    return text;
}
