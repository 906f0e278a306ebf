// Shared header of the bench library: basic types, the bench database tables
// (DUTs, schemes, VCCPGM rails, memories, clocks, flash cards and the per-DUT
// capabilities and settings), the message catalogue factories, the posting
// helper and the internal-error checks.
//
// The tables are constant data defined once in pgmd_common.cpp, which also holds
// the messages and PGMD_COMMON; PGMD_COMMON::get_part_name_from_device lives in
// pgmd_common_part.cpp. Each lookup table is an array of PGMD_KH_LIST_ITEM rows
// reached through PGMD_KH_DATABASE by database type; capabilities are bit masks
// over the rows' one-hot values.
#pragma once

#include "msg/msg.h"
#include "stl/stl.h"

#include <cstdint>
#include <string>
#include <vector>

typedef uint32_t DWORD;
typedef uint8_t BYTE;

constexpr DWORD PGMD_NONE = 0xFFFFFFFF; // "not given" / "not found"

// Internal-error checks: the condition's source text is the reported condition.
#define PGMD_ASSERT(condition)                                                                               \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            MSG_INTERNAL_ERROR::report(#condition, "PGMD_COMMON", __FILE__, __LINE__);                       \
        }                                                                                                    \
    } while (0)
#define PGMD_INTERNAL_ERROR(text) MSG_INTERNAL_ERROR::report(text, "PGMD_COMMON", __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Bench database
// ---------------------------------------------------------------------------

enum PGMD_KH_DATABASE_TYPE : DWORD {
    PGMD_KH_DUT_INDEX = 0,
    PGMD_KH_SCHEME_INDEX = 1,
    PGMD_KH_VCCPGM_INDEX = 2,
    PGMD_KH_FLASH_INDEX = 3,
    PGMD_KH_FREQ_INDEX = 4,
    PGMD_KH_FLASH_CARD_INDEX = 5,
    PGMD_KH_DATABASE_COUNT = 6
};

constexpr DWORD PGMD_KH_VCCPGM_COUNT = 4;
constexpr DWORD PGMD_KH_FLASH_CARD_VALID_COUNT = 1;
constexpr DWORD PGMD_KH_DUT_COUNT = 3;
constexpr DWORD PGMD_KH_SCHEME_COUNT = 6;
constexpr DWORD PGMD_KH_MEMORY_COUNT = 7;
constexpr DWORD PGMD_KH_FREQ_COUNT = 6;
constexpr DWORD PGMD_KH_FLASH_CARD_COUNT = 8;
constexpr DWORD PGMD_KH_PFL_MEMORY_COUNT = 6; // memory rows reached through a flash card
constexpr DWORD PGMD_KH_DUT_INFO_COUNT = 4;
constexpr DWORD PGMD_KH_ACTIVE_FLASH_COUNT = 6;
constexpr DWORD PGMD_KH_SCHEME_INFO_COUNT = 12;

// Scheme one-hot codes.
constexpr DWORD PGMD_KH_SCHEME_PS = 1;
constexpr DWORD PGMD_KH_SCHEME_FPPX8 = 2;
constexpr DWORD PGMD_KH_SCHEME_FPPX16 = 4;
constexpr DWORD PGMD_KH_SCHEME_FPPX32 = 8;
constexpr DWORD PGMD_KH_SCHEME_ASX1 = 16;
constexpr DWORD PGMD_KH_SCHEME_ASX4 = 32;
constexpr DWORD PGMD_KH_SCHEME_JTAG = 64; // not a row; understood by the scheme-to-setting mapping

constexpr BYTE PGMD_KH_MSEL_NOT_AVAILABLE = 0x80; // configuration the DUT does not have
constexpr DWORD PGMD_KH_JTAG_MSEL_INDEX = 11;

struct PGMD_KH_LIST_ITEM {
    std::string name;       // long display name
    std::string short_name; // token used in generated names
    DWORD value;            // index, one-hot bit or bit mask, per table
};

struct PGMD_KH_DATABASE_ENTRY {
    DWORD count;                   // rows in the table
    const PGMD_KH_LIST_ITEM* list; // first row
};

extern const PGMD_KH_LIST_ITEM PGMD_KH_DUT_LIST[PGMD_KH_DUT_COUNT];
extern const PGMD_KH_LIST_ITEM PGMD_KH_SCHEME_LIST[PGMD_KH_SCHEME_COUNT];
extern const PGMD_KH_LIST_ITEM PGMD_KH_VCCPGM_LIST[PGMD_KH_VCCPGM_COUNT];
extern const PGMD_KH_LIST_ITEM PGMD_KH_MEMORY_LIST[PGMD_KH_MEMORY_COUNT];
extern const PGMD_KH_LIST_ITEM PGMD_KH_FREQ_LIST[PGMD_KH_FREQ_COUNT];
extern const PGMD_KH_LIST_ITEM PGMD_KH_FLASH_CARD_LIST[PGMD_KH_FLASH_CARD_COUNT];
extern const PGMD_KH_DATABASE_ENTRY PGMD_KH_DATABASE[PGMD_KH_DATABASE_COUNT];

struct PGMD_KH_FLASH_CARD_POWER {
    std::string card;    // card code
    std::string voltage; // supply voltage text
};
extern const PGMD_KH_FLASH_CARD_POWER PGMD_KH_FLASH_CARD_POWER_LIST[PGMD_KH_FLASH_CARD_COUNT];

// MSEL settings or clock-to-data ratios, one byte per configuration index.
struct PGMD_KH_SCHEME_INFO {
    BYTE setting[PGMD_KH_SCHEME_INFO_COUNT];
    BYTE operator[](DWORD index) const { return setting[index]; }
};

struct PGMD_KH_DUT_INFO {
    std::string name;                 // part number ("None" in row 0)
    DWORD passive_scheme;             // scheme bits in passive tests
    DWORD passive_vccpgm;             // VCCPGM bits in passive tests
    DWORD passive_memory;             // memory bits in passive (PFL) tests
    DWORD passive_freq;               // clock bits in passive tests
    DWORD active_scheme;              // scheme bits in active tests
    DWORD active_vccpgm;              // VCCPGM bits in active tests
    DWORD active_memory;              // memory bits in active tests
    DWORD active_freq;                // clock bits in active tests
    DWORD jtag_id;                    // JTAG IDCODE of the device
    DWORD preload;                    // kestrel preload word
    const PGMD_KH_SCHEME_INFO* msel;  // MSEL per configuration index
    const PGMD_KH_SCHEME_INFO* ratio; // clock-to-data ratio per configuration index
    std::string image_size;           // configuration image size, 8 hex digits
    DWORD reserved;                   // trailing number, not read
};
extern const PGMD_KH_DUT_INFO PGMD_KH_DUT_INFO_LIST[PGMD_KH_DUT_INFO_COUNT];

struct PGMD_KH_ACTIVE_FLASH {
    std::string name;      // configuration device name
    std::string quad_type; // "Quad" or "No Quad"
    DWORD density;         // bytes
};
extern const PGMD_KH_ACTIVE_FLASH PGMD_KH_ACTIVE_FLASH_LIST[PGMD_KH_ACTIVE_FLASH_COUNT];

struct PGMD_KH_FLASH_GEOMETRY {
    std::string flash_type;    // PFL flash type keyword
    std::string device_name;   // device name in the chain description
    DWORD density;             // Mbit
    DWORD data_width;          // bits
    DWORD addr_width;          // bits
    DWORD addr_width_overflow; // 0 or 1
    DWORD qspi_count;          // QSPI chips
    DWORD qspi;                // trailing flag, not read
};
extern const PGMD_KH_FLASH_GEOMETRY PGMD_KH_FLASH_GEOMETRY_LIST[PGMD_KH_PFL_MEMORY_COUNT];

// Line headers, process names and slot placeholder.
extern const std::string PGMD_KH_CMD_HEADER;      // "CMD"
extern const std::string PGMD_KH_PROCESS_HEADER;  // "PROCESS"
extern const std::string PGMD_KH_PROCESS_SOF;     // "Generate SOF"
extern const std::string PGMD_KH_PROCESS_PFL_IP;  // "Generate PFL IP"
extern const std::string PGMD_KH_PROCESS_JIC;     // "Generate JIC"
extern const std::string PGMD_KH_PROCESS_PFL_POF; // "Generate PFL POF"
extern const std::string PGMD_KH_NO_CARD;         // "No card attached"

// ---------------------------------------------------------------------------
// Message catalogue
// ---------------------------------------------------------------------------

// Each factory returns a new message the caller owns (an empty MSG_I_NULL or
// MSG_W_NULL when an information or warning number is suppressed).
MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_START(const std::string& text);
MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_FAIL(const std::string& text);
MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_WARN(const std::string& text);
MSG_BASE* PGMD_COMMON_SUCCESS_PROGAM_FLASH(const std::string& text);
MSG_BASE* PGMD_COMMON_FAIL_PROGAM_FLASH(const std::string& text);
MSG_BASE* PGMD_COMMON_TEST_SUMMARY(const std::string& text);
MSG_BASE* PGMD_COMMON_FAILED_TEST_SUMMARY(const std::string& text);
MSG_BASE* PGMD_COMMON_JTAG_CHIAN_SETUP(int32_t device, const std::string& name, int32_t slot);
MSG_BASE* PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP(const std::string& text);
MSG_BASE* PGMD_COMMON_SUCCESS_STRING(const std::string& text);
MSG_BASE* PGMD_COMMON_CONFIG_TPC_ERROR();
MSG_BASE* PGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH(int32_t expected, int32_t found);
MSG_BASE* PGMD_COMMON_IP_NOT_FOUND();
MSG_BASE* PGMD_COMMON_UNKNOWN_HARDWARE();
MSG_BASE* PGMD_COMMON_CHAIN_IN_USE();
MSG_BASE* PGMD_COMMON_DEVICE_IN_USE(const std::string& application);
MSG_BASE* PGMD_COMMON_NET_DOWN();
MSG_BASE* PGMD_COMMON_NOT_RESPONDING();
MSG_BASE* PGMD_COMMON_SERVER_ERROR();
MSG_BASE* PGMD_COMMON_OUT_OF_MEMORY();
MSG_BASE* PGMD_COMMON_PORT_IN_USE();
MSG_BASE* PGMD_COMMON_SERVER_HARDWARE_UNAVAILABLE();
MSG_BASE* PGMD_COMMON_BAD_JTAG_CHAIN();
MSG_BASE* PGMD_COMMON_UNEXPECTED_ERROR(int32_t code);
MSG_BASE* PGMD_COMMON_HARDWARE_STARTUP_ERROR(const std::string& action, const std::string& hardware,
                                             const std::string& port);
MSG_BASE* PGMD_COMMON_MULTIPLE_HARDWARE(const std::string& hardware);
MSG_BASE* PGMD_COMMON_CONFIGURATION_NOT_STARTED(const std::string& reason);
MSG_BASE* PGMD_COMMON_DETECT_USERMODE_STRING_ID(const std::string& text);
MSG_BASE* PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT(const std::string& text);
MSG_BASE* PGMD_COMMON_SUCCESS_RECONFIGURE_DUT();
MSG_BASE* PGMD_COMMON_RECONFIGURE_DUT_WARNING();
MSG_BASE* PGMD_COMMON_CONFIGURATION_CONDONE_FAIL(const std::string& scheme);
MSG_BASE* PGMD_COMMON_PASSIVE_CONFIGURATION_FAIL(int32_t cycles);
MSG_BASE* PGMD_COMMON_PASSIVE_CONFIGURATION_INFO(const std::string& dut, int32_t slot, int32_t width,
                                                 int32_t ratio, int32_t msel, const std::string& preload);
MSG_BASE* PGMD_COMMON_FILE_IO_ERROR(const std::string& file);
// "Process %1 : ..." of the file generation, %1 counting the process lines from 1.
constexpr uint32_t PGMD_COMMON_RAW_FILE_GEN_PASS_ID = 208025;
constexpr uint32_t PGMD_COMMON_RAW_FILE_GEN_FAIL_ID = 208026;
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_PASS(int32_t process, const std::string& text);
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_FAIL(int32_t process, const std::string& text);
// khbench's own entries, numbered from 209001 so that they never meet the catalogue's ranges.
// A report of the bench that belongs to the running test: a missing IP, an EEPROM card, a
// power-control setting, a remote-update trigger that could not be written.
constexpr uint32_t PGMD_COMMON_BENCH_REPORT_ID = 209001;
MSG_BASE* PGMD_COMMON_BENCH_REPORT(const std::string& text);
// A file that an earlier run left in the working folder is empty or does not read as
// its format: it is generated again instead of reused.
constexpr uint32_t PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED_ID = 209002;
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED(int32_t process, const std::string& text);
// A fault of the bench itself that leaves a test without a verdict on its DUT: the power
// control failed, the kestrel image did not load, the slot survey failed.
constexpr uint32_t PGMD_COMMON_BENCH_FAULT_ID = 209003;
MSG_BASE* PGMD_COMMON_BENCH_FAULT(const std::string& text);
// Bench trouble that did not decide its test's verdict, with what it left behind: a
// switch-off that failed after a test or a slot survey ("slots 1 (VV5GXB7N2F40C2 at 2.5 V)
// and 2 (Flash Card 1 at 3.3 V) may still be powered: the switch-off after the test failed
// (Power control failed -- ...)"). A warning that suppress_messages cannot hide: a front end
// reports it with the test (docs/outcomes.md, bench warnings).
constexpr uint32_t PGMD_COMMON_BENCH_WARNING_ID = 209004;
MSG_BASE* PGMD_COMMON_BENCH_WARNING(const std::string& text);
// A file of the run that the library could not write (a power-control script, a file of the
// generation) and the system's reason: "/w/powercntl.pl: cannot be written (No space left
// on device)". The run's own trouble, not the bench's: a front end ends the test as an
// internal error that names the file (docs/outcomes.md).
constexpr uint32_t PGMD_COMMON_FILE_NOT_WRITTEN_ID = 209005;
MSG_BASE* PGMD_COMMON_FILE_NOT_WRITTEN(const std::string& path, const std::string& reason);
// Whether a message reports a fault of the bench rather than of a DUT: a JTAG server or
// cable error (Can't find JTAG Server, JTAG Server not running, chain or device in use,
// hardware that cannot be reached, started or is unknown, an unexpected server error), the
// kestrel IP not loaded, or PGMD_COMMON_BENCH_FAULT. A chain that does not answer or
// cannot be accessed is left out: a DUT in the chain can cause it.
bool pgmd_is_bench_fault(uint32_t message_id);
MSG_BASE* PGMD_COMMON_AS_SETUP_INFO(const std::string& dut, int32_t slot, int32_t msel,
                                    const std::string& preload);

// Registration table: the forty numbers registered at load time and their
// severity codes (0 error, 1 information, 2 warning).
constexpr int PGMD_COMMON_MSG_REGISTER_COUNT = 40;
extern const uint32_t PGMD_COMMON_MSG_IDS[PGMD_COMMON_MSG_REGISTER_COUNT];
extern const int PGMD_COMMON_MSG_SEVERITIES[PGMD_COMMON_MSG_REGISTER_COUNT];

// Fixed-width upper-case hex text of the low `count` digits of `value` (1 to 16),
// zero-padded, with a "0x" prefix when `prefix` is set.
inline std::string convert_to_hex_string(uint64_t value, DWORD count, bool prefix) {
    PGMD_ASSERT(count != 0 && count <= 16);
    static const char k_digits[] = "0123456789ABCDEF";
    std::string text(prefix ? 2 + count : count, '0');
    if (prefix) {
        text[1] = 'x';
    }
    for (DWORD i = 0; i < count; ++i) {
        text[text.size() - 1 - i] = k_digits[(value >> (4 * i)) & 0xF];
    }
    return text;
}

// Posting convention: post the message, append its text to `results` when
// given, then delete it. Takes ownership of `message`.
void pgmd_post(MSG_BASE* message, std::vector<std::string>* results);
// Appends a progress text to `results`, or prints it on standard output when
// no list is given.
void pgmd_progress(const std::string& text, std::vector<std::string>* results);

// ---------------------------------------------------------------------------
// PGMD_COMMON: part names from the device database
// ---------------------------------------------------------------------------

#include "dev/dev.h"

class PGMD_COMMON {
public:
    // The full part name of the device database whose programmer short name is
    // `device_name`, searched among the parts of `family` and `device`:
    // released preferred parts first, then released parts, then all parts.
    // Engineering samples (trait 4) are passed over unless include_all.
    static std::string get_part_name_from_device(const std::string& device_name, DEV_FAMILY_ENUM family,
                                                 DEV_DEVICE_ENUM device, bool include_all);
};
