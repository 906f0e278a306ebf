// PGMD_KH_GENERATOR, script and template machinery.
//
// Templates are read as arrays of lines. A marker "&KH_AUTO_<keyword>&" is
// replaced by the keyword's value from the DUT tables, the PFL wiring tables
// or the keyword list m_keywords; a value of "-" empties the whole line. After
// each replacement the search goes on after the inserted value, so a line may
// hold any number of markers and a value is never expanded again. Lines carrying "^^" open and close blocks
// that are joined into one line (compact_data); lines tagged
// "#KH_AUTO_SUPPORT_<flash type>#" are kept only for that flash type
// (get_rid_invalid_flash). Perl drivers are written piece by piece; the shell
// commands that copy and remove files quote their paths, and "rm -rf" only
// runs on paths strictly inside the working folder. Written and copied files
// get their names only when complete (a temporary name, then a rename).
#include "pgmd_kh_generator.h"

#include "fio/fio.h"
#include "gen/gen.h"
#include "thr/thr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

// These are the marker and tag syntax the templates use, such as &KH_AUTO_<keyword>&, ^^ and
// #KH_AUTO_SUPPORT_<type>#. The constants below them, including the _cmp suffix, the data folder
// name and the JIC extension, are also used by the file-generation steps.
const std::string PGMD_KH_KEYWORD_OPENER = "&KH_AUTO_";
const std::string PGMD_KH_KEYWORD_CLOSER = "&";
const std::string PGMD_KH_REMOVE_LINE_VALUE = "-";
const std::string PGMD_KH_JOIN_MARKER = "^^";
const std::string PGMD_KH_FLASH_TYPE_OPENER = "#KH_AUTO_SUPPORT_";
const std::string PGMD_KH_FLASH_TYPE_CLOSER = "#";
// This is the exact line the perl driver appends after a failed orvant_sh, and the line
// check_error compares whole lines against. Both sides use this one constant, so they cannot drift
// apart.
const std::string PGMD_KH_COMPILE_ERROR_LINE = "PGMD error in compiling";
const std::string PGMD_KH_DESIGN_TYPE_CMP = "_cmp";
const std::string PGMD_DATA_FOLDER = "pgm_db";
const std::string PGMD_JIC_EXT = ".jic";

namespace {

const std::string k_windows_separator = "\\";
const std::string k_linux_separator = "/";

// Text for a perl double-quoted string: characters that perl would
// interpolate or end the string on are escaped.
std::string perl_double_quoted(const std::string& text) {
    // Each of " $ @ and backslash gets a backslash in front, so the text a$b is written as a\$b
    // and perl does not read $b as a variable.
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '$' || c == '@' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Text for a perl single-quoted string.
std::string perl_single_quoted(const std::string& text) {
    // Inside perl single quotes only the quote and the backslash are special, so only those two
    // are escaped.
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Lexically normalised absolute form of `path` ("." and ".." resolved).
std::string normalised_absolute(const std::string& path) {
    return fio_get_unc_full_path(path);
}

void trim_blanks(std::string& text) {
    gen_remove_leading_and_trailing_white_spaces(text);
}

using LINE_ARRAY = std::unique_ptr<std::string[]>;

} // namespace

// ---------------------------------------------------------------------------
// File primitives and path operations
// ---------------------------------------------------------------------------

// The copy is made under a temporary name next to its target and renamed when complete,
// so that a copy cut short (a full disk, a kill) never carries the target's name.
bool PGMD_KH_GENERATOR::copy_file(std::string from, std::string to) {
    // A `to` that names an existing directory receives the source's file name inside it. Otherwise
    // `to` is taken as the full target path.
    const std::string target = FIO_FILE_SYSTEM::is_directory(to.c_str())
                                   ? make_sure_folder_with_seperator(to) + FIO_PATH(from).get_filename()
                                   : to;
    const std::string partial = fio_partial_path(target);
    // cp writes under the partial name, and only a successful rename gives the target its name. On
    // either failure the partial file is removed and false is returned, leaving any earlier file
    // at the target as it was.
    if (thr_run("cp " + thr_shell_quote(from) + " " + thr_shell_quote(partial)) != 0 ||
        !FIO_FILE_SYSTEM::rename(partial, target)) {
        FIO_FILE_SYSTEM::remove(partial);
        return false;
    }
    return true;
}

void PGMD_KH_GENERATOR::remove_file(std::string path) {
    if (path.empty()) {
        return;
    }
    // Both paths are normalised, so a ".." in the argument cannot climb out of the working folder.
    // With W = /w/, the path /w/dut_A is removed, while /w (no longer than W) and /wx/y (different
    // prefix) are refused with only a debug message. The rm -rf status is not returned.
    const std::string target = normalised_absolute(path);
    const std::string work =
        make_sure_folder_with_seperator(normalised_absolute(FIO_FILE_SYSTEM::get_current_directory()));
    // Only strictly below the working folder: never "/", never the folder itself.
    if (target == "/" || target.size() <= work.size() || target.compare(0, work.size(), work) != 0) {
        msg_local_debug(2, "PGMD: refusing to remove %s (outside %s)\n", target.c_str(), work.c_str());
        return;
    }
    thr_run("rm -rf " + thr_shell_quote(target));
}

std::string PGMD_KH_GENERATOR::make_sure_folder_with_seperator(std::string folder) {
    const size_t count = folder.size();
    PGMD_ASSERT(count > 0);
    const char last = folder[count - 1];
    if (last == '\\' || last == '/') {
        return folder;
    }
    const size_t windows_index = folder.find(k_windows_separator);
    const size_t linux_index = folder.find(k_linux_separator);
    if (windows_index != STL_STRING::npos) {
        PGMD_ASSERT(linux_index == STL_STRING::npos);
        return folder + k_windows_separator;
    }
    if (linux_index != STL_STRING::npos) {
        return folder + k_linux_separator;
    }
    PGMD_INTERNAL_ERROR("No folder seperator");
}

// A folder that already ends with a separator does not get a second one; the
// sub-folder takes the folder's own separator.
std::string PGMD_KH_GENERATOR::make_folder_with_seperator(std::string folder, std::string sub) {
    const std::string base = make_sure_folder_with_seperator(folder);
    // The sub-folder is closed with the folder's own last character, so /w and dut_A give
    // /w/dut_A/.
    return base + sub + base.back();
}

std::string PGMD_KH_GENERATOR::make_folder_file(std::string folder, std::string sub, std::string file) {
    return make_folder_with_seperator(folder, sub) + file;
}

std::string PGMD_KH_GENERATOR::make_sure_path_compatible_with_perl(std::string path) {
    // Only backslashes change. construct_perl passes every argument through here, so each path is
    // written into the perl script with forward slashes.
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

bool PGMD_KH_GENERATOR::dir_exist_relative_to_current_project(std::string dir) {
    // The folder is tested relative to the current directory, joined with '/'.
    return FIO_FILE_SYSTEM::exists(FIO_FILE_SYSTEM::get_current_directory() + k_linux_separator + dir);
}

bool PGMD_KH_GENERATOR::file_exist_in_dir_relative_to_current_project(std::string dir, std::string file) {
    return FIO_FILE_SYSTEM::exists(make_folder_file(FIO_FILE_SYSTEM::get_current_directory(), dir, file));
}

std::string PGMD_KH_GENERATOR::get_orvant_path(PGMD_ORVANT_PATH_TYPE type) {
    // The path comes from either the device database or the unshipped data location. The result
    // always ends in '/', so callers append names directly.
    std::string path;
    if (type == PGMD_ORVANT_DEVICE_DB_PATH) {
        path = gen_get_device_db_fullpath();
    } else if (type == PGMD_ORVANT_UNSHIPPED_DATA_PATH) {
        path = gen_get_unshipped_data_fullpath();
    } else {
        PGMD_INTERNAL_ERROR("Invalid Orvant predefined path");
    }
    if (path.empty() || path.back() != '/') {
        path += k_linux_separator;
    }
    return path;
}

// ---------------------------------------------------------------------------
// Perl drivers
// ---------------------------------------------------------------------------

bool PGMD_KH_GENERATOR::construct_perl(PGMD_PERL_TYPE type, bool create, FIO_PATH script, std::string a,
                                       std::string b) {
    // Each call appends one piece to the driver, or starts the file afresh when create is set.
    // Both arguments are converted to forward slashes before use.
    a = make_sure_path_compatible_with_perl(a);
    b = make_sure_path_compatible_with_perl(b);
    std::string text;
    switch (type) {
    case PGMD_PERL_CREATE_STATUS:
        text = "my $return_code = 1;\n";
        break;
    case PGMD_PERL_CHDIR:
        text = "chdir(\"" + perl_double_quoted(a) + "\");\n";
        break;
    // thr_shell_quote makes each file name one shell word, and perl_double_quoted then stops perl
    // from interpolating inside the command string. The >> appends orvant_sh's output to the debug
    // file, so earlier content there is kept.
    case PGMD_PERL_Q_SH:
        // The file names are shell words of the command that perl's system() runs.
        text = "$return_code = (system(\"orvant_sh -t " + perl_double_quoted(thr_shell_quote(a)) + " >> " +
               perl_double_quoted(thr_shell_quote(b)) + "\"));\n";
        break;
    case PGMD_PERL_PRINT_STATUS:
        // The debug path sits in single quotes inside perl's open, so single-quote escaping
        // applies. The error line is followed by a newline so that check_error, which compares
        // whole lines, can match it.
        text = "if ($return_code != 0)\n{\n\topen (DEBUG_FILE, '>>" + perl_single_quoted(a) +
               "');\n\tprint DEBUG_FILE \"" + PGMD_KH_COMPILE_ERROR_LINE +
               "\\n\";\n\tclose (DEBUG_FILE);\n}\n";
        break;
    default:
        MSG_BASE* message = PGMD_COMMON_CONFIGURATION_NOT_STARTED("Invalid PERL type");
        pgmd_post(message, nullptr);
        return false;
    }
    // Opening with "w" for the first piece truncates the script, and "a" appends the rest. fclose
    // is called through release(), so its result is checked and the deleter does not close the
    // stream a second time.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(FIO_FILE_SYSTEM::fopen(script, create ? "w" : "a"),
                                                 &std::fclose);
    // A disk that does not take the script is named with the system's reason.
    if (!stream || std::fputs(text.c_str(), stream.get()) < 0 || std::fclose(stream.release()) != 0) {
        pgmd_post(PGMD_COMMON_FILE_NOT_WRITTEN(script.str(), std::strerror(errno)), nullptr);
        return false;
    }
    return true;
}

bool PGMD_KH_GENERATOR::check_error(FIO_PATH debug_file) {
    // The function returns true, meaning an error, when the debug file yields no lines, or when
    // any line equals the compile-error line exactly. Partial or indented matches do not count.
    const DWORD count = get_file_line(debug_file);
    if (count == 0) {
        return true;
    }
    const LINE_ARRAY data(get_file_data(debug_file, count));
    for (DWORD i = 0; i < count; ++i) {
        if (data[i] == PGMD_KH_COMPILE_ERROR_LINE) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Keyword lists
// ---------------------------------------------------------------------------

void PGMD_KH_GENERATOR::clear_keywords() {
    // The two vectors are parallel, keyword i pairing with replacement i. Every template fill that
    // uses find_keyword starts by clearing and refilling them.
    m_keywords.clear();
    m_replacements.clear();
}

void PGMD_KH_GENERATOR::add_keyword(const std::string& keyword, const std::string& replacement) {
    m_keywords.push_back(keyword);
    m_replacements.push_back(replacement);
    PGMD_ASSERT(m_keywords.size() == m_replacements.size());
}

// The first match wins, so a keyword added twice keeps its first value until the next
// clear_keywords.
bool PGMD_KH_GENERATOR::find_keyword(const std::string& keyword, std::string& replacement) const {
    PGMD_ASSERT(m_keywords.size() == m_replacements.size());
    for (size_t i = 0; i < m_keywords.size(); ++i) {
        if (m_keywords[i] == keyword) {
            replacement = m_replacements[i];
            return true;
        }
    }
    return false;
}

void PGMD_KH_GENERATOR::create_pfl_replacement_data(std::string project, DWORD memory, DWORD fpga_data_width,
                                                    DWORD msel, DWORD msel_cmp, DWORD jtag_msel) {
    // The keyword list is filled from the memory's geometry row and the MSEL values. The list is
    // replaced, so keywords set before this call are lost. FPGA_MAX_DATA_WIDTH is always 16.
    PGMD_ASSERT(memory < PGMD_KH_PFL_MEMORY_COUNT);
    const PGMD_KH_FLASH_GEOMETRY& geometry = PGMD_KH_FLASH_GEOMETRY_LIST[memory];
    clear_keywords();
    add_keyword("PFL_PROJ_NAME", project);
    add_keyword("FLASH_TYPE", geometry.flash_type);
    add_keyword("CFI_FLASH_DATA_WIDTH", std::to_string(geometry.data_width));
    add_keyword("CFI_FLASH_ADDR_WIDTH_OVERFLOW", std::to_string(geometry.addr_width_overflow));
    add_keyword("QSPI_FLASH_COUNT", std::to_string(geometry.qspi_count));
    add_keyword("FLASH_ADDR_WIDTH", std::to_string(geometry.addr_width));
    add_keyword("FPGA_DATA_WIDTH", std::to_string(fpga_data_width));
    add_keyword("FPGA_MAX_DATA_WIDTH", "16");
    add_keyword("FPGA_MSEL", std::to_string(msel));
    add_keyword("FPGA_MSEL_CMP", std::to_string(msel_cmp));
    add_keyword("FPGA_JTAG_MSEL", std::to_string(jtag_msel));
}

// ---------------------------------------------------------------------------
// Keyword substitution
// ---------------------------------------------------------------------------

// `lookup(keyword, value)` returns false for an unknown keyword (internal
// error "found"); a value equal to "-" empties the line.
template <class LOOKUP> void PGMD_KH_GENERATOR::convert_line(std::string& line, LOOKUP lookup) {
    // The scan finds each opener, takes the text up to the next & as the keyword and replaces the
    // whole marker. For example, x=&KH_AUTO_A&; with A mapped to 7 becomes x=7;. An opener without
    // a closer ends the scan and leaves the rest of the line as it is, and an unknown keyword
    // fails the assertion.
    size_t start = line.find(PGMD_KH_KEYWORD_OPENER);
    while (start != STL_STRING::npos) {
        const size_t keyword_start = start + PGMD_KH_KEYWORD_OPENER.size();
        const size_t end = line.find(PGMD_KH_KEYWORD_CLOSER, keyword_start);
        if (end == STL_STRING::npos) {
            return;
        }
        const std::string keyword = line.substr(keyword_start, end - keyword_start);
        std::string value;
        const bool found = lookup(keyword, value);
        PGMD_ASSERT(found);
        // A "-" value clears the entire line, including text already substituted before this
        // marker, so the line stays in the array as an empty line.
        if (value == PGMD_KH_REMOVE_LINE_VALUE) {
            line.clear();
            return;
        }
        line.replace(start, end + PGMD_KH_KEYWORD_CLOSER.size() - start, value);
        // Go on after the inserted value: a marker inside a replacement (a
        // work folder named with one) is text, and substitution always ends.
        start = line.find(PGMD_KH_KEYWORD_OPENER, start + value.size());
    }
}

bool PGMD_KH_GENERATOR::convert_file_data(std::string* data, DWORD lines, DWORD dut, bool design_cmp) {
    PGMD_ASSERT(dut >= 1 && dut <= PGMD_KH_DUT_COUNT);
    // dut is a 1-based DUT number, so the table column is dut - 1.
    const DWORD column = dut - 1;
    // Pin-table values get an @ prefix unless they are "-", and design-table values are used as
    // they are. After those come four keywords computed from design_cmp: for example,
    // DUT_REMOTE_UPDATE gives REMOTE for the plain project and STANDARD for _cmp, and DUT_RU_ADDR
    // gives 00000000 for _cmp.
    auto lookup = [&](const std::string& keyword, std::string& value) {
        for (const PGMD_KH_DUT_TEMPLATE_ROW& row : PGMD_KH_DUT_PIN_LIST) {
            if (row.keyword == keyword) {
                value = row.value[column] == PGMD_KH_REMOVE_LINE_VALUE ? row.value[column]
                                                                       : "@" + row.value[column];
                return true;
            }
        }
        for (const PGMD_KH_DUT_TEMPLATE_ROW& row : PGMD_KH_DUT_DESIGN_LIST) {
            if (row.keyword == keyword) {
                value = row.value[column];
                return true;
            }
        }
        if (keyword == "DUT_DESIGN_TYPE") {
            value = design_cmp ? "1" : "0";
        } else if (keyword == "DUT_DESIGN_TYPE_NAME") {
            value = design_cmp ? PGMD_KH_DESIGN_TYPE_CMP : "";
        } else if (keyword == "DUT_RU_ADDR") {
            value = design_cmp ? "00000000" : get_addr(PGMD_KH_DUT_INFO_LIST[dut].image_size, 2);
        } else if (keyword == "DUT_REMOTE_UPDATE") {
            value = design_cmp ? "STANDARD" : "REMOTE";
        } else {
            return false;
        }
        return true;
    };
    for (DWORD i = 0; i < lines; ++i) {
        convert_line(data[i], lookup);
    }
    return true;
}

bool PGMD_KH_GENERATOR::convert_file_pfl_data(std::string* data, DWORD lines, DWORD dut_column,
                                              DWORD dut_slot, DWORD card_index, DWORD card_slot) {
    PGMD_ASSERT(dut_column >= 1 && dut_column <= PGMD_KH_DUT_COUNT);
    PGMD_ASSERT(dut_slot < PGMD_KH_BENCH_SLOT_COUNT && card_slot < PGMD_KH_BENCH_SLOT_COUNT);
    PGMD_ASSERT(card_index < PGMD_KH_PFL_PIN_NAME_CARD_COUNT);
    // The pin names are one flat list holding PGMD_KH_PFL_PIN_NAME_COUNT entries per card, so this
    // card's block starts at card_index times that count.
    const std::string* block = PGMD_KH_PFL_PIN_NAME_LIST + card_index * PGMD_KH_PFL_PIN_NAME_COUNT;
    // Card pins use the location row at the same position as the name, read in the card-slot
    // column. Signal cells hold a 1-based location row read in the DUT-slot column, so cell "3"
    // with dut_slot 2 gives @ followed by PGMD_KH_PIN_LOCATION_LIST[2].slot[2]. Any other keyword
    // comes from the keyword list.
    auto lookup = [&](const std::string& keyword, std::string& value) {
        for (DWORD r = 0; r < PGMD_KH_PFL_PIN_NAME_COUNT; ++r) {
            if (block[r] == keyword) {
                value = "@" + PGMD_KH_PIN_LOCATION_LIST[r].slot[card_slot];
                return true;
            }
        }
        for (const PGMD_KH_DUT_TEMPLATE_ROW& row : PGMD_KH_SIGNAL_LIST) {
            if (row.keyword == keyword) {
                const std::string& cell = row.value[dut_column - 1];
                if (cell == PGMD_KH_REMOVE_LINE_VALUE) {
                    value = cell;
                    return true;
                }
                DWORD location = 0;
                PGMD_ASSERT(check_all_digit(cell, location) && location >= 1 &&
                            location <= PGMD_KH_PIN_LOCATION_COUNT);
                value = "@" + PGMD_KH_PIN_LOCATION_LIST[location - 1].slot[dut_slot];
                return true;
            }
        }
        return find_keyword(keyword, value);
    };
    for (DWORD i = 0; i < lines; ++i) {
        convert_line(data[i], lookup);
    }
    return true;
}

bool PGMD_KH_GENERATOR::convert_file_simple_pfl_data(std::string* data, DWORD lines) {
    auto lookup = [&](const std::string& keyword, std::string& value) {
        return find_keyword(keyword, value);
    };
    for (DWORD i = 0; i < lines; ++i) {
        convert_line(data[i], lookup);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Line joining and flash-type selection
// ---------------------------------------------------------------------------

namespace {
// Position of the join marker in a line (npos when none); a marker at the
// start of a line has no line text to join onto.
size_t join_marker_index(const std::string& line) {
    const size_t index = line.find(PGMD_KH_JOIN_MARKER);
    if (index != STL_STRING::npos) {
        PGMD_ASSERT(index != 0);
    }
    return index;
}
} // namespace

// A line holding ^^ opens a block that runs to the next line holding ^^. Both markers are erased,
// each later line of the block is trimmed and appended to the opener, and the block becomes one
// line: "a(^^", "  b,", "  c)^^" give "a(b,c)". The opener itself is not trimmed.
std::string* PGMD_KH_GENERATOR::compact_data(std::string* data, DWORD& line_count) {
    std::vector<std::string> joined;
    bool any_block = false;
    DWORD i = 0;
    while (i < line_count) {
        const size_t open_index = join_marker_index(data[i]);
        if (open_index == STL_STRING::npos) {
            joined.push_back(data[i++]);
            continue;
        }
        any_block = true;
        std::string line = data[i];
        line.erase(open_index, PGMD_KH_JOIN_MARKER.size());
        DWORD closer = i + 1;
        while (closer < line_count && data[closer].find(PGMD_KH_JOIN_MARKER) == STL_STRING::npos) {
            ++closer;
        }
        const bool found_one = true;
        const bool found_two = closer < line_count;
        PGMD_ASSERT(found_one == found_two);
        for (DWORD k = i + 1; k <= closer; ++k) {
            std::string part = data[k];
            if (k == closer) {
                part.erase(join_marker_index(part), PGMD_KH_JOIN_MARKER.size());
            }
            trim_blanks(part);
            line += part;
        }
        joined.push_back(std::move(line));
        i = closer + 1;
    }
    // When no line has a marker the result is null, and the caller keeps its own array. Otherwise
    // a new array is returned, owned by the caller, and line_count is set to its length.
    if (!any_block) {
        return nullptr;
    }
    line_count = static_cast<DWORD>(joined.size());
    LINE_ARRAY result(new std::string[joined.size()]);
    for (size_t k = 0; k < joined.size(); ++k) {
        result[k] = std::move(joined[k]);
    }
    return result.release();
}

// A line carrying any #KH_AUTO_SUPPORT_ tag is dropped unless it also carries this memory's
// flash-type tag. A kept tagged line loses everything from the first tag onward. For example, with
// flash type X, "pin a; #KH_AUTO_SUPPORT_X#" keeps "pin a; ".
void PGMD_KH_GENERATOR::get_rid_invalid_flash(std::string** data, DWORD& line_count, DWORD memory) {
    PGMD_ASSERT(memory < PGMD_KH_PFL_MEMORY_COUNT);
    const std::string marker = PGMD_KH_FLASH_TYPE_OPENER + PGMD_KH_FLASH_GEOMETRY_LIST[memory].flash_type +
                               PGMD_KH_FLASH_TYPE_CLOSER;
    std::string* lines = *data;
    DWORD new_line = 0;
    for (DWORD line = 0; line < line_count; ++line) {
        const size_t tag = lines[line].find(PGMD_KH_FLASH_TYPE_OPENER);
        if (tag != STL_STRING::npos) {
            if (lines[line].find(marker) == STL_STRING::npos) {
                continue;
            }
            lines[line].erase(tag);
        }
        PGMD_ASSERT(line >= new_line);
        if (line != new_line) {
            lines[new_line] = std::move(lines[line]);
        }
        ++new_line;
    }
    // At least one line must survive. Lines past the new count are emptied and the array keeps its
    // allocated size, so it is still freed as one whole array.
    PGMD_ASSERT(new_line > 0);
    for (DWORD line = new_line; line < line_count; ++line) {
        lines[line].clear();
    }
    line_count = new_line;
}

// ---------------------------------------------------------------------------
// Template copies
// ---------------------------------------------------------------------------

template <class REWRITE>
bool PGMD_KH_GENERATOR::copy_and_rewrite(const FIO_PATH& from, const FIO_PATH& to, bool join,
                                         REWRITE rewrite) {
    // The template is read as lines, `rewrite` is applied, and the result is written. An empty
    // template, or a rewrite that returns false, returns false before anything is written.
    DWORD count = get_file_line(from);
    if (count == 0) {
        return false;
    }
    std::string* raw = get_file_data(from, count);
    PGMD_ASSERT(raw != NULL);
    LINE_ARRAY data(raw);
    if (!rewrite(data, count)) {
        return false;
    }
    // Joining runs after substitution, so markers split across the lines of a ^^ block are each
    // replaced on their own line before the lines are joined.
    if (join) {
        DWORD joined_count = count;
        const LINE_ARRAY joined(compact_data(data.get(), joined_count));
        if (joined) {
            return write_file(to, joined.get(), joined_count);
        }
    }
    return write_file(to, data.get(), count);
}

bool PGMD_KH_GENERATOR::copy_and_convert_file(FIO_PATH from, FIO_PATH to, std::string dut, bool design_cmp) {
    // get_dut_index(dut, true) gives the 1-based DUT number that convert_file_data expects.
    const DWORD dut_index = get_dut_index(dut, true);
    return copy_and_rewrite(from, to, true, [&](LINE_ARRAY& data, DWORD& count) {
        return convert_file_data(data.get(), count, dut_index, design_cmp);
    });
}

bool PGMD_KH_GENERATOR::copy_and_convert_pfl_file(FIO_PATH from, FIO_PATH to, std::string dut,
                                                  std::string scheme, std::string memory, std::string project,
                                                  DWORD card_index, DWORD dut_slot, DWORD card_slot) {
    const DWORD dut_column = get_dut_index(dut, true);
    DWORD scheme_row = 0;
    DWORD memory_row = 0;
    // A memory row past the PFL range has no geometry row, so it is rejected here with false.
    if (!get_database_index(PGMD_KH_SCHEME_INDEX, scheme, scheme_row) ||
        !get_database_index(PGMD_KH_FLASH_INDEX, memory, memory_row) ||
        memory_row >= PGMD_KH_PFL_MEMORY_COUNT) {
        return false;
    }
    // The MSEL settings of the scheme's plain and compressed streams, and of JTAG.
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut_column];
    const DWORD scheme_value = PGMD_KH_SCHEME_LIST[scheme_row].value;
    DWORD width = 0;
    DWORD ratio = 0;
    DWORD msel = 0;
    DWORD msel_cmp = 0;
    DWORD jtag_msel = 0;
    // The lookup runs twice. The plain stream comes first, and its failure rejects the scheme;
    // then the compressed stream gives msel_cmp. Width and jtag_msel come out the same from both
    // calls.
    if (get_dut_config_information(info.ratio, info.msel, scheme_value, false, false, width, ratio, msel,
                                   jtag_msel) == PGMD_NONE) {
        return false;
    }
    get_dut_config_information(info.ratio, info.msel, scheme_value, true, false, width, ratio, msel_cmp,
                               jtag_msel);
    create_pfl_replacement_data(project, memory_row, width, msel, msel_cmp, jtag_msel);
    DWORD count = get_file_line(from);
    if (count == 0) {
        return false;
    }
    std::string* raw = get_file_data(from, count);
    PGMD_ASSERT(raw != NULL);
    // Flash-type filtering runs before substitution, so lines tagged for other flash types never
    // have their markers looked up and cannot trip the unknown-keyword assertion.
    get_rid_invalid_flash(&raw, count, memory_row);
    LINE_ARRAY data(raw);
    convert_file_pfl_data(data.get(), count, dut_column, dut_slot, card_index, card_slot);
    DWORD joined_count = count;
    const LINE_ARRAY joined(compact_data(data.get(), joined_count));
    return joined ? write_file(to, joined.get(), joined_count) : write_file(to, data.get(), count);
}

bool PGMD_KH_GENERATOR::copy_and_convert_simple_pfl_file(FIO_PATH from, FIO_PATH to) {
    return copy_and_rewrite(from, to, true, [&](LINE_ARRAY& data, DWORD& count) {
        return convert_file_simple_pfl_data(data.get(), count);
    });
}

bool PGMD_KH_GENERATOR::copy_and_convert_pfl_pof_cof_file(FIO_PATH from, FIO_PATH to, std::string dut,
                                                          std::string page0_sof, std::string page1_sof) {
    // The keyword list is replaced by the POF settings, so any earlier PFL keywords are gone. This
    // cof is written without ^^ joining.
    const DWORD dut_index = get_dut_index(dut, false);
    clear_keywords();
    add_keyword("PFL_POF_OUTPUT_PATH", get_pfl_pof_path(dut_index));
    add_keyword("PFL_POF_PAGE1_ADDR", PGMD_KH_DUT_INFO_LIST[dut_index + 1].image_size);
    add_keyword("PFL_POF_PAGE0_SOF", page0_sof);
    add_keyword("PFL_POF_PAGE1_SOF", page1_sof);
    return copy_and_rewrite(from, to, false, [&](LINE_ARRAY& data, DWORD& count) {
        return convert_file_simple_pfl_data(data.get(), count);
    });
}

bool PGMD_KH_GENERATOR::copy_and_convert_pof_cdf_file(FIO_PATH from, FIO_PATH to, std::string sof_dir,
                                                      std::string sof_file, std::string pof,
                                                      std::string flash_device) {
    // The list is replaced by the four cdf settings alone, and the cdf is written without ^^
    // joining.
    clear_keywords();
    add_keyword("CDF_SOF_DIR", sof_dir);
    add_keyword("CDF_SOF_FILE", sof_file);
    add_keyword("CDF_POF", pof);
    add_keyword("CDF_FLASH_DEVICE", flash_device);
    return copy_and_rewrite(from, to, false, [&](LINE_ARRAY& data, DWORD& count) {
        return convert_file_simple_pfl_data(data.get(), count);
    });
}
