// PGMD_KH_ENGINE: the bench engine. All JTAG traffic with the bench's controller
// FPGA (the kestrel cable) and with the DUT chain (the DUT cable) runs through it.
//
// Layers, bottom up:
// - JTAG session (pgmd_kh_engine.cpp): cable selection, request/open/lock of each
//   side, the translation of JTAG client errors into messages.
// - Scan layer (pgmd_kh_engine_scan.cpp): per-device scan buffers ("manager data")
//   assembled into one instruction or data register scan of the whole chain, the
//   bit helpers and the TAP transition table.
// - Kestrel access (pgmd_kh_engine_kestrel.cpp): the debug-hub node search and the
//   kestrel register read/write protocol.
// - DUT discovery and selection (pgmd_kh_engine_dut.cpp): slot survey, DUT chain
//   set-up, JTAG ID reads, NCONFIG pulse.
// - Power control (pgmd_kh_engine_power.cpp): generated power-control scripts and
//   the remote-update bench's power-cycle commands.
//
// Flows on top:
// - Passive configuration (pgmd_kh_engine_passive.cpp): slot, MSEL, clock ratio,
//   NCONFIG and the whole bitstream in one data-register shift.
// - User-mode verification (pgmd_kh_engine_usermode.cpp): the test design's
//   answers through the kestrel after a configuration.
// - Active configuration and programming (pgmd_kh_engine_active.cpp): serial
//   configuration devices, EKP keys, PFL designs and flash cards.
// - Remote-update endurance tests (pgmd_kh_engine_remote.cpp): the four loops and
//   their status files.
//
// No device stays open between two public calls: every flow opens the side it
// needs and releases handles and buffers on every path, internal errors included
// (scope guards close what is still open).
#pragma once

#include "pgmd_common.h"

#include "fio/fio.h"
#include "pgme/pgme.h"
#include "tpc/tpc.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef uint64_t QWORD;

// The sixteen TAP controller states, in the order of the transition table.
enum PGMD_TPC_STATE : DWORD {
    PGMD_TPC_RST = 0,
    PGMD_TPC_RTI,
    PGMD_TPC_DR,
    PGMD_TPC_CDR,
    PGMD_TPC_SDR,
    PGMD_TPC_E1DR,
    PGMD_TPC_PDR,
    PGMD_TPC_E2DR,
    PGMD_TPC_UDR,
    PGMD_TPC_IR,
    PGMD_TPC_CIR,
    PGMD_TPC_SIR,
    PGMD_TPC_E1IR,
    PGMD_TPC_PIR,
    PGMD_TPC_E2IR,
    PGMD_TPC_UIR,
    PGMD_MAX_STATE
};

// The kestrel's node instructions (data-register widths in the comments).
enum PGMD_KESTREL_IP_INSTRUCTION : DWORD {
    PGMD_KESTREL_IP_SLOT_INFO = 1,              // R 16: four 4-bit card codes
    PGMD_KESTREL_IP_CHAIN_ORDER = 2,            // W 15: DUT chain order and length
    PGMD_KESTREL_IP_DUT_SELECT = 3,             // W 8: selected slots
    PGMD_KESTREL_IP_NCONFIG_PULSE = 4,          // instruction only
    PGMD_KESTREL_IP_CONFIG_STATUS = 5,          // R 2: NSTATUS, CONDONE
    PGMD_KESTREL_IP_CONFIG_DATA_X1 = 6,         // W stream
    PGMD_KESTREL_IP_CONFIG_DATA_X8 = 7,         // W stream
    PGMD_KESTREL_IP_CONFIG_DATA_X16 = 8,        // W stream
    PGMD_KESTREL_IP_CONFIG_DATA_X32 = 9,        // W 32 (preload) or stream
    PGMD_KESTREL_IP_MSEL = 10,                  // W 6
    PGMD_KESTREL_IP_CLOCK_RATIO = 11,           // W 5
    PGMD_KESTREL_IP_CONFIG_DATA_COUNT = 12,     // R 32
    PGMD_KESTREL_IP_USERMODE_SELECT = 13,       // W 4
    PGMD_KESTREL_IP_USERMODE_DATA = 14,         // R 64
    PGMD_KESTREL_IP_POWER = 48,                 // W 48
    PGMD_KESTREL_IP_PFL_CONTROL = 56,           // W 16
    PGMD_KESTREL_IP_REMOTE_UPDATE = 128,        // instruction only
    PGMD_KESTREL_IP_REMOTE_UPDATE_STATUS = 129, // R 1
    PGMD_KESTREL_IP_IDLE = 255,                 // instruction only
};

// Per-device scan buffer; counts are in bits, buffers least significant bit first.
// Between scans both counts are 0 and both buffers empty; the four node fields
// survive buffer resets.
struct PGMD_KH_MANAGER_DATA {
    DWORD write_count = 0;              // bits to shift in (0: one bypass bit)
    std::unique_ptr<BYTE[]> write_data; // ceil(write_count / 8) bytes, or null
    DWORD read_count = 0;               // bits to capture
    std::unique_ptr<BYTE[]> read_data;  // ceil(read_count / 8) bytes, or null
    DWORD ir_length = 0;                // virtual instruction width of the hub
    DWORD address_bits = 0;             // node address width of the hub
    DWORD node_address = 0;             // selected node (1-based)
    DWORD node_version = 0;             // version of the selected node
};

// Scan layout of a DUT chain: where each device's field sits in one scan of the
// whole chain. Devices are indexed by chain position (0 nearest the cable's TDI);
// the device nearest TDO (highest index) takes scan bits from 0, and a device
// without a field takes one bypass bit.
struct PGMD_KH_SCAN_FIELD {
    DWORD offset; // first scan bit of the device
    DWORD length; // bits of the device in the scan (1 for a bypass bit)
};
// `counts[i]` is device i's field length (0: bypass). Returns the fields and the total.
std::vector<PGMD_KH_SCAN_FIELD> pgmd_kh_scan_layout(const std::vector<DWORD>& counts, DWORD& total_bits);

// One attempt of a remote-update endurance test as it ended, handed to the observer of
// set_remote_update_observer after every attempt (the status file holds the same lines).
struct PGMD_KH_RU_ATTEMPT {
    DWORD attempt = 0;              // attempt number, from 0
    std::vector<std::string> lines; // the status lines written for it, each with its line end
    bool can_go_on = false;         // the attempt's result: the test goes on after it
    std::string stop_reason;        // reason of the "Remote Update failed" that ended the test, or ""
};
using PGMD_KH_RU_OBSERVER = std::function<void(const PGMD_KH_RU_ATTEMPT&)>;

class PGMD_KH_ENGINE {
public:
    PGMD_KH_ENGINE();
    ~PGMD_KH_ENGINE();
    PGMD_KH_ENGINE(const PGMD_KH_ENGINE&) = delete;
    PGMD_KH_ENGINE& operator=(const PGMD_KH_ENGINE&) = delete;

    // Supply voltage text per DUT slot, written by the manager.
    std::string m_slot_power[4];

    // --- JTAG session ---
    bool set_tpc_hardware(bool dut, DWORD persistent_id);
    bool set_tpc_hardware(bool dut, std::string name);
    bool check_tpc_hardware();
    const std::string& get_hardware_type(bool dut);
    PGME_PROGRAMMER* get_programmer();

    // --- DUT discovery and selection ---
    bool read_dut_id(bool** is_dut, DWORD** id);
    bool setup_jtag(BYTE* chain_order);
    void set_dut_count(DWORD count);
    // The kestrel's node version found by the last kestrel start-up (PGMD_NONE before any),
    // for the records of a run.
    DWORD get_kestrel_version() const { return m_kestrel_version; }

    // --- power control ---
    // A switch that fails posts no fault of its own: it returns false and keeps why
    // (get_power_failure), and the caller posts what the failure means where it is
    // (a bench fault when the flow needs the switch, a bench warning for a switch-off
    // that only ends a step).
    bool powercntl_bench(bool on, std::vector<std::string>* results, std::string slot0, std::string slot1,
                         std::string slot2, std::string slot3);
    // Why the last powercntl_bench failed ("Power control failed -- the power-control script
    // powercntl.pl exited with status 1"); "" when it worked.
    const std::string& get_power_failure() const { return m_power_failure; }
    bool powercycle_kestrel(bool separate, bool long_off);
    bool double_confirm_powercntl_bench(bool expect_off, std::string* lines, DWORD count);
    // The supply's rail report ("Rail: 1  1.8V  ON", ...) through the same two scripts as
    // powercntl_bench, which send the bare powercntl command only: nothing is switched.
    // False when a script fails or the report is empty (a failing setting is posted).
    bool read_powercntl_bench(std::vector<std::string>& rails);

    // --- passive configuration ---
    bool passive_configure_dut(DWORD dut_index, DWORD slot, DWORD width, DWORD clock_ratio, DWORD msel,
                               DWORD reconfig_msel, DWORD preload, DWORD expected_jtag_id, DWORD data_size,
                               const BYTE* data, bool compressed, bool check_usermode, bool program_ekp_first,
                               bool* condone_failed, std::string ekp, std::vector<std::string>* results);
    // --- user tests ---
    std::string usermode_test(DWORD slot, DWORD selector);
    std::string passive_usermode_test(DWORD slot, DWORD selector, bool compressed);
    // --- active configuration and programming ---
    bool active_configure_dut(DWORD dut_index, DWORD scheme_index, DWORD slot, DWORD msel,
                              DWORD reconfig_msel, DWORD preload, DWORD expected_jtag_id, bool skip_jic,
                              std::string jic, std::vector<std::string>* results);
    bool pfl_passive_configure_dut(std::string pfl_design, bool compressed, DWORD expected_jtag_id,
                                   bool program_pfl, bool& pfl_ok, std::vector<std::string>* results);
    bool program_flash(std::string program_arguments, std::string verify_arguments,
                       std::vector<std::string>* results);
    // --- remote update endurance tests ---
    bool remote_update();
    bool remote_update_with_nconfig();
    bool remote_update_with_nconfig_no_jtag_reclaim();
    bool remote_update_without_powercycle();
    // Called after every attempt of the four tests above (an empty function: none), so that a
    // front end can count the outcomes and show progress while a test runs for hours.
    void set_remote_update_observer(PGMD_KH_RU_OBSERVER observer) { m_ru_observer = std::move(observer); }

private:
    friend struct PGMD_KH_ENGINE_PROBE; // white-box access for the engine's tests and benchmarks

    // --- JTAG session ---
    bool request_hardware(TPC_HARDWARE* hw);
    bool release_hardware(bool dut);
    bool lock_hardware(bool dut);
    bool unlock_hardware(bool dut);
    bool startup_hardware(bool dut, bool find_node);
    void display_hardware_error(bool dut);
    void decode_error(TPC_ERROR code);
    TPC_DEVICE* scan_chain(bool dut, DWORD* device_count, TPC_ERROR& error);
    bool reset_jtag_tap(bool dut);
    // Closes both sides where open and releases every scan record.
    void release_all();

    // --- scan layer ---
    bool load_jtag_instruction(bool dut, DWORD instruction, DWORD active);
    bool read_dr_data(bool dut, DWORD read_count, BYTE* read_data, DWORD active);
    bool write_read_dr_data(bool dut, DWORD write_count, DWORD read_count, QWORD write_value,
                            QWORD* read_value, DWORD active);
    void initial_manager_data(bool dut, DWORD write_count, DWORD read_count, QWORD write_value, DWORD active);
    void reset_manager_data(bool dut, DWORD active);
    bool read_write_manager_data(bool dut, bool instruction_register);
    void mem_new_kestrel(bool create);
    void mem_delete_member();
    void mem_new_member();
    void check_null_kestrel_data();
    void check_null_dut_data();
    PGMD_KH_MANAGER_DATA& manager_data(bool dut, DWORD active);
    void manipulate_array(unsigned count, BYTE** des_data, const BYTE* scr_data, unsigned des_offset,
                          unsigned src_offset);
    DWORD extract_dword_from_byte_array(const BYTE* data, DWORD offset, DWORD size);
    DWORD extract_dword_from_qword(QWORD value, DWORD offset, DWORD size);
    QWORD extract_qword_from_byte_array(const BYTE* data, DWORD offset, DWORD size);
    void calculate_transition_param(BYTE* tms, DWORD& count, PGMD_TPC_STATE from, PGMD_TPC_STATE to);
    bool pgmd_dr_multiple_access(TPC_OPEN* device, DWORD single_nbit, DWORD count, const BYTE* src_data,
                                 BYTE** des_data, DWORD src_unit, DWORD des_unit, DWORD pre_bits,
                                 DWORD post_bits, bool stay_in_shift);

    // --- kestrel access ---
    bool load_jtag_virtual_instruction(bool dut, DWORD instruction, DWORD active, bool capture,
                                       bool select_data);
    bool kestrel_simply_read(PGMD_KESTREL_IP_INSTRUCTION instruction, DWORD count, QWORD& value,
                             DWORD wait_cycles);
    bool kestrel_simply_write(PGMD_KESTREL_IP_INSTRUCTION instruction, DWORD count, QWORD value, bool commit);
    // Sends a TMS/TDI stream of kestrel scans; JTAG client errors are posted. Error 87 (a broken
    // chain) is passed over, as the scan layer does, unless the captured bits are a register's
    // value (`reads_register`): then it is a failure.
    bool run_kestrel_stream(DWORD length, const BYTE* tdi, const BYTE* tms, BYTE* tdo, bool reads_register);
    // The same on either side's open device (the scans of a stream reach every device of its chain).
    bool run_kestrel_stream(TPC_OPEN* device, DWORD length, const BYTE* tdi, const BYTE* tms, BYTE* tdo,
                            bool reads_register);
    bool determine_kestrel_sld_node();
    bool determine_dut_sld_node(DWORD active, PGM_JIC_ID ip);
    // Reads one 32-bit hub information word as eight 4-bit captures, sent as one stream.
    bool read_hub_word(bool dut, DWORD active, DWORD& word);
    // Resets the hub's VIR and reads the hub word; N and the node words follow.
    bool start_hub_read(bool dut, DWORD active, DWORD& hub_word);
    // Reads the hub of the kestrel (dut false) or of DUT `active` and finds node `node_id`; fills the
    // record's node fields and posts PGMD_COMMON_IP_NOT_FOUND when it is missing. Callers check the widths.
    bool search_hub_node(bool dut, DWORD active, DWORD node_id, PGMD_KH_MANAGER_DATA& record);

    // --- DUT discovery and selection ---
    bool configure_kestrel_image();
    bool kestrel_read_dut_count(bool** is_dut, DWORD** id);
    bool kestrel_dut_read_dut_id(bool** is_dut, DWORD** id);
    bool dut_read_jtag_id(DWORD& id, DWORD active);
    bool kestrel_set_active_dut(BYTE* chain_order, bool started, bool find_node);
    bool kestrel_set_single_active_dut(DWORD slot, bool started, bool find_node);
    bool kestrel_write_chain_order(DWORD value, bool started, bool find_node);
    bool kestrel_reconfigure_dut();
    bool kestrel_set_config_dut_index(bool* slots, bool jtag);
    // Kestrel start-up with `display_hardware_error` on failure.
    bool start_kestrel(bool find_node);
    // Sets up one position of the DUT chain; false when a step failed.
    bool setup_chain_position(DWORD position, DWORD slot, BYTE* chain_order, DWORD in_chain_mask, bool& ok);

    // --- power control ---
    bool create_powercntl_perl(FIO_PATH script, bool on);
    bool create_powercntl_python(FIO_PATH script, std::string capture_file, bool on, std::string slot0,
                                 std::string slot1, std::string slot2, std::string slot3,
                                 std::vector<std::string>* results);
    // The perl script that runs the python script `python_name` on the power-control host.
    bool write_powercntl_perl(FIO_PATH script, const std::string& python_name);
    // The python script: log in, telnet to the supply with its output into `capture_file`,
    // send `command` ("" = none) and then the bare powercntl report.
    bool write_powercntl_python(FIO_PATH script, const std::string& capture_file, const std::string& command);
    // Writes one power-control script (owner only); when it cannot, posts
    // PGMD_COMMON_FILE_NOT_WRITTEN and keeps the file and the reason in m_script_error.
    bool write_script(const std::string& path, const std::vector<std::string>& lines);
    bool powercntl_kestrel(bool on);
    int run_power_command(const std::string& command);

    // --- configuration flows ---
    using STATUS_WRITER = std::function<void(const std::string&)>;
    bool kestrel_configure_dut(DWORD slot, DWORD width, DWORD clock_ratio, DWORD msel, DWORD reconfig_msel,
                               DWORD preload, DWORD expected_jtag_id, DWORD data_size, const BYTE* data,
                               bool compressed, bool check_usermode, bool program_ekp_first,
                               bool* condone_failed, std::string ekp, std::vector<std::string>* results);
    bool kestrel_preload_dut_data(DWORD preload);
    bool pulse_dut_nconfig(DWORD active);
    bool kestrel_check_condone(DWORD limit);
    void kestrel_read_error_count(std::vector<std::string>* results);
    bool kestrel_check_usermode(DWORD condone_limit, DWORD expected_jtag_id, BYTE mode, bool compressed,
                                bool keep_going, bool ru_possible, std::string label, bool check_usermode,
                                bool* condone_failed, std::vector<std::string>* results);
    bool check_after_remote_update(DWORD expected_jtag_id, bool keep_going,
                                   std::vector<std::string>* results);
    bool kestrel_check_usermode_status(BYTE selector, QWORD& value);
    bool kestrel_check_usermode_string(BYTE selector, QWORD value, bool compressed,
                                       std::vector<std::string>* results);
    bool kestrel_check_usermode_jtag_id(DWORD expected, DWORD read, std::vector<std::string>* results);
    std::string read_user_test_line(DWORD slot, DWORD selector);
    bool reset_pfl();
    bool condone_high_before_pfl_start();
    bool start_pfl(bool compressed);
    bool program_dut_jic(std::string jic, bool detect, DWORD& active_flash, bool skip_jic,
                         std::vector<std::string>* results);
    bool program_ekp(std::string ekp, std::vector<std::string>* results);
    bool remote_update_startup_hardware(DWORD attempt);
    // How a remote-update trigger is sent: the REMOTE_UPDATE load alone (the NCONFIG variant: the
    // device reconfigures at once), or followed by the IDLE load with the second or the first
    // load's result as the outcome.
    enum class RU_TRIGGER { FIRST_LOAD_ONLY, BOTH_LOADS, BOTH_LOADS_FIRST_DECIDES };
    bool trigger_remote_update(RU_TRIGGER trigger);
    bool read_pof_error();
    DWORD node_version() const;
    bool run_remote_update_test(const char* start_text, const char* status_name, bool long_off_at_end,
                                const std::function<bool(DWORD, STATUS_WRITER&)>& attempt);
    bool finish_factory_revert(bool outcome, STATUS_WRITER& write);
    bool remote_update_fail(const char* reason);
    bool recovery_pulse(bool outcome);

    // Members, in this order: see the comments.
    std::unique_ptr<PGME_PROGRAMMER> m_programmer;                    // programmer engine
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_chain_elements; // chain description, owned
    std::string m_dut_hardware_name;                                  // display name of the DUT cable
    std::string m_kestrel_hardware_name;                              // display name of the kestrel cable
    bool m_hardware_set = false;                                      // result of the last set_hardware
    DWORD m_hardware_error = 0;                                       // start-up failure bits 0..3
    std::unique_ptr<TPC_HARDWARE> m_kestrel_hardware;                 // kestrel cable record
    std::unique_ptr<TPC_HARDWARE> m_dut_hardware;                     // DUT cable record
    DWORD m_kestrel_hardware_id = 0;                                  // persistent id, 0 = none
    DWORD m_dut_hardware_id = 0;                                      // persistent id, 0 = none
    TPC_CHAIN m_kestrel_chain = 0;                                    // last requested kestrel chain
    TPC_CHAIN m_dut_chain = 0;                                        // last requested DUT chain
    TPC_OPEN* m_kestrel_device = nullptr;                             // open kestrel device chain
    TPC_OPEN* m_dut_device = nullptr;                                 // open DUT device chain
    DWORD m_dut_count = 0;                                            // DUTs in the DUT chain
    std::unique_ptr<PGMD_KH_MANAGER_DATA> m_kestrel_data;             // kestrel scan record
    DWORD m_kestrel_version = PGMD_NONE;                              // kestrel node version last found
    std::unique_ptr<PGMD_KH_MANAGER_DATA[]> m_dut_data;               // one scan record per DUT
    bool m_dut_device_locked = false;                                 // DUT side open and locked
    bool m_kestrel_device_locked = false;                             // kestrel side open and locked
    PGMD_KH_RU_OBSERVER m_ru_observer;                                // told of every remote-update attempt
    PGMD_KH_RU_ATTEMPT* m_ru_attempt = nullptr;                       // the attempt under way, or null
    std::string m_power_failure;                                      // why the last switch failed ("" none)
    std::string m_script_error;                                       // a power script not written, and why
};
