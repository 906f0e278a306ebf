// PGMD_SFL_IMAGES_CHECKER: the part-list scan and the SFL project generation.
//
// The scan reads "<data>/pgm_db/pgm_parts.txt" one record per line (a record
// ends at its line end, so one cut short never takes the fields of the next),
// prints a dot per record, and sorts each checked part into the old flow (image
// named after the programmer name) or the new flow (image named after POF
// identifier and IDCODE; parts sharing a die collapse into one missing entry
// naming the part with the highest package rank). Each field is read where its
// meaning is used: field 17 is an IDCODE only for the new flow, so an old-flow
// or skipped part may hold anything there, or nothing. A record that cannot be
// read as far as its part needs (a number that is none, a line that ends before
// a field the part needs, an IDCODE that is none) is named on standard error
// with its line, counted and skipped, and the scan goes on. IDCODEs are read as
// numbers, so the image name holds the same eight digits however the list
// spells them. It prints and mails the report (unless the front end turns the
// mail off) and generates every missing new-flow image whose name the device
// data gives the part (unless it turns generation off); any other is reported
// and left alone, so that no project is removed that the scan will not
// regenerate.
//
// Generation builds a project "<sfl_network_dir><image name without .sof>"
// from the three templates by "&SFL_AUTO_<KEYWORD>&" substitution and runs its
// perl driver, which compiles the project with the design suite. The network
// folder is made when missing; one that cannot be made or written is reported
// once, and nothing is generated. Only parts the device data knows are
// generated; the project name is made of the POF identifier and IDCODE digits
// only, and the project folder is removed and made anew only below an absolute
// network folder, with every path quoted; a removal or a creation that fails
// ends the generation before anything is reported as generated.
#include "pgmd_sfl_images_checker.h"

#include "pgmd_kh_generator.h"

#include "cfg/site_settings.h"
#include "dev/dev.h"
#include "dev/pgm_common.h"
#include "dev/pgm_io.h"
#include "dev/pgmdev.h"
#include "gen/gen.h"
#include "thr/thr.h"

#include "line_reader.h"

#include "qtl/qtl.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

const PGMD_SFL_FAMILY_SETTING PGMD_SFL_FAMILY_SETTING_LIST[PGMD_SFL_FAMILY_SETTING_COUNT] = {
    {DEV_FAMILY_QUENDA_V, "Quenda V", "VELMORV", "1", "2.5 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_QUENDA_V_GZ, "Quenda V GZ", "VELMORV", "1", "2.5 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_TAMRIN_V, "Tamrin V", "VELMORV", "1", "2.5 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_VELMOR_V, "Velmor V", "VELMORV", "1", "2.5 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_QUENDA_10, "Quenda 10", "VELMORV", "3", "1.8 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_TAMRIN_10_GX, "Tamrin 10 GX", "VELMORV", "3", "1.8 V", "ACTIVE SERIAL X1", "1", ""},
    {DEV_FAMILY_PELL_10, "Pell 10", "PELL10FPGA", "1", "3.3-V LVTTL", "ACTIVE SERIAL", "0",
     " ENABLE_PELL10_ACTIVE_SERIAL=ON"},
    {DEV_FAMILY_NONE, "", "", "", "", "", "", ""},
};

const std::string PGMD_SFL_KEYWORD_OPENER = "&SFL_AUTO_";
const DWORD PGMD_SFL_KEYWORD_OPENER_LENGTH = static_cast<DWORD>(PGMD_SFL_KEYWORD_OPENER.size());
const std::string PGMD_SFL_KEYWORD_CLOSER = "&";

namespace {

// Families whose parts are not checked; 0 (no family) counts as listed.
const DWORD k_skip_families[] = {1,  2,  3,  4,  5,  10, 11, 12, 13, 20, 24, 25, 26, 27, 28,
                                 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
                                 45, 46, 47, 48, 49, 52, 56, 58, 62, 67, 68, 69, 70};
// Families whose images are named after the programmer name.
const DWORD k_old_flow_families[] = {6, 7, 14, 17, 18, 16, 54, 57, 59, 60, 63, 64, 65, 66};

const char* const k_mail_subject = "SFL Images Checker notification";
const char* const k_manual_advanced_ini = ";ASM_ENABLE_ADVANCED_DEVICES=ON";

template <size_t N> bool is_listed(const DWORD (&list)[N], DWORD family) {
    for (DWORD value : list) {
        if (value == family) {
            return true;
        }
    }
    return false;
}

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// Prints a text and appends it to the mail body.
void report_text(std::string& report, const std::string& text) {
    print(text);
    report += text;
}

int run_command(const std::string& command) {
    std::fflush(stdout);
    return thr_run(command);
}

std::string sfl_network_folder() {
    std::string folder = site_setting("sfl_network_dir");
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

// The project folder may be removed only when it is one plain name below an
// absolute network folder that is not the root and has no "." or ".." steps.
bool is_safe_project_folder(const std::string& network_folder, const std::string& project_name) {
    if (network_folder.size() < 2 || network_folder[0] != '/' || project_name.empty() ||
        project_name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        return false;
    }
    const std::string padded = network_folder.substr(0, network_folder.size() - 1) + "/";
    return padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos &&
           padded.find("//") == std::string::npos;
}

// "" when the network folder of SFL projects exists (it is made when missing) and takes new
// projects; else why not, naming the folder and its setting.
std::string network_folder_problem() {
    const std::string folder = sfl_network_folder();
    const std::string named = "the SFL network folder " + folder + " (setting sfl_network_dir)";
    if (folder.empty()) {
        return "the SFL network folder is not set (setting sfl_network_dir)";
    }
    const std::filesystem::path path = folder.substr(0, folder.size() - 1); // without its trailing '/'
    std::error_code failed;
    if (std::filesystem::exists(path, failed) && !std::filesystem::is_directory(path, failed)) {
        return named + " is not a folder";
    }
    std::filesystem::create_directories(path, failed);
    if (failed) {
        return named + " cannot be created: " + failed.message();
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return named + " cannot be written: " + std::strerror(errno);
    }
    return "";
}

const PGMD_SFL_FAMILY_SETTING& find_family_setting(DWORD family) {
    DWORD i = 0;
    while (PGMD_SFL_FAMILY_SETTING_LIST[i].family != DEV_FAMILY_NONE &&
           PGMD_SFL_FAMILY_SETTING_LIST[i].family != family) {
        ++i;
    }
    return PGMD_SFL_FAMILY_SETTING_LIST[i];
}

// Characters of a record or field quoted in a warning.
constexpr size_t k_quoted_record_length = 200;
constexpr size_t k_quoted_field_length = 80;

// The part list line by line: each line's whitespace-separated tokens, with its
// number and text. A record ends at its line end, so a record cut short never
// takes the fields of the next line's record. The list is read within the limits
// of every text file (lines/line_reader.h): a line longer than 1 MiB or a list
// larger than 64 MiB ends the reading, and problem() says so.
class PART_LIST_READER {
public:
    explicit PART_LIST_READER(const std::string& path) : m_in(path) {}

    bool good() const { return m_in.is_open(); }
    // The tokens of the next line that holds any; false at end of file or where the reading stopped.
    bool next(std::vector<std::string>& tokens) {
        std::string_view text;
        while (m_in.next_line(text)) {
            m_line.assign(text);
            tokens = QTL_TOKENIZER(m_line, " \t\r\n\v\f").tokens();
            if (!tokens.empty()) {
                return true;
            }
        }
        return false;
    }
    DWORD line_number() const { return static_cast<DWORD>(m_in.line_number()); }
    const std::string& line() const { return m_line; }
    // Why the reading stopped before the end of the list; "" when it did not.
    std::string problem() const { return m_in.problem(); }

private:
    LINE_READER m_in;   // the part list
    std::string m_line; // the last line read
};

// The fields of one record that the scan uses, as far as its line holds them.
struct PART_RECORD {
    std::string part;        // field 1
    DWORD fields = 0;        // fields on the line
    std::string family_name; // field 4
    DWORD package = 0;       // field 6: package rank
    DWORD flags = 0;         // field 10
    DWORD idcode_count = 0;  // field 16
    std::string idcode_text; // field 17: read as an IDCODE only where the new flow names an image with it

    bool has(DWORD field) const { return fields >= field; }
};

std::string quoted(const std::string& text, size_t length) {
    return text.size() <= length ? text : text.substr(0, length) + "...";
}

bool read_number(const std::string& token, DWORD& value) {
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    return !token.empty() && result.ec == std::errc() && result.ptr == end;
}

// "0x" (or "0X") followed by hexadecimal digits of a 32-bit value.
bool read_idcode(const std::string& token, DWORD& value) {
    if (token.size() < 3 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) {
        return false;
    }
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data() + 2, end, value, 16);
    return result.ec == std::errc() && result.ptr == end;
}

// Reads the fields of one line's record; returns "" or what makes it unreadable
// (a field that must be a number and is not). Fields the line does not hold stay
// absent; the scan decides whether it needs them.
std::string read_record(const std::vector<std::string>& tokens, PART_RECORD& record) {
    record.part = tokens[0];
    record.fields = static_cast<DWORD>(tokens.size());
    if (record.has(4)) {
        record.family_name = tokens[3];
    }
    if (record.has(17)) {
        record.idcode_text = tokens[16];
    }
    const struct {
        DWORD field;
        DWORD* value;
    } numbers[] = {{6, &record.package}, {10, &record.flags}, {16, &record.idcode_count}};
    for (const auto& number : numbers) {
        if (record.has(number.field) && !read_number(tokens[number.field - 1], *number.value)) {
            return "field " + std::to_string(number.field) + " is not a number: '" +
                   quoted(tokens[number.field - 1], k_quoted_field_length) + "'";
        }
    }
    return "";
}

// A record whose present fields say it is not checked (no IDCODE, package rank 0,
// flag bit 2); it needs none of the fields its line may lack.
bool marked_not_checked(const PART_RECORD& record) {
    return (record.has(16) && record.idcode_count == 0) || (record.has(6) && record.package == 0) ||
           (record.has(10) && (record.flags & 2) != 0);
}

// Names a skipped record on standard error: "FILE:LINE: ...", control characters escaped.
void warn_unreadable_record(const std::string& part_list, DWORD line, const std::string& text,
                            const std::string& problem) {
    std::string record = text;
    gen_remove_leading_and_trailing_white_spaces(record);
    const std::string warning = gen_escape_control_characters(
                                    part_list + ":" + std::to_string(line) + ": unreadable record skipped (" +
                                    problem + "): " + quoted(record, k_quoted_record_length)) +
                                "\n";
    std::fflush(stdout);
    std::fputs(warning.c_str(), stderr);
}

// Whether `part` starts with `prefix`, without regard to case.
bool has_prefix_no_case(const std::string& part, const std::string& prefix) {
    return part.size() >= prefix.size() && stl_tolower(part.substr(0, prefix.size())) == stl_tolower(prefix);
}

// Progress dots: groups of five, fifty to an indented row.
void print_progress(DWORD& counter) {
    std::string dots;
    if (counter % 50 == 0) {
        dots += "   ";
    }
    dots += ".";
    if (counter % 5 == 4) {
        dots += " ";
    }
    if (counter % 50 == 49) {
        dots += "\n";
    }
    print(dots);
    ++counter;
}

} // namespace

PGMD_SFL_IMAGES_CHECKER::PGMD_SFL_IMAGES_CHECKER() = default;

PGMD_SFL_IMAGES_CHECKER::~PGMD_SFL_IMAGES_CHECKER() {
    m_keyword_list.clear();
    m_replacement_list.clear();
}

// ---------------------------------------------------------------------------
// Part-list scan
// ---------------------------------------------------------------------------

bool PGMD_SFL_IMAGES_CHECKER::check_sfl_images() {
    const std::string part_list = gen_get_unshipped_data_fullpath() + "/pgm_db/pgm_parts.txt";
    const std::string sfl_folder = PGM_COMMON::pgm_get_common_programmer() + "/helper_sofs/";
    print("Checking the input file and SFL destination folder ...\n");
    print("   Input file: " + part_list + "\n");
    print("   SFL folder: " + sfl_folder + "\n\n");
    print("Analyzing pgm_parts.txt ...\n\n");

    PART_LIST_READER infile(part_list);
    PGMD_ASSERT(infile.good());

    const std::string prefix = site_setting("part_number_prefix");
    std::string old_flow_list;
    std::vector<std::string> missing_sfl;
    std::vector<std::string> missing_part_name;
    std::vector<DWORD> missing_part_package;
    std::string report;
    DWORD counter = 0;
    m_unreadable_records = 0;
    auto present = [&](const std::string& sfl) { return FIO_FILE_SYSTEM::exists(sfl_folder + "/" + sfl); };

    std::vector<std::string> tokens;
    while (infile.next(tokens)) {
        if (tokens[0][0] == '/') {
            continue;
        }
        PART_RECORD record;
        const std::string problem = read_record(tokens, record);
        print_progress(counter);
        const auto unreadable = [&](const std::string& why) {
            warn_unreadable_record(part_list, infile.line_number(), infile.line(), why);
            ++m_unreadable_records;
        };
        if (!problem.empty()) {
            unreadable(problem);
            continue;
        }
        const std::string& part = record.part;
        if (marked_not_checked(record)) {
            continue;
        }
        if (!record.has(16)) {
            unreadable("the line ends after field " + std::to_string(record.fields));
            continue;
        }
        if (PGMDEV_DEVICE_GRAMMAR_MGR::get_package_name(part, true).empty()) {
            continue;
        }
        const DWORD family = dstr_get_dev_family_enum_by_string(record.family_name);
        if (family == DEV_FAMILY_NONE || is_listed(k_skip_families, family)) {
            continue;
        }
        if (is_listed(k_old_flow_families, family)) {
            if (!has_prefix_no_case(part, prefix)) {
                continue;
            }
            const std::string standard = get_sfl_name(part, true, false, "");
            if (!present(standard)) {
                old_flow_list += "   " + standard + " (" + part + " )\n";
            }
            const std::string enhanced = get_sfl_name(part, true, true, "");
            if (!present(enhanced)) {
                old_flow_list += "   " + enhanced + " (" + part + ")\n";
            }
            continue;
        }
        // Only the new flow names its image after the IDCODE of field 17.
        DWORD idcode = 0;
        if (!record.has(17)) {
            unreadable("field 17, the IDCODE, is missing");
            continue;
        }
        if (!read_idcode(record.idcode_text, idcode)) {
            unreadable("field 17 is not an IDCODE (0x and hexadecimal digits, at most 32 bits): '" +
                       quoted(record.idcode_text, k_quoted_field_length) + "'");
            continue;
        }
        const std::string sfl = get_sfl_name(part, false, true, stl_raw_sprintf("0x%08x", idcode));
        if (!present(sfl)) {
            record_missing_image(sfl, part, record.package, missing_sfl, missing_part_name,
                                 missing_part_package);
        }
    }
    if (const std::string stopped = infile.problem(); !stopped.empty()) {
        std::fflush(stdout);
        std::fputs(
            (gen_escape_control_characters(stopped) + "; the rest of the part list was not read\n").c_str(),
            stderr);
        ++m_unreadable_records;
    }
    print("\n\n");
    print("Finished checking the pgm_parts.txt\n\n");

    bool missing = false;
    if (old_flow_list.empty()) {
        report_text(report, "No SFL image is missing using old flow\n\n");
    } else {
        report_text(report, "SFL image(s) that is missing using old flow:\n\n");
        report_text(report, old_flow_list + "\n");
        missing = true;
    }
    PGMD_ASSERT(missing_sfl.size() == missing_part_name.size() &&
                missing_sfl.size() == missing_part_package.size());
    if (missing_sfl.empty()) {
        report_text(report, "No SFL image is missing using new flow\n\n");
    } else {
        report_text(report, "SFL image(s) that is missing using new flow:\n\n");
        for (size_t i = 0; i < missing_sfl.size(); ++i) {
            report_text(report, "   " + missing_sfl[i] + " (" + missing_part_name[i] + ")\n");
        }
        report_text(report, "\n");
        missing = true;

        if (!m_generate) {
            report_text(report, "No SFL image generated: the check only reports\n\n");
        } else if (const std::string problem = network_folder_problem(); !problem.empty()) {
            // One error for every image: none can be generated.
            report_text(report,
                        "Auto generate SFL image(s):\n\n      Fail to auto-gen SFL image(s) because " +
                            problem + "\n\n");
        } else {
            report_text(report, "Auto generate SFL image(s):\n\n");
            for (size_t i = 0; i < missing_sfl.size(); ++i) {
                generate_sfl(report, missing_sfl[i], missing_part_name[i]);
            }
            report += "\n";
        }
    }
    if (missing && m_mail) {
        const std::vector<PGM_COMMON_INI_EMAIL_ADDR_ENUM> recipients = {
            PGM_COMMON_EMAIL_PROGRAMMER_TEAM, PGM_COMMON_EMAIL_DEVICE_DATA, PGM_COMMON_EMAIL_SFL_OWNER,
            PGM_COMMON_EMAIL_LAB, PGM_COMMON_EMAIL_DATABASE_ADMIN};
        std::fflush(stdout);
        PGM_COMMON::send_auto_email_file(recipients, k_mail_subject, report, false, "", {}, {});
    }
    return missing;
}

void PGMD_SFL_IMAGES_CHECKER::record_missing_image(const std::string& sfl, const std::string& part,
                                                   DWORD package, std::vector<std::string>& missing_sfl,
                                                   std::vector<std::string>& missing_part_name,
                                                   std::vector<DWORD>& missing_part_package) {
    PGMD_ASSERT(missing_sfl.size() == missing_part_name.size() &&
                missing_sfl.size() == missing_part_package.size());
    DWORD device_index = 0;
    while (device_index < DWORD(missing_sfl.size()) && missing_sfl[device_index] != sfl) {
        ++device_index;
    }
    if (device_index == DWORD(missing_sfl.size())) {
        missing_sfl.push_back(sfl);
        missing_part_name.push_back(part);
        missing_part_package.push_back(package);
        return;
    }
    PGMD_ASSERT(device_index < DWORD(missing_sfl.size()));
    if (package > missing_part_package[device_index]) {
        missing_part_name[device_index] = part;
        missing_part_package[device_index] = package;
    }
}

std::string PGMD_SFL_IMAGES_CHECKER::get_sfl_name(std::string part, bool use_pgm_name, bool enhanced,
                                                  std::string idcode_string) {
    if (use_pgm_name) {
        const std::string pgm_name = stl_tolower(PGMDEV_DEVICE_GRAMMAR_MGR::get_pgm_name(part, false, false));
        PGMD_ASSERT(!pgm_name.empty());
        return (enhanced ? "sfl_enhanced_" : "sfl_") + pgm_name + ".sof";
    }
    PGMD_ASSERT(enhanced);
    PGMD_ASSERT(idcode_string.find("0x") == 0);
    const DEV_PART_MANAGER part_manager;
    const DEV_PART_ENUM part_enum = part_manager.get_part_enum_by_string(part);
    if (part_enum == DEV_PART_INVALID) {
        PGMD_INTERNAL_ERROR("part != DEV_PART_INVALID");
    }
    const DWORD pof_id = part_manager.get_pof_id_of(part_enum);
    return stl_tolower(stl_raw_sprintf("sfl_enhanced_%02x_%s.sof", pof_id, idcode_string.substr(2).c_str()));
}

std::string PGMD_SFL_IMAGES_CHECKER::check_sfl_name(std::string part, DWORD pof_id) {
    PGM_DEVICE_INDEX device_index;
    const PGM_DEVICE* device = device_index.lookup_device(part, NULL);
    if (device == NULL) {
        PGMD_INTERNAL_ERROR("device != NULL");
    }
    const DWORD idcode = device->jtag_info().idcode(0);
    return stl_tolower(MEM_DETAIL::stl_raw_sprintf("sfl_enhanced_%02x_%08x.sof", pof_id, idcode));
}

// ---------------------------------------------------------------------------
// SFL project generation
// ---------------------------------------------------------------------------

void PGMD_SFL_IMAGES_CHECKER::generate_sfl(std::string& report, std::string sfl, std::string part) {
    std::string project_name;
    std::string sfl_path;
    std::string alternative_sfl_path;
    get_sfl_proj_name(sfl, project_name, sfl_path, alternative_sfl_path);
    report_text(report, "   Generating SFL for part " + part + "\n");
    // The device data decides the name of the generated image; when the part
    // list's IDCODE gives another, generating would replace the project of an
    // image the scan did not ask for.
    const DEV_PART_MANAGER part_manager;
    const DEV_PART_ENUM part_enum = part_manager.get_part_enum_by_string(part);
    const std::string device_sfl = check_sfl_name(part, part_manager.get_pof_id_of(part_enum));
    const bool expected_exists = FIO_FILE_SYSTEM::exists(sfl_path);
    if (device_sfl != sfl) {
        report_text(report, "      Fail to auto-gen " + sfl +
                                " because the device data gives the part the image " + device_sfl +
                                "; check its IDCODE in the part list\n");
    } else if (!expected_exists && !FIO_FILE_SYSTEM::exists(alternative_sfl_path)) {
        DWORD family = DEV_FAMILY_NONE;
        std::string checked_sfl;
        std::string message;
        generate_sfl_image(part, true, &family, &checked_sfl, &message);
        PGMD_ASSERT(sfl == checked_sfl);
        report += message;
    } else {
        report_text(report, "      " + (expected_exists ? sfl_path : alternative_sfl_path) +
                                " already exists, engineer please copy it to database\n" +
                                "      Please check PN and SJ drive\n");
    }
    report_text(report, "\n");
}

bool PGMD_SFL_IMAGES_CHECKER::generate_sfl_image(std::string part, bool auto_gen, DWORD* family,
                                                 std::string* sfl_name, std::string* message) {
    bool result = false;
    std::string text;
    const DEV_PART_MANAGER part_manager;
    const DEV_PART_ENUM part_enum = part_manager.get_part_enum_by_string(part);
    PGMD_ASSERT(!auto_gen || dstr_is_valid_dev_part_enum(part_enum));
    if (!dstr_is_valid_dev_part_enum(part_enum)) {
        text = "      Invalid DUT name\n";
    } else {
        text = build_sfl_project(part, part_enum, auto_gen, family, sfl_name, result);
    }
    print(text);
    if (message) {
        *message = text;
    }
    return result;
}

std::string PGMD_SFL_IMAGES_CHECKER::build_sfl_project(const std::string& part, DEV_PART_ENUM part_enum,
                                                       bool auto_gen, DWORD* family, std::string* sfl_name,
                                                       bool& result) {
    const DEV_PART_MANAGER part_manager;
    const DWORD family_enum = part_manager.get_family_of(part_enum);
    const std::string sfl = check_sfl_name(part, part_manager.get_pof_id_of(part_enum));
    std::string project_name;
    std::string sfl_path;
    std::string alternative_sfl_path;
    const std::string project_folder = get_sfl_proj_name(sfl, project_name, sfl_path, alternative_sfl_path);
    if (sfl_name) {
        *sfl_name = sfl;
    }
    if (family) {
        *family = family_enum;
    }
    const std::string fail = "      Fail to auto-gen " + sfl + " because ";
    const PGMD_SFL_FAMILY_SETTING& setting = find_family_setting(family_enum);
    if (setting.family_name.empty()) {
        return fail + "family " + dstr_get_user_string(static_cast<DEV_FAMILY_ENUM>(family_enum)) +
               " has no SFL project settings\n";
    }
    if (!is_safe_project_folder(sfl_network_folder(), project_name)) {
        return fail +
               "the SFL network folder setting is not a safe absolute folder: " + sfl_network_folder() + "\n";
    }
    if (const std::string problem = network_folder_problem(); !problem.empty()) {
        return fail + problem + "\n";
    }

    m_keyword_list.clear();
    m_replacement_list.clear();
    // An earlier project that cannot be removed must not pass for the new one.
    if (run_command("rm -rf " + thr_shell_quote(project_folder)) != 0 ||
        FIO_FILE_SYSTEM::exists(project_folder)) {
        return fail + "fail to remove the earlier project " + project_folder + "\n";
    }
    if (run_command("mkdir " + thr_shell_quote(project_folder)) != 0 ||
        !FIO_FILE_SYSTEM::is_directory(project_folder.c_str())) {
        return fail + "fail to mkdir " + project_folder + "\n";
    }

    const std::string keywords[][2] = {
        {"DEVICE_NAME", dstr_get_user_string(part_enum)},
        {"FAMILY_NAME", setting.family_name},
        {"PROJECT_NAME", project_name},
        {"FAKE_FAMILY", setting.fake_family},
        {"NCSO_WIDTH", setting.ncso_width},
        {"IO_VOLTAGE", setting.io_voltage},
        {"CONFIG_SCHEME", setting.config_scheme},
        {"QUAD", setting.quad},
        {"INI_VAR", setting.ini_var},
        {"ENABLE_ADVANCED_DEV_INI", auto_gen ? "" : k_manual_advanced_ini},
    };
    for (const auto& row : keywords) {
        m_keyword_list.push_back(row[0]);
        m_replacement_list.push_back(row[1]);
    }

    const std::string templates = gen_get_unshipped_data_fullpath() + "/pgm_db/";
    const std::string project_base = project_folder + "/" + project_name;
    const std::string copies[][2] = {{templates + "sfl.tcl", project_base + ".tcl"},
                                     {templates + "sfl.v", project_base + ".v"},
                                     {templates + "sfl_win.pl", project_base + ".pl"}};
    for (const auto& copy : copies) {
        if (!copy_and_convert_file(FIO_PATH(copy[0]), FIO_PATH(copy[1]))) {
            return fail + "fail to generate source file\n";
        }
    }

    const std::string command = "perl " + thr_shell_quote(project_base + ".pl");
    if (run_command(command) != 0) {
        return fail + "fail to perl the " + command + "\n";
    }
    const bool expected_exists = FIO_FILE_SYSTEM::exists(sfl_path);
    if (!expected_exists && !FIO_FILE_SYSTEM::exists(alternative_sfl_path)) {
        return fail + "of compilation error\n";
    }
    result = true;
    return "      Successfully auto-gen " + sfl + "\n" + "      " +
           (expected_exists ? sfl_path : alternative_sfl_path) +
           " already exists, engineer please copy it to database\n" + "      Please check PN and SJ drive\n" +
           "      This is engineer responsiblity to double check the project setting\n";
}

std::string PGMD_SFL_IMAGES_CHECKER::get_sfl_proj_name(std::string sfl, std::string& project_name,
                                                       std::string& sfl_path,
                                                       std::string& alternative_sfl_path) {
    project_name = sfl.substr(0, sfl.size() >= 4 ? sfl.size() - 4 : 0);
    const std::string project_folder = sfl_network_folder() + project_name;
    sfl_path = project_folder + "/" + sfl;
    alternative_sfl_path = project_folder + "/output/" + sfl;
    return project_folder;
}

bool PGMD_SFL_IMAGES_CHECKER::copy_and_convert_file(FIO_PATH from, FIO_PATH to) {
    PGMD_KH_GENERATOR files;
    const DWORD count = files.get_file_line(from);
    if (count == 0) {
        return false;
    }
    std::unique_ptr<std::string[]> data(files.get_file_data(from, count));
    if (data == NULL) {
        PGMD_INTERNAL_ERROR("data != NULL");
    }
    // An empty template (read as one empty line) or one of blank lines only
    // would make an empty project file: no source, as when it is missing.
    bool blank = true;
    for (DWORD i = 0; i < count && blank; ++i) {
        blank = data[i].find_first_not_of(" \t\r\v\f") == std::string::npos;
    }
    if (blank) {
        return false;
    }
    bool result = false;
    if (convert_file_data(data.get(), count)) {
        result = files.write_file(to, data.get(), count);
    }
    return result;
}

bool PGMD_SFL_IMAGES_CHECKER::convert_file_data(std::string* data, DWORD count) {
    PGMD_ASSERT(m_keyword_list.size() > 0);
    PGMD_ASSERT(m_keyword_list.size() == m_replacement_list.size());
    for (DWORD i = 0; i < count; ++i) {
        std::string line = data[i];
        size_t start = line.find(PGMD_SFL_KEYWORD_OPENER);
        size_t end = start == std::string::npos
                         ? std::string::npos
                         : line.find(PGMD_SFL_KEYWORD_CLOSER, start + PGMD_SFL_KEYWORD_OPENER_LENGTH);
        while (start != std::string::npos && end != std::string::npos) {
            const std::string keyword = line.substr(start + PGMD_SFL_KEYWORD_OPENER_LENGTH,
                                                    end - start - PGMD_SFL_KEYWORD_OPENER_LENGTH);
            bool found = false;
            size_t index = 0;
            for (; index < m_keyword_list.size(); ++index) {
                if (m_keyword_list[index] == keyword) {
                    found = true;
                    break;
                }
            }
            PGMD_ASSERT(found);
            line.replace(start, end - start + PGMD_SFL_KEYWORD_CLOSER.size(), m_replacement_list[index]);
            start = line.find(PGMD_SFL_KEYWORD_OPENER);
            end = start == std::string::npos
                      ? std::string::npos
                      : line.find(PGMD_SFL_KEYWORD_CLOSER, start + PGMD_SFL_KEYWORD_OPENER_LENGTH);
        }
        data[i] = line;
    }
    return true;
}
