// PGMD_KH_GENERATOR: the test planner and programming-file generator.
//
// This header holds the test command language (line classification, field
// parsing, database lookups, number helpers) and the planner (ordering of test
// cases with reasons, the process plan, the super-mode description line),
// pgmd_kh_generator.cpp; the script and template machinery (file primitives,
// path operations, perl drivers, keyword substitution),
// pgmd_kh_generator_templates.cpp; and the programming-file generation of the
// process plan with the names of generated files, pgmd_kh_generator_files.cpp.
#pragma once

#include "pgmd_common.h"
#include "pgmd_kh_template_tables.h"

#include "fio/fio.h"

#include <string>
#include <vector>

enum PGMD_KH_TEST : DWORD {
    PGMD_KH_CMD_TEST = 0,
    PGMD_KH_PROCESS_TEST = 1,
    PGMD_KH_INVALID_TEST = 2,
};

// Folders of the installation (get_orvant_path).
enum PGMD_ORVANT_PATH_TYPE : DWORD {
    PGMD_ORVANT_DEVICE_DB_PATH = 0,
    PGMD_ORVANT_UNSHIPPED_DATA_PATH = 1,
};

// Pieces of a generated perl driver (construct_perl).
enum PGMD_PERL_TYPE : DWORD {
    PGMD_PERL_CREATE_STATUS = 0,
    PGMD_PERL_CHDIR = 1,
    PGMD_PERL_Q_SH = 2,
    PGMD_PERL_PRINT_STATUS = 3,
};

// Texts shared by the template machinery and the file generation.
extern const std::string PGMD_KH_KEYWORD_OPENER;     // "&KH_AUTO_"
extern const std::string PGMD_KH_KEYWORD_CLOSER;     // "&"
extern const std::string PGMD_KH_REMOVE_LINE_VALUE;  // "-"
extern const std::string PGMD_KH_JOIN_MARKER;        // "^^"
extern const std::string PGMD_KH_FLASH_TYPE_OPENER;  // "#KH_AUTO_SUPPORT_"
extern const std::string PGMD_KH_FLASH_TYPE_CLOSER;  // "#"
extern const std::string PGMD_KH_COMPILE_ERROR_LINE; // "PGMD error in compiling"
extern const std::string PGMD_KH_DESIGN_TYPE_CMP;    // "_cmp"
extern const std::string PGMD_DATA_FOLDER;           // "pgm_db"
extern const std::string PGMD_JIC_EXT;               // ".jic"

enum PGMD_KH_PROCESS_TYPE : DWORD {
    PGMD_KH_PROCESS_GEN_SOF = 0,
    PGMD_KH_PROCESS_GEN_PFL_IP = 1,
    PGMD_KH_PROCESS_GEN_JIC = 2,
    PGMD_KH_PROCESS_GEN_PFL_POF = 3,
    PGMD_KH_PROCESS_NONE = 4,
};

class PGMD_KH_GENERATOR {
public:
    PGMD_KH_GENERATOR() = default;
    ~PGMD_KH_GENERATOR() = default;
    PGMD_KH_GENERATOR(const PGMD_KH_GENERATOR&) = delete;
    PGMD_KH_GENERATOR& operator=(const PGMD_KH_GENERATOR&) = delete;

    // --- test command language ---
    PGMD_KH_TEST check_test_header(std::string line);
    std::vector<std::string> parse_test_cmd(std::string line);
    std::vector<std::string> parse_test_process(PGMD_KH_PROCESS_TYPE& type, bool& minus, std::string line);
    void remove_comment(std::string* line);
    bool get_database_index(DWORD table_index, std::string value, DWORD& index);
    DWORD get_dut_index(std::string dut, bool one_based);
    std::string long_to_short_name(DWORD table_index, std::string long_name);
    bool check_all_digit(std::string text, DWORD& value);
    bool check_all_hex(std::string text, DWORD& value);
    DWORD convert_one_hot_enum_to_index(DWORD one_hot_enum);
    DWORD active_scheme_type(std::string scheme);
    DWORD get_addr(DWORD div, std::string addr);
    std::string get_addr(std::string addr, DWORD div);

    // --- text files, shared with the SFL image checker ---
    // Lines that get_file_data delivers (0 when the file cannot be opened). A
    // file ending with a line end yields one more, empty, line.
    DWORD get_file_line(FIO_PATH file);
    // A new array of `count` lines read from the file; the caller releases it.
    std::string* get_file_data(FIO_PATH file, DWORD count);
    // Writes each line followed by "\n" into a new or truncated file.
    bool write_file(FIO_PATH file, std::string* data, DWORD count);

    // --- file primitives and path operations (shell commands quote their paths) ---
    // "cp FROM TO"; true when the command returns 0.
    bool copy_file(std::string from, std::string to);
    // "rm -rf PATH"; refuses an empty path, "/" and anything outside the
    // working folder (nothing is run then).
    void remove_file(std::string path);
    std::string make_sure_folder_with_seperator(std::string folder);
    std::string make_folder_with_seperator(std::string folder, std::string sub);
    std::string make_folder_file(std::string folder, std::string sub, std::string file);
    std::string make_sure_path_compatible_with_perl(std::string path);
    bool dir_exist_relative_to_current_project(std::string dir);
    bool file_exist_in_dir_relative_to_current_project(std::string dir, std::string file);
    std::string get_orvant_path(PGMD_ORVANT_PATH_TYPE type);

    // --- perl drivers ---
    bool construct_perl(PGMD_PERL_TYPE type, bool create, FIO_PATH script, std::string a, std::string b);
    // True when the compile run failed: the debug file is missing or holds the
    // compile-error line.
    bool check_error(FIO_PATH debug_file);

    // --- templates: read FROM, substitute "&KH_AUTO_<keyword>&" markers, write TO ---
    bool copy_and_convert_file(FIO_PATH from, FIO_PATH to, std::string dut, bool design_cmp);
    bool copy_and_convert_pfl_file(FIO_PATH from, FIO_PATH to, std::string dut, std::string scheme,
                                   std::string memory, std::string project, DWORD card_index, DWORD dut_slot,
                                   DWORD card_slot);
    bool copy_and_convert_simple_pfl_file(FIO_PATH from, FIO_PATH to);
    bool copy_and_convert_pfl_pof_cof_file(FIO_PATH from, FIO_PATH to, std::string dut, std::string page0_sof,
                                           std::string page1_sof);
    bool copy_and_convert_pof_cdf_file(FIO_PATH from, FIO_PATH to, std::string sof_dir, std::string sof_file,
                                       std::string pof, std::string flash_device);
    void create_pfl_replacement_data(std::string project, DWORD memory, DWORD fpga_data_width, DWORD msel,
                                     DWORD msel_cmp, DWORD jtag_msel);
    // Keyword rewriting of an array of lines, in place.
    bool convert_file_data(std::string* data, DWORD lines, DWORD dut, bool design_cmp);
    bool convert_file_pfl_data(std::string* data, DWORD lines, DWORD dut_column, DWORD dut_slot,
                               DWORD card_index, DWORD card_slot);
    bool convert_file_simple_pfl_data(std::string* data, DWORD lines);
    // Joins "^^" blocks into single lines; a new array (null when there is no block).
    std::string* compact_data(std::string* data, DWORD& line_count);
    // Keeps the lines for the memory's flash type (see "#KH_AUTO_SUPPORT_").
    void get_rid_invalid_flash(std::string** data, DWORD& line_count, DWORD memory);

    // --- programming-file generation ---
    bool generate_raw_file(DWORD count, std::string* processes, std::string* slot_duts);
    // With `regenerate` set, generate_raw_file builds every file again instead of
    // reusing one that an earlier run left in the working folder.
    void set_regenerate(bool regenerate) { m_regenerate = regenerate; }
    // Writes the COF of one serial configuration device and converts it into
    // the JIC `jic`; with `set_ini_options` the conversion runs with user ini
    // variable 93 holding the VCCPGM and clock codes (set back to 0 after).
    bool generate_jic_file(std::string jic, std::string dut, std::string scheme, std::string vccpgm,
                           std::string clock, std::string page0_sof, std::string page1_sof,
                           DWORD flash_device, bool single_page, bool set_ini_options);
    bool check_active_flash_density_and_scheme(std::string dut, std::string scheme, DWORD flash_device,
                                               bool& single);
    DWORD get_dut_config_information(const PGMD_KH_SCHEME_INFO* ratio_record,
                                     const PGMD_KH_SCHEME_INFO* msel_record, DWORD scheme, bool compression,
                                     bool encryption, DWORD& width, DWORD& ratio, DWORD& msel,
                                     DWORD& jtag_msel);
    DWORD get_flash_card_from_flash(std::string memory);
    std::string hack_jic_file(std::string jic, std::string suffix);
    std::string get_pfl_pof_path(DWORD dut);
    std::string get_sfl_jic(DWORD dut, DWORD scheme, DWORD clock, DWORD vccpgm);
    std::string get_pfl_path(DWORD dut, DWORD scheme, DWORD memory, std::string* slot_duts, bool& dut_found,
                             bool& card_found);
    std::string get_pfl_proj(std::string dut, std::string card_code, std::string memory, std::string scheme,
                             std::string* slot_duts, DWORD card_index, DWORD& dut_slot, DWORD& card_slot,
                             bool& dut_found, bool& card_found);
    std::string gen_flash_cdf(FIO_PATH sof, FIO_PATH pof, std::string flash_device, bool program);

    // --- planner ---
    std::string* optimize_test_case(DWORD count, std::string* tests);
    std::vector<std::string> determine_process(DWORD count, std::string* tests);
    std::string get_supermode_test_string(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory,
                                          bool compression);

private:
    // Cuts the fields between successive '@' markers of `line`, starting at the
    // first '@', into `fields`; the last field ends at `last_end`.
    void cut_fields(const std::string& line, size_t first_at, size_t field_count, size_t last_end,
                    std::vector<std::string>& fields);
    // One stable sorting pass of the tests and their parsed fields by one field.
    void reorganize_type(std::vector<std::string>* parsed, std::string* tests, DWORD count, DWORD field);
    // The reason for each test of a sorted list; a new array the caller releases.

    std::string* generate_comment(std::vector<std::string>* parsed, DWORD count);

    // --- template machinery helpers ---
    // Reads a template, applies `rewrite` to its lines, joins "^^" blocks when
    // `join` is set and writes the result; false when nothing was written.
    template <class REWRITE>
    bool copy_and_rewrite(const FIO_PATH& from, const FIO_PATH& to, bool join, REWRITE rewrite);
    void clear_keywords();
    void add_keyword(const std::string& keyword, const std::string& replacement);
    // The replacement of a keyword of m_keywords; false when it is not listed.
    bool find_keyword(const std::string& keyword, std::string& replacement) const;
    // Rewrites the markers of one line with `lookup` (keyword -> value, "-" removes the line).
    template <class LOOKUP> void convert_line(std::string& line, LOOKUP lookup);

    // --- file generation helpers ---
    struct PGMD_KH_GEN_CONTEXT;
    bool generate_sof(PGMD_KH_GEN_CONTEXT& context, DWORD dut, bool minus);
    bool generate_pfl_ip(PGMD_KH_GEN_CONTEXT& context, DWORD dut, DWORD scheme, DWORD memory);
    bool generate_pfl_pof(PGMD_KH_GEN_CONTEXT& context, DWORD dut);
    bool generate_jic(PGMD_KH_GEN_CONTEXT& context, DWORD dut, DWORD scheme, DWORD vccpgm, DWORD clock,
                      bool minus);
    // Writes the perl driver of a project, runs it and judges the debug file.
    bool compile_project(PGMD_KH_GEN_CONTEXT& context, const std::string& project_dir,
                         const std::string& project);
    // Resolves the fields of a process line to table rows (exact long names).
    bool resolve_process_fields(PGMD_KH_GEN_CONTEXT& context, PGMD_KH_PROCESS_TYPE type,
                                const std::vector<std::string>& fields, DWORD rows[5]);

    std::vector<std::string> m_keywords;     // keywords of the simple PFL substitution
    std::vector<std::string> m_replacements; // replacement of the keyword at the same position
    bool m_regenerate = false;               // generation rebuilds files that exist
};
