// PGMD_KH_ENGINE, user-mode verification: after a configuration the test design
// in the DUT answers through the kestrel: a constant string ("CONST-0" for an
// uncompressed, "CONST-1" for a compressed image), "OSC" from its internal
// oscillator and the 32-bit value seen through its JTAG atom. Active schemes may
// also ask the design to remote-update to its second page and check again.
#include "pgmd_kh_engine.h"
#include "pgmd_scope_guard.h"

#include "cfg/site_settings.h"
#include "thr/thr.h"

namespace {

constexpr BYTE PGMD_USERMODE_CONST_CHECK = 0;
constexpr BYTE PGMD_USERMODE_OSC_CHECK = 1;
constexpr BYTE PGMD_USERMODE_JTAG_CHECK = 2;
constexpr BYTE PGMD_USERMODE_RU_CHECK = 3;
constexpr BYTE k_after_update_selector = 15;
constexpr DWORD k_usermode_wait_cycles = 256;

// The result bytes from least to most significant, zero bytes left out.
std::string usermode_string(QWORD value) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        const char c = static_cast<char>((value >> (8 * i)) & 0xFF);
        if (c != 0) {
            text += c;
        }
    }
    return text;
}

// The printable line of the stand-alone user tests ("" for an unknown selector).
std::string user_test_line(DWORD slot, DWORD selector, QWORD value) {
    switch (selector) {
    case PGMD_USERMODE_JTAG_CHECK:
        return stl_raw_sprintf("Slot %d User Test: JTAG ID :: 0x%08X", static_cast<int>(slot),
                               static_cast<DWORD>(value & 0xFFFFFFFF));
    case PGMD_USERMODE_RU_CHECK:
        return stl_raw_sprintf("Slot %d User Test: Remote Update", static_cast<int>(slot));
    case PGMD_USERMODE_CONST_CHECK:
    case PGMD_USERMODE_OSC_CHECK:
        return stl_raw_sprintf("Slot %d User Test: Read String :: %s", static_cast<int>(slot),
                               usermode_string(value).c_str());
    default:
        return "";
    }
}

// Pause between two CONDONE polls of a waiting check: the setting condone_poll_ms (200 by
// default: 30 polls see a CONDONE that rises up to 5.6 s after the data ended). A setting that is
// not a whole number from 1 to 60000 is reported and the default used.
unsigned condone_poll_interval() {
    constexpr unsigned k_default_ms = 200;
    const std::string text = site_setting("condone_poll_ms");
    if (text.empty()) {
        return k_default_ms;
    }
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) == 0 || std::stoul(text) > 60000) {
        pgmd_post(
            PGMD_COMMON_BENCH_REPORT("Setting \"condone_poll_ms\" is not a whole number of milliseconds "
                                     "from 1 to 60000; polling every 200 ms"),
            nullptr);
        return k_default_ms;
    }
    return static_cast<unsigned>(std::stoul(text));
}

} // namespace

bool PGMD_KH_ENGINE::kestrel_check_condone(DWORD limit) {
    const DWORD reads = limit == 0 ? 10 : limit;
    const unsigned interval = limit == 0 ? 0 : condone_poll_interval();
    for (DWORD i = 0; i < reads; ++i) {
        QWORD status = 0;
        if (!kestrel_simply_read(PGMD_KESTREL_IP_CONFIG_STATUS, 2, status, 0)) {
            return false;
        }
        if ((status & 3) == 3) {
            return i + 1 < reads;
        }
        // A waiting check stops at NSTATUS low: the device has failed and CONDONE will not rise.
        if (limit != 0 && (status & 1) == 0) {
            return false;
        }
        if (limit != 0) {
            thr_sleep(interval);
        }
    }
    return false;
}

void PGMD_KH_ENGINE::kestrel_read_error_count(std::vector<std::string>* results) {
    QWORD count = 0;
    if (kestrel_simply_read(PGMD_KESTREL_IP_CONFIG_DATA_COUNT, 32, count, 0)) {
        pgmd_post(PGMD_COMMON_PASSIVE_CONFIGURATION_FAIL(static_cast<int32_t>(count)), results);
    } else {
        // The data count could not be read: say so instead of a count.
        pgmd_post(PGMD_COMMON_CONFIG_TPC_ERROR(), results);
    }
}

bool PGMD_KH_ENGINE::kestrel_check_usermode_status(BYTE selector, QWORD& value) {
    value = 0;
    kestrel_simply_write(PGMD_KESTREL_IP_USERMODE_SELECT, 4, selector, false);
    QWORD read = 0;
    if (!kestrel_simply_read(PGMD_KESTREL_IP_USERMODE_DATA, 64, read, k_usermode_wait_cycles)) {
        return false;
    }
    value = read;
    const TPC_ERROR error = tpc_run_test_idle(m_kestrel_device, k_usermode_wait_cycles);
    if (error != TPC_OK) {
        decode_error(error);
        return false;
    }
    return true;
}

bool PGMD_KH_ENGINE::kestrel_check_usermode_string(BYTE selector, QWORD value, bool compressed,
                                                   std::vector<std::string>* results) {
    const std::string text = usermode_string(value);
    std::string expected;
    std::string failure;
    if (selector == PGMD_USERMODE_CONST_CHECK) {
        expected = compressed ? "CONST-1" : "CONST-0";
        failure = "Basic CONST checking fail";
    } else if (selector == PGMD_USERMODE_OSC_CHECK) {
        expected = "OSC";
        failure = "Internal Oscillator atom checking fail";
    } else {
        PGMD_INTERNAL_ERROR("Unsupported usermode checking");
    }
    if (text == expected) {
        pgmd_post(PGMD_COMMON_DETECT_USERMODE_STRING_ID(text), results);
        return true;
    }
    pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT(failure), results);
    return false;
}

bool PGMD_KH_ENGINE::kestrel_check_usermode_jtag_id(DWORD expected, DWORD read,
                                                    std::vector<std::string>* results) {
    if (expected == read) {
        pgmd_post(PGMD_COMMON_DETECT_USERMODE_STRING_ID(stl_raw_sprintf("0x%08X", read)), results);
        return true;
    }
    pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT("JTAG atom checking fail"), results);
    return false;
}

bool PGMD_KH_ENGINE::kestrel_check_usermode(DWORD condone_limit, DWORD expected_jtag_id, BYTE mode,
                                            bool compressed, bool keep_going, bool ru_possible,
                                            std::string label, bool check_usermode, bool* condone_failed,
                                            std::vector<std::string>* results) {
    bool ok = kestrel_check_condone(condone_limit);
    if (condone_failed) {
        *condone_failed = !ok;
    }
    if (!ok) {
        pgmd_post(PGMD_COMMON_CONFIGURATION_CONDONE_FAIL(label), results);
        if (mode == 2) {
            kestrel_read_error_count(results);
        }
        return false;
    }
    if (!check_usermode) {
        return true;
    }
    if (mode == 1 && results) {
        pgmd_post(
            PGMD_COMMON_SUCCESS_STRING(compressed ? "Compression ON (Page 1)" : "Compression OFF (Page 0)"),
            results);
    }
    QWORD value = 0;
    for (BYTE selector : {PGMD_USERMODE_CONST_CHECK, PGMD_USERMODE_OSC_CHECK}) {
        if (!kestrel_check_usermode_status(selector, value) && !keep_going) {
            return false;
        }
        if (!kestrel_check_usermode_string(selector, value, compressed, results) && !keep_going) {
            return false;
        }
    }
    if (!kestrel_check_usermode_status(PGMD_USERMODE_JTAG_CHECK, value) && !keep_going) {
        return false;
    }
    if (!kestrel_check_usermode_jtag_id(expected_jtag_id, static_cast<DWORD>(value & 0xFFFFFFFF), results)) {
        return false;
    }
    if (mode != 0) {
        return true;
    }
    if (!ru_possible) {
        pgmd_post(PGMD_COMMON_SUCCESS_STRING(
                      "Skip RU because current flash is not big enough to house two pages of "
                      "data"),
                  results);
        return true;
    }
    if (!kestrel_check_usermode_status(PGMD_USERMODE_RU_CHECK, value)) {
        // The trigger could not be written: the check fails with the condition as its report.
        pgmd_post(PGMD_COMMON_BENCH_REPORT("kestrel_check_usermode_status(PGMD_USERMODE_RU_CHECK, value)"),
                  results);
        return false;
    }
    pgmd_post(PGMD_COMMON_SUCCESS_STRING("Performing RU"), results);
    if (!kestrel_check_condone(condone_limit)) {
        return false;
    }
    return check_after_remote_update(expected_jtag_id, keep_going, results);
}

// The second page holds the compressed image: check it the same way.
bool PGMD_KH_ENGINE::check_after_remote_update(DWORD expected_jtag_id, bool keep_going,
                                               std::vector<std::string>* results) {
    QWORD value = 0;
    kestrel_check_usermode_status(k_after_update_selector, value);
    bool ok = kestrel_check_usermode_status(PGMD_USERMODE_CONST_CHECK, value);
    ok = ok && kestrel_check_usermode_string(PGMD_USERMODE_CONST_CHECK, value, true, results);
    if (!ok && !keep_going) {
        return false;
    }
    kestrel_check_usermode_status(PGMD_USERMODE_OSC_CHECK, value);
    ok = kestrel_check_usermode_status(PGMD_USERMODE_OSC_CHECK, value);
    ok = ok && kestrel_check_usermode_string(PGMD_USERMODE_OSC_CHECK, value, true, results);
    if (!ok && !keep_going) {
        return false;
    }
    ok = kestrel_check_usermode_status(PGMD_USERMODE_JTAG_CHECK, value);
    if (!ok && !keep_going) {
        return false;
    }
    return kestrel_check_usermode_jtag_id(expected_jtag_id, static_cast<DWORD>(value & 0xFFFFFFFF), results);
}

std::string PGMD_KH_ENGINE::usermode_test(DWORD slot, DWORD selector) {
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] {
        unlock_hardware(false);
        mem_new_kestrel(false);
    });
    m_hardware_error = 0;
    if (!startup_hardware(false, true) ||
        !kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, (1u << slot) | 16u, false)) {
        pgmd_post(PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP("fail to startup hardware"), nullptr);
        return "";
    }
    return read_user_test_line(slot, selector);
}

std::string PGMD_KH_ENGINE::read_user_test_line(DWORD slot, DWORD selector) {
    QWORD value = 0;
    if (kestrel_check_usermode_status(static_cast<BYTE>(selector), value) &&
        selector == PGMD_USERMODE_OSC_CHECK) {
        kestrel_check_usermode_status(PGMD_USERMODE_OSC_CHECK, value);
    }
    return user_test_line(slot, selector, value) + "\n";
}

std::string PGMD_KH_ENGINE::passive_usermode_test(DWORD slot, DWORD selector, bool compressed) {
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] {
        unlock_hardware(false);
        mem_new_kestrel(false);
    });
    m_hardware_error = 0;
    if (!startup_hardware(false, true)) {
        pgmd_post(PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP("fail to startup hardware"), nullptr);
        return "";
    }
    if (selector == PGMD_USERMODE_CONST_CHECK) {
        if (!reset_pfl()) {
            pgmd_post(PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP("fail to startup hardware"), nullptr);
            return "";
        }
        if (condone_high_before_pfl_start()) {
            pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT("Unexpected CONDONE high (PFL)"), nullptr);
            return "";
        }
        if (!start_pfl(compressed)) {
            pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT("Fail to setup PFL"), nullptr);
            return "";
        }
    }
    if (!kestrel_check_condone(30)) {
        pgmd_post(PGMD_COMMON_CONFIGURATION_CONDONE_FAIL(
                      compressed ? "Passive (PFL - Page 1 compressed bitstream)"
                                 : "Passive (PFL - Page 0 uncompressed bitstream)"),
                  nullptr);
        return "";
    }
    return read_user_test_line(slot, selector);
}

// PFL reset: 0, 1 (only after a good first write), 0; true when the last write worked.
bool PGMD_KH_ENGINE::reset_pfl() {
    if (kestrel_simply_write(PGMD_KESTREL_IP_PFL_CONTROL, 16, 0, true)) {
        kestrel_simply_write(PGMD_KESTREL_IP_PFL_CONTROL, 16, 1, true);
    }
    return kestrel_simply_write(PGMD_KESTREL_IP_PFL_CONTROL, 16, 0, true);
}

// Up to 10 status reads without delay while the DUT is not configured; true when
// NSTATUS and CONDONE were both high on one of the first 9. A failed read skips
// the check.
bool PGMD_KH_ENGINE::condone_high_before_pfl_start() {
    for (DWORD i = 0; i < 10; ++i) {
        QWORD status = 0;
        if (!kestrel_simply_read(PGMD_KESTREL_IP_CONFIG_STATUS, 2, status, 0)) {
            return false;
        }
        if ((status & 3) == 3) {
            return i < 9;
        }
    }
    return false;
}

// Tells the PFL to configure the DUT from page 1 (compressed) or page 0.
bool PGMD_KH_ENGINE::start_pfl(bool compressed) {
    kestrel_simply_write(PGMD_KESTREL_IP_PFL_CONTROL, 16, 1, true);
    return kestrel_simply_write(PGMD_KESTREL_IP_PFL_CONTROL, 16, compressed ? 36 : 20, true);
}
