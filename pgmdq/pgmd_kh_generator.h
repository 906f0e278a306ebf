// PGMD_KH_GENERATOR: the test planner and programming-file generator.
//
// This header holds the test command language (line classification, field
// parsing, database lookups, number helpers) and the planner (ordering of test
// cases with reasons, the process plan, the super-mode description line).
#pragma once

#include "pgmd_common.h"

#include "fio/fio.h"

#include <string>
#include <vector>

enum PGMD_KH_TEST : DWORD {
    PGMD_KH_CMD_TEST = 0,
    PGMD_KH_PROCESS_TEST = 1,
    PGMD_KH_INVALID_TEST = 2,
};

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

    // --- planner ---
    std::string* optimize_test_case(DWORD count, std::string* tests);
    std::vector<std::string> determine_process(DWORD count, std::string* tests);
    std::string get_supermode_test_string(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, bool compression);

private:
    // Cuts the fields between successive '@' markers of `line`, starting at the
    // first '@', into `fields`; the last field ends at `last_end`.
    void cut_fields(const std::string& line, size_t first_at, size_t field_count, size_t last_end,
                    std::vector<std::string>& fields);
    // One stable sorting pass of the tests and their parsed fields by one field.
    void reorganize_type(std::vector<std::string>* parsed, std::string* tests, DWORD count, DWORD field);
    // The reason for each test of a sorted list; a new array the caller releases.
    
    std::string* generate_comment(std::vector<std::string>* parsed, DWORD count);
};
