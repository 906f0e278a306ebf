// PGMD_KH_MANAGER: the front door for bench work. It owns one generator and one
// engine for its whole life, forwards hardware selection and planning to them,
// surveys what sits in the four slots, and prints the supported-value listings
// (pgmd_kh_manager.cpp); validates and carries out configuration requests
// (pgmd_kh_manager_configure.cpp); and runs test lists (pgmd_kh_manager_execute.cpp).
#pragma once

#include "pgmd_common.h"
#include "pgmd_kh_engine.h"
#include "pgmd_kh_generator.h"

#include "fio/fio.h"

#include <string>
#include <vector>

// Where a run of test commands stands between two tests (see execute_test): the
// previous test's DUT and memory, whether the flash holds what a successful
// programming left there, and the number of the next result line.
struct PGMD_KH_TEST_RUN {
    DWORD previous_dut = PGMD_NONE;    // DUT row of the previous test
    DWORD previous_memory = PGMD_NONE; // memory row of the previous test
    bool flash_valid = true;           // the flash still holds the content the previous test left valid
    DWORD sequence = 0;                // number of the next result line
    std::string refusal;               // why the last test was refused without running ("" when it ran)
};

class PGMD_KH_MANAGER {
public:
    PGMD_KH_MANAGER();
    ~PGMD_KH_MANAGER();
    PGMD_KH_MANAGER(const PGMD_KH_MANAGER&) = delete;
    PGMD_KH_MANAGER& operator=(const PGMD_KH_MANAGER&) = delete;

    // --- hardware ---
    bool set_tpc_hardware(bool dut, DWORD persistent_id);
    bool set_tpc_hardware(bool dut, std::string name);
    bool check_tpc_hardware();
    std::string get_hardware_type(bool dut);
    bool setup_jtag(BYTE* data);
    bool read_dut_id(bool** is_jtag_device, DWORD** ids);
    bool diagnose_as(bool, bool, DWORD);
    // Surveys the four slots into `slot_texts` (an array of four strings); `slot`
    // receives the first slot holding `jtag_id` when both are given. The slots are read
    // only when they could be switched on (a bench fault says so when not); a switch-off
    // at the end that fails is a bench warning naming the slots that may still be powered.
    bool read_kestrel_hardware(std::string** slot_texts, DWORD jtag_id, DWORD* slot, bool brief);
    // The kestrel's node version found by the last survey or kestrel start-up of this
    // manager (PGMD_NONE before any).
    DWORD get_kestrel_version();

    // --- text conversions and lookups ---
    bool get_database_index(DWORD type, std::string text, DWORD& index);
    bool check_all_digit(std::string text, DWORD& value);
    bool check_all_hex(std::string text, DWORD& value);
    bool convert_string_to_num(std::string text, DWORD& value);
    std::string convert_to_string(DWORD value, DWORD width);

    // --- planning ---
    std::vector<std::string> determine_process(DWORD count, std::string* tests);
    std::string* optimize_test_case(DWORD count, std::string* tests);

    // --- configuration requests and test execution ---
    bool configure_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq, bool compression,
                       std::string path, bool same_content, bool supermode, DWORD extra_ff,
                       bool design_security, std::vector<std::string>* messages);
    std::vector<std::string> execute_test(DWORD count, std::string* tests, bool same_content);
    // Runs the next test command of a run as execute_test runs each of its tests: appends
    // the result line and the test's messages to `results`. False, with nothing appended
    // and no number used, for a line without fields. `run` carries the flash reuse and the
    // numbering from one test to the next.
    bool execute_next_test(PGMD_KH_TEST_RUN& run, std::string test, bool same_content,
                           std::vector<std::string>& results);
    // Why a configuration request would be refused before any power or JTAG action: a row
    // outside its table ("Invalid DUT", "Invalid Scheme", "Invalid VCCPGM", "Invalid Memory",
    // or "Invalid Frequency" for an active scheme without a clock), with `unknown_row` set,
    // or a combination the DUT does not support ("Invalid Scheme", "Invalid VCCPGM",
    // "Invalid Frequency", "Invalid Memory"). "" when the bench can run it.
    static std::string get_refusal_reason(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq,
                                          bool& unknown_row);
    bool generate_raw_file(DWORD process, std::string* process_line);
    // With `regenerate` set, generate_raw_file rebuilds files that an earlier run left.
    void set_regenerate(bool regenerate) { m_generator->set_regenerate(regenerate); }
    bool remote_update();
    std::string usermode_test(DWORD a, DWORD b);
    std::string passive_usermode_test(DWORD a, DWORD b, bool c);

    // Switches every slot's supply off or on at 1.8 V, with no message list (also for a
    // front end that stopped a test midway and leaves the bench switched off). False when
    // the switch failed; get_power_failure says why, and the caller says what it means.
    bool power_all_slots(bool on);
    // Why the last switch of the supply failed ("" when it worked): the engine's account.
    std::string get_power_failure() { return m_engine->get_power_failure(); }
    // The bench warning of a switch-off that failed after `step` ("the test", "the slot
    // survey"): "slots 1 (VV5GXB7N2F40C2 at 2.5 V) and 2 (Flash Card 1 at 3.3 V) may still be
    // powered: the switch-off after the test failed (Power control failed -- ...)". `texts`
    // are the four slot texts (null: not known, every slot is named), `voltages` the supply
    // texts the slots were switched on with (null: not known).
    static std::string still_powered_warning(const std::string* texts, const std::string* voltages,
                                             const std::string& step, const std::string& failure);

    // --- listings (standard output) ---
    void show_supported_dut();
    bool show_detail_supported_dut(DWORD dut);

private:
    void list_supported_value(DWORD type, DWORD mask, bool store, std::string suffix, bool clear);
    void print_supported_value(DWORD type);
    bool int_configure_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq, bool compression,
                           std::string path, bool same_content, bool in_supermode, DWORD extra_ff,
                           bool design_security, std::vector<std::string>* messages, bool& flash_state,
                           bool clear_messages, std::vector<std::string>* slot_texts, bool* rbf_ready);
    bool configure_located_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq,
                               bool compression, const std::string& path, bool same_content, DWORD extra_ff,
                               bool design_security, std::vector<std::string>* messages, bool& flash_state,
                               std::string* texts, DWORD slot, bool* rbf_ready);
    // Locates the DUT (from `slot_texts` or a survey) into `texts` and `slot`; false when it cannot be
    // found. A DUT that is in no slot is a bench fault naming what the slots hold, as is a survey that
    // failed: the bench, not the DUT, keeps the test from a verdict.
    bool locate_dut(DWORD jtag_id, const std::string& name, std::vector<std::string>* slot_texts,
                    std::string* texts, DWORD& slot);
    // read_kestrel_hardware without posting the warning of its switch-off: `off_warning` receives
    // that warning's text when the switch-off failed ("" when it worked), for the caller to post
    // when the survey ends what it does.
    bool survey_slots(std::string* texts, DWORD jtag_id, DWORD* slot, bool brief, std::string& off_warning);
    bool passive_configure_dut(DWORD dut, DWORD vccpgm, DWORD jtag_id, DWORD slot, DWORD width, DWORD ratio,
                               DWORD msel, DWORD reconfig_msel, DWORD preload, bool compression,
                               std::string path, DWORD extra_ff, bool design_security,
                               std::vector<std::string>* messages, bool* rbf_ready);
    bool design_security_sequence(DWORD dut, DWORD slot, DWORD width, DWORD ratio, DWORD msel,
                                  DWORD reconfig_msel, DWORD preload, DWORD jtag_id, DWORD size,
                                  const BYTE* data, bool compression, const std::string& ekp,
                                  const std::string& faked_ekp, std::vector<std::string>* messages);
    bool pfl_passive_configure_dut(DWORD dut, DWORD scheme, DWORD memory, std::string* slot_texts,
                                   DWORD jtag_id, bool same_content, bool compression,
                                   std::vector<std::string>* messages, bool& flash_state);
    bool active_configure_dut(DWORD dut, DWORD scheme, DWORD freq, DWORD vccpgm, DWORD jtag_id, DWORD slot,
                              DWORD msel, DWORD reconfig_msel, DWORD preload, bool compression,
                              bool same_content, std::string path, std::vector<std::string>* messages);
    bool set_powercntl(std::string* slot_texts, DWORD slot, DWORD vccpgm);
    BYTE* read_rbf(FIO_PATH path, DWORD& size, DWORD extra_ff);

    PGMD_KH_GENERATOR* m_generator;         // owned; created first, deleted first
    PGMD_KH_ENGINE* m_engine;               // owned
    std::vector<std::string> m_string_list; // lines collected for a listing
    std::vector<DWORD> m_string_index_list; // table row of each collected line
};
