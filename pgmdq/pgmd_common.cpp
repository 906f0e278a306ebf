// Bench database tables, message catalogue factories, registration and the
// posting helper. The DUT rows carry fictional part numbers and IDCODEs
// (manufacturer code 0x35A in bits 11..1, bit 0 set).
#include "pgmd_common.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

// ---------------------------------------------------------------------------
// Bench database
// ---------------------------------------------------------------------------

// clang-format off

const PGMD_KH_LIST_ITEM PGMD_KH_DUT_LIST[PGMD_KH_DUT_COUNT] = {
    {"VV5GXB7N2F40C2", "vv5gxb7", 0},
    {"QV5GXA5N1F35C2", "qv5gxa5", 1},
    {"TV5GXA3N2F27C3", "tv5gxa3", 2},
};

// The third fields of this list and the three below are distinct single bits, so any set of
// entries fits in one mask without overlap. The DUT list above instead counts 0, 1, 2.
const PGMD_KH_LIST_ITEM PGMD_KH_SCHEME_LIST[PGMD_KH_SCHEME_COUNT] = {
    {"Passive Serial", "ps", 1},
    {"Fast Passive Parallel x8", "fppx8", 2},
    {"Fast Passive Parallel x16", "fppx16", 4},
    {"Fast Passive Parallel x32", "fppx32", 8},
    {"Active Serial", "asx1", 16},
    {"Active Serial x4", "asx4", 32},
};

const PGMD_KH_LIST_ITEM PGMD_KH_VCCPGM_LIST[PGMD_KH_VCCPGM_COUNT] = {
    {"1.8 V", "1_8v", 1},
    {"2.5 V", "2_5v", 2},
    {"3.0 V", "3_0v", 4},
    {"3.3 V", "3_3v", 8},
};

const PGMD_KH_LIST_ITEM PGMD_KH_MEMORY_LIST[PGMD_KH_MEMORY_COUNT] = {
    {"P30 2Gb 16-bits CFI flash", "cfi1", 1},
    {"2 x P30 2Gb 16-bits CFI flash", "cfi2", 2},
    {"Micron QSPI 256Mb", "qspi1", 4},
    {"2 x Micron QSPI 256Mb", "qspi2", 8},
    {"4 x Micron QSPI 256Mb", "qspi3", 16},
    {"Micron 1Gb 16-bits NAND flash", "nand1", 32},
    {"QFM", "qfm1", 64},
};

const PGMD_KH_LIST_ITEM PGMD_KH_FREQ_LIST[PGMD_KH_FREQ_COUNT] = {
    {"Internal 12.5 Mhz", "int12_5", 1},
    {"Internal 25.0 Mhz", "int25", 2},
    {"Internal 50.0 Mhz", "int50", 4},
    {"Internal 100.0 Mhz", "int100", 8},
    {"External CLKUSR", "ext", 16},
    {"DCLK", "dclk", 32},
};

// Only the first entry has a display name and a non-zero third field. The rest keep their second
// field with an empty name and 0.
const PGMD_KH_LIST_ITEM PGMD_KH_FLASH_CARD_LIST[PGMD_KH_FLASH_CARD_COUNT] = {
    {"Flash Card 1", "4", 63}, {"", "5", 0}, {"", "6", 0},  {"", "7", 0},
    {"", "8", 0},              {"", "9", 0}, {"", "10", 0}, {"", "11", 0},
};

// Pairs each list with its count, in the order the lists are defined above.
const PGMD_KH_DATABASE_ENTRY PGMD_KH_DATABASE[PGMD_KH_DATABASE_COUNT] = {
    {PGMD_KH_DUT_COUNT, PGMD_KH_DUT_LIST},       {PGMD_KH_SCHEME_COUNT, PGMD_KH_SCHEME_LIST},
    {PGMD_KH_VCCPGM_COUNT, PGMD_KH_VCCPGM_LIST}, {PGMD_KH_MEMORY_COUNT, PGMD_KH_MEMORY_LIST},
    {PGMD_KH_FREQ_COUNT, PGMD_KH_FREQ_LIST},     {PGMD_KH_FLASH_CARD_COUNT, PGMD_KH_FLASH_CARD_LIST},
};

// Parallel to PGMD_KH_FLASH_CARD_LIST by index, with the same count. Only the first entry is
// filled.
const PGMD_KH_FLASH_CARD_POWER PGMD_KH_FLASH_CARD_POWER_LIST[PGMD_KH_FLASH_CARD_COUNT] = {
    {"f1", "1.8"}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""},
};

namespace {

// Index: PS, FPPx8 (plain, encrypted, compressed), FPPx16 (...), FPPx32 (...), AS, JTAG.
const PGMD_KH_SCHEME_INFO k_velmor_msel = {{0x11, 0x18, 0x19, 0x1A, 0x04, 0x05, 0x06, 0x0C, 0x0D, 0x0E, 0x13, 0x00}};
// Same twelve positions as k_velmor_msel. This table and k_tamrin_msel hold identical bytes but
// are separate objects, and DUT rows point at them by address.
const PGMD_KH_SCHEME_INFO k_quenda_msel = {{0x11, 0x18, 0x19, 0x1A, 0x04, 0x05, 0x06, 0x80, 0x80, 0x80, 0x13, 0x00}};
const PGMD_KH_SCHEME_INFO k_tamrin_msel = {{0x11, 0x18, 0x19, 0x1A, 0x04, 0x05, 0x06, 0x80, 0x80, 0x80, 0x13, 0x00}};
// The three ratio tables hold the same values, position for position.
const PGMD_KH_SCHEME_INFO k_velmor_ratio = {{1, 1, 1, 2, 1, 2, 4, 1, 4, 8, 1, 1}};
const PGMD_KH_SCHEME_INFO k_quenda_ratio = {{1, 1, 1, 2, 1, 2, 4, 1, 4, 8, 1, 1}};
const PGMD_KH_SCHEME_INFO k_tamrin_ratio = {{1, 1, 1, 2, 1, 2, 4, 1, 4, 8, 1, 1}};

} // namespace

// Row 0, "None", has null table pointers, so a reader must check them before use. Rows 1 to 3
// carry the part numbers of PGMD_KH_DUT_LIST entries 0 to 2, in the same order.
const PGMD_KH_DUT_INFO PGMD_KH_DUT_INFO_LIST[PGMD_KH_DUT_INFO_COUNT] = {
    {"None", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "", 0},
    {"VV5GXB7N2F40C2", 15, 7, 63, 32, 48, 4, 64, 31, 0x02A156B5, 0xFFFFFFFF, &k_velmor_msel, &k_velmor_ratio,
     "02100000", 0},
    {"QV5GXA5N1F35C2", 7, 15, 63, 32, 48, 13, 64, 31, 0x02B126B5, 0xFFFAFFFF, &k_quenda_msel, &k_quenda_ratio,
     "01100000", 1},
    {"TV5GXA3N2F27C3", 7, 15, 63, 32, 48, 13, 64, 31, 0x02C076B5, 0xFFFAFFFF, &k_tamrin_msel, &k_tamrin_ratio,
     "00700000", 1},
};

// The two empty rows fill the table up to PGMD_KH_ACTIVE_FLASH_COUNT.
const PGMD_KH_ACTIVE_FLASH PGMD_KH_ACTIVE_FLASH_LIST[PGMD_KH_ACTIVE_FLASH_COUNT] = {
    {"SFM128", "No Quad", 0x1000000}, {"QFM128", "Quad", 0x1000000}, {"QFM256", "Quad", 0x2000000},
    {"QFM512", "Quad", 0x4000000},    {"", "", 0},                   {"", "", 0},
};

const PGMD_KH_FLASH_GEOMETRY PGMD_KH_FLASH_GEOMETRY_LIST[PGMD_KH_PFL_MEMORY_COUNT] = {
    {"CFI_FLASH", "CFI_512MB", 2048, 16, 27, 0, 0, 0},     {"CFI_FLASH", "CFI_512MB", 4096, 32, 27, 1, 0, 0},
    {"QUAD_SPI_FLASH", "QSPI_512MB", 128, 8, 24, 0, 1, 1}, {"QUAD_SPI_FLASH", "QSPI_512MB", 256, 8, 25, 0, 2, 1},
    {"QUAD_SPI_FLASH", "QSPI_512MB", 512, 8, 26, 0, 4, 1}, {"NAND_FLASH", "NAND_512MB", 1024, 16, 26, 0, 0, 0},
};

// clang-format on

const std::string PGMD_KH_CMD_HEADER = "CMD";
// Fixed labels kept as std::string constants with static storage.
const std::string PGMD_KH_PROCESS_HEADER = "PROCESS";
const std::string PGMD_KH_PROCESS_SOF = "Generate SOF";
const std::string PGMD_KH_PROCESS_PFL_IP = "Generate PFL IP";
const std::string PGMD_KH_PROCESS_JIC = "Generate JIC";
const std::string PGMD_KH_PROCESS_PFL_POF = "Generate PFL POF";
const std::string PGMD_KH_NO_CARD = "No card attached";

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// clang-format off
const uint32_t PGMD_COMMON_MSG_IDS[PGMD_COMMON_MSG_REGISTER_COUNT] = {
    208024, 208001, 208002, 208003, 208004, 208005, 208006, 208007, 208008, 208009,
    208010, 208011, 208012, 208013, 208014, 208015, 208016, 208017, 208018, 208019,
    208020, 208021, 208022, 208023, 208025, 208026, 208027, 208028, 10105,  10145,
    10146,  10915,  10916,  10921,  10923,  11096,  11097,  11102,  11103,  11232,
};
// Parallel to PGMD_COMMON_MSG_IDS by index. For example, position 8 gives 208008 the severity 1.
// Both arrays must change together.
const int PGMD_COMMON_MSG_SEVERITIES[PGMD_COMMON_MSG_REGISTER_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 0, //
    0, 0, 0, 0, 0, 0, 0, 1, 0, 1, //
    2, 0, 0, 1, 1, 0, 1, 1, 1, 0, //
    2, 1, 0, 1, 0, 1, 0, 1, 0, 0, //
};
// clang-format on

namespace {
// Registers the forty ids when this file's statics are built. The order of that relative to
// statics in other source files is not specified by the language.
const MSG_ID_REGISTRAR g_pgmd_common_registrar(PGMD_COMMON_MSG_IDS, PGMD_COMMON_MSG_SEVERITIES,
                                               PGMD_COMMON_MSG_REGISTER_COUNT);
// khbench's own entries, registered apart from the catalogue's forty.
const uint32_t k_own_msg_ids[] = {PGMD_COMMON_BENCH_REPORT_ID, PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED_ID,
                                  PGMD_COMMON_BENCH_FAULT_ID, PGMD_COMMON_BENCH_WARNING_ID,
                                  PGMD_COMMON_FILE_NOT_WRITTEN_ID};
// Parallel to k_own_msg_ids by index.
const int k_own_msg_severities[] = {0, 2, 0, 2, 0};
// The count 5 is written out, so it must follow both arrays if an entry is added.
const MSG_ID_REGISTRAR g_own_registrar(k_own_msg_ids, k_own_msg_severities, 5);
// The messages of bench faults (pgmd_is_bench_fault).
const uint32_t k_bench_fault_ids[] = {
    208002, // Kestrel Hub IP not loaded
    208003, // Unknown hardware detected
    208004, // Device chain in use
    208005, // Application %1 is using the target device
    208006, // Can't find JTAG Server
    208008, // JTAG Server not running
    208009, // JTAG Server out of memory
    208010, // Selected port is busy
    208011, // JTAG Server can't access selected programming hardware
    208013, // Unexpected error in JTAG server
    208014, // Fail to request/lock tpc hardware
    PGMD_COMMON_BENCH_FAULT_ID,
};
const MEM_INITIALIZER g_pgmd_common_initializer("PGMD_COMMON");

// Errors skip the suppression check that info and warning messages go through. The caller owns the
// new object; pgmd_post takes that ownership.
template <class... ARGS> MSG_BASE* make_error(uint32_t id, const char* raw, const ARGS&... args) {
    auto* msg = new MSG_E(nullptr);
    msg->fill_args(raw, args...);
    msg->set_id(id);
    return msg;
}

template <class MSG, class MSG_NULL, class... ARGS>
MSG_BASE* make_optional(uint32_t id, const char* raw, const ARGS&... args) {
    // A suppressed id gives an object of the matching null type rather than nullptr. Its arguments
    // and id are not filled.
    if (MSG_INDEX::get_default_index()->is_suppressed(id)) {
        return new MSG_NULL();
    }
    auto* msg = new MSG();
    msg->fill_args(raw, args...);
    msg->set_id(id);
    return msg;
}

template <class... ARGS> MSG_BASE* make_info(uint32_t id, const char* raw, const ARGS&... args) {
    return make_optional<MSG_I, MSG_I_NULL>(id, raw, args...);
}
template <class... ARGS> MSG_BASE* make_warning(uint32_t id, const char* raw, const ARGS&... args) {
    return make_optional<MSG_W, MSG_W_NULL>(id, raw, args...);
}
} // namespace

// ---------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------

MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_START(const std::string& text) {
    // Each %N!s! or %N!d! matches the Nth argument after the raw text. The tag after the last '/'
    // starts with I, E or W, matching the factory used: info, error or warning.
    return make_info(10105, "Remote Update Started -- %1!s!/IPGMD_COMMON_REMOTE_UPDATE_START", text);
}
MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_FAIL(const std::string& text) {
    return make_error(10145, "Remote Update failed -- %1!s!/EPGMD_COMMON_REMOTE_UPDATE_FAIL", text);
}
MSG_BASE* PGMD_COMMON_REMOTE_UPDATE_WARN(const std::string& text) {
    return make_warning(10146, "Remote Update warning -- %1!s!/WPGMD_COMMON_REMOTE_UPDATE_WARN", text);
}
MSG_BASE* PGMD_COMMON_SUCCESS_PROGAM_FLASH(const std::string& text) {
    return make_info(10915, "Succefullly program flash memory -- %1!s!/IPGMD_COMMON_SUCCESS_PROGAM_FLASH",
                     text);
}
MSG_BASE* PGMD_COMMON_FAIL_PROGAM_FLASH(const std::string& text) {
    return make_error(10916, "Fail to program flash memory -- %1!s!/EPGMD_COMMON_FAIL_PROGAM_FLASH", text);
}
MSG_BASE* PGMD_COMMON_TEST_SUMMARY(const std::string& text) {
    return make_info(10921, "Kestrel Hub Test -- %1!s!/IPGMD_COMMON_TEST_SUMMARY", text);
}
MSG_BASE* PGMD_COMMON_FAILED_TEST_SUMMARY(const std::string& text) {
    return make_error(10923, "Kestrel Hub Test -- %1!s!/EPGMD_COMMON_FAILED_TEST_SUMMARY", text);
}
MSG_BASE* PGMD_COMMON_BENCH_REPORT(const std::string& text) {
    return make_error(PGMD_COMMON_BENCH_REPORT_ID, "Kestrel Hub Test -- %1!s!/EPGMD_COMMON_BENCH_REPORT",
                      text);
}
MSG_BASE* PGMD_COMMON_BENCH_FAULT(const std::string& text) {
    return make_error(PGMD_COMMON_BENCH_FAULT_ID, "%1!s!/EPGMD_COMMON_BENCH_FAULT", text);
}
MSG_BASE* PGMD_COMMON_FILE_NOT_WRITTEN(const std::string& path, const std::string& reason) {
    return make_error(PGMD_COMMON_FILE_NOT_WRITTEN_ID,
                      "%1!s!: cannot be written (%2!s!)/EPGMD_COMMON_FILE_NOT_WRITTEN", path, reason);
}
MSG_BASE* PGMD_COMMON_BENCH_WARNING(const std::string& text) {
    // Never suppressed: the front end counts it with its test.
    auto* msg = new MSG_W();
    // Built directly rather than through make_warning, so the suppression index is never
    // consulted.
    msg->fill_args("%1!s!/WPGMD_COMMON_BENCH_WARNING", text);
    msg->set_id(PGMD_COMMON_BENCH_WARNING_ID);
    return msg;
}
bool pgmd_is_bench_fault(uint32_t message_id) {
    // A linear search over the twelve ids of k_bench_fault_ids.
    return std::find(std::begin(k_bench_fault_ids), std::end(k_bench_fault_ids), message_id) !=
           std::end(k_bench_fault_ids);
}
MSG_BASE* PGMD_COMMON_JTAG_CHIAN_SETUP(int32_t device, const std::string& name, int32_t slot) {
    return make_info(
        11096,
        "Kestrel Hub JTAG Chain Setup -- Device %1!d! is %2!s! at slot %3!d!/IPGMD_COMMON_JTAG_CHIAN_SETUP",
        device, name, slot);
}
MSG_BASE* PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP(const std::string& text) {
    return make_error(
        11097, "Kestrel Hub failed JTAG Chain Setup -- %1!s!/EPGMD_COMMON_FAIL_JTAG_CHIAN_SETUP", text);
}
MSG_BASE* PGMD_COMMON_SUCCESS_STRING(const std::string& text) {
    return make_info(11102, "%1!s!/IPGMD_COMMON_SUCCESS_STRING", text);
}
MSG_BASE* PGMD_COMMON_CONFIG_TPC_ERROR() {
    return make_error(11232, "Configuration failed because of TPC error/EPGMD_COMMON_CONFIG_TPC_ERROR");
}
MSG_BASE* PGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH(int32_t expected, int32_t found) {
    return make_error(
        208001,
        "Expected virtual IR length of at least %1!d! bits for kestrel device, but found virtual IR "
        "length of %2!d!./EPGMD_COMMON_INVALID_VIRTUAL_IR_LENGTH",
        expected, found);
}
MSG_BASE* PGMD_COMMON_IP_NOT_FOUND() {
    return make_error(208002, "Kestrel Hub IP not loaded/EPGMD_COMMON_IP_NOT_FOUND");
}
MSG_BASE* PGMD_COMMON_UNKNOWN_HARDWARE() {
    return make_error(208003, "Unknown hardware detected/EPGMD_COMMON_UNKNOWN_HARDWARE");
}
MSG_BASE* PGMD_COMMON_CHAIN_IN_USE() {
    return make_error(208004, "Device chain in use/EPGMD_COMMON_CHAIN_IN_USE");
}
MSG_BASE* PGMD_COMMON_DEVICE_IN_USE(const std::string& application) {
    return make_error(208005, "Application %1!s! is using the target device/EPGMD_COMMON_DEVICE_IN_USE",
                      application);
}
MSG_BASE* PGMD_COMMON_NET_DOWN() {
    return make_error(208006, "Can't find JTAG Server/EPGMD_COMMON_NET_DOWN");
}
MSG_BASE* PGMD_COMMON_NOT_RESPONDING() {
    return make_error(208007, "Device not responding/EPGMD_COMMON_NOT_RESPONDING");
}
MSG_BASE* PGMD_COMMON_SERVER_ERROR() {
    // Built as an info message, yet its id 208008 is in k_bench_fault_ids, so pgmd_is_bench_fault
    // is true for it.
    return make_info(208008, "JTAG Server not running/IPGMD_COMMON_SERVER_ERROR");
}
MSG_BASE* PGMD_COMMON_OUT_OF_MEMORY() {
    return make_error(208009, "JTAG Server out of memory/EPGMD_COMMON_OUT_OF_MEMORY");
}
MSG_BASE* PGMD_COMMON_PORT_IN_USE() {
    return make_error(208010, "Selected port is busy/EPGMD_COMMON_PORT_IN_USE");
}
MSG_BASE* PGMD_COMMON_SERVER_HARDWARE_UNAVAILABLE() {
    return make_error(
        208011,
        "JTAG Server can't access selected programming hardware/EPGMD_COMMON_SERVER_HARDWARE_UNAVAILABLE");
}
MSG_BASE* PGMD_COMMON_BAD_JTAG_CHAIN() {
    return make_error(208012, "Can't access JTAG chain/EPGMD_COMMON_BAD_JTAG_CHAIN");
}
MSG_BASE* PGMD_COMMON_UNEXPECTED_ERROR(int32_t code) {
    return make_error(
        208013, "Unexpected error in JTAG server -- error code %1!d!/EPGMD_COMMON_UNEXPECTED_ERROR", code);
}
MSG_BASE* PGMD_COMMON_HARDWARE_STARTUP_ERROR(const std::string& action, const std::string& hardware,
                                             const std::string& port) {
    return make_error(208014,
                      "Fail to %1!s! %2!s! tpc hardware on %3!s! /EPGMD_COMMON_HARDWARE_STARTUP_ERROR",
                      action, hardware, port);
}
MSG_BASE* PGMD_COMMON_MULTIPLE_HARDWARE(const std::string& hardware) {
    return make_error(208015,
                      "More than one %1!s! programming cable found in available hardware "
                      "list/EPGMD_COMMON_MULTIPLE_HARDWARE",
                      hardware);
}
MSG_BASE* PGMD_COMMON_CONFIGURATION_NOT_STARTED(const std::string& reason) {
    return make_error(208016, "Configuration not started - %1!s!/EPGMD_COMMON_CONFIGURATION_NOT_STARTED",
                      reason);
}
MSG_BASE* PGMD_COMMON_DETECT_USERMODE_STRING_ID(const std::string& text) {
    return make_info(
        208017,
        "Successfully detect usermode string or JTAG ID - %1!s!/IPGMD_COMMON_DETECT_USERMODE_STRING_ID",
        text);
}
MSG_BASE* PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT(const std::string& text) {
    return make_error(208018, "Configuration checkout fail - %1!s!/EPGMD_COMMON_FAIL_CONFIGURE_CHECKOUT",
                      text);
}
MSG_BASE* PGMD_COMMON_SUCCESS_RECONFIGURE_DUT() {
    return make_info(208019, "Successfully reconfigure DUT -- detected NSTATUS as low after NCONFIG goes "
                             "low/IPGMD_COMMON_SUCCESS_RECONFIGURE_DUT");
}
MSG_BASE* PGMD_COMMON_RECONFIGURE_DUT_WARNING() {
    return make_warning(208020, "Suspicious DUT reconfiguration -- detected NSTATUS as high even NCONFIG is "
                                "low/WPGMD_COMMON_RECONFIGURE_DUT_WARNING");
}
MSG_BASE* PGMD_COMMON_CONFIGURATION_CONDONE_FAIL(const std::string& scheme) {
    return make_error(
        208021,
        "%1!s! configuration failed -- CONDONE failed to go high/EPGMD_COMMON_CONFIGURATION_CONDONE_FAIL",
        scheme);
}
MSG_BASE* PGMD_COMMON_PASSIVE_CONFIGURATION_FAIL(int32_t cycles) {
    return make_error(208022,
                      "Passive configuration failed -- NSTATUS goes low at %1!d! clock "
                      "cycles/EPGMD_COMMON_PASSIVE_CONFIGURATION_FAIL",
                      cycles);
}
MSG_BASE* PGMD_COMMON_PASSIVE_CONFIGURATION_INFO(const std::string& dut, int32_t slot, int32_t width,
                                                 int32_t ratio, int32_t msel, const std::string& preload) {
    // The six placeholders take the arguments in declaration order: DUT name, slot, width, ratio,
    // msel and preload.
    return make_info(208023,
                     "Passive configuration of %1!s! info: slot %2!d!, width %3!d!, ratio %4!d!, msel %5!d!, "
                     "preload %6!s!/IPGMD_COMMON_PASSIVE_CONFIGURATION_INFO",
                     dut, slot, width, ratio, msel, preload);
}
MSG_BASE* PGMD_COMMON_FILE_IO_ERROR(const std::string& file) {
    return make_error(208024, "Can't save or open file %1!s!/EPGMD_COMMON_FILE_IO_ERROR", file);
}
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_PASS(int32_t process, const std::string& text) {
    return make_info(208025,
                     "Process %1!d! : Succesful to generate file - %2!s!/IPGMD_COMMON_RAW_FILE_GEN_PASS",
                     process, text);
}
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_FAIL(int32_t process, const std::string& text) {
    return make_error(208026, "Process %1!d! : Fail to geenerate file - %2!s!/EPGMD_COMMON_RAW_FILE_GEN_FAIL",
                      process, text);
}
MSG_BASE* PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED(int32_t process, const std::string& text) {
    return make_warning(
        PGMD_COMMON_RAW_FILE_GEN_NOT_REUSED_ID,
        "Process %1!d! : Existing file not reused - %2!s!/WPGMD_COMMON_RAW_FILE_GEN_NOT_REUSED", process,
        text);
}
MSG_BASE* PGMD_COMMON_AS_SETUP_INFO(const std::string& dut, int32_t slot, int32_t msel,
                                    const std::string& preload) {
    return make_info(
        208027,
        "Setup AS mode of %1!s! info: slot %2!d!, msel %3!d!, preload %4!s!/IPGMD_COMMON_AS_SETUP_INFO", dut,
        slot, msel, preload);
}

// ---------------------------------------------------------------------------
// Posting
// ---------------------------------------------------------------------------

void pgmd_post(MSG_BASE* message, std::vector<std::string>* results) {
    // Ownership is taken at once, so the message is deleted after posting on every path. A null
    // message, as from a failed factory, is ignored.
    std::unique_ptr<MSG_BASE> owned(message);
    if (!owned) {
        return;
    }
    owned->post();
    // Posting happens in either case. `results` only receives a copy of the text, taken before the
    // message is deleted.
    if (results) {
        results->push_back(owned->get_msg_text());
    }
}

void pgmd_progress(const std::string& text, std::vector<std::string>* results) {
    // Progress text is either collected or printed to stdout with a newline, never both. stdout is
    // not flushed here.
    if (results) {
        results->push_back(text);
    } else {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
    }
}
