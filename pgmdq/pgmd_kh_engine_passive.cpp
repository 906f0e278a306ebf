// PGMD_KH_ENGINE, passive configuration: the kestrel drives the DUT's
// configuration pins and clocks the whole raw bitstream in as one data-register
// shift after selecting the slot, setting MSEL and the clock ratio and pulsing
// NCONFIG; the user-mode checks then decide whether the DUT configured.
#include "pgmd_kh_engine.h"
#include "pgmd_scope_guard.h"

namespace {

// USER0 selects the node data register, so after the VIR holds a config data instruction the
// bitstream shift goes to that instruction's register.
constexpr DWORD k_user0 = 12;

// Picks the kestrel's config data instruction for the bus width; any width other than 1, 8 or 16
// gets the x32 instruction.
PGMD_KESTREL_IP_INSTRUCTION data_instruction(DWORD width) {
    switch (width) {
    case 1:
        return PGMD_KESTREL_IP_CONFIG_DATA_X1;
    case 8:
        return PGMD_KESTREL_IP_CONFIG_DATA_X8;
    case 16:
        return PGMD_KESTREL_IP_CONFIG_DATA_X16;
    default:
        return PGMD_KESTREL_IP_CONFIG_DATA_X32;
    }
}

} // namespace

bool PGMD_KH_ENGINE::passive_configure_dut(DWORD dut_index, DWORD slot, DWORD width, DWORD clock_ratio,
                                           DWORD msel, DWORD reconfig_msel, DWORD preload,
                                           DWORD expected_jtag_id, DWORD data_size, const BYTE* data,
                                           bool compressed, bool check_usermode, bool program_ekp_first,
                                           bool* condone_failed, std::string ekp,
                                           std::vector<std::string>* results) {
    // The slot picks one bit of the DUT_SELECT mask, written later as 1 << slot, so slot 2 writes
    // 0x04.
    const DWORD active = slot;
    if (!(active < 4)) {
        PGMD_INTERNAL_ERROR("active >= 0 && active < 4");
    }
    PGMD_ASSERT(data_size > 0 && data != NULL);
    // The bitstream goes out as one shift whose bit count is 8 * data_size in a DWORD, so at most
    // 536870911 bytes, or 4294967288 bits.
    PGMD_ASSERT(data_size <= 0xFFFFFFFF / 8); // the shift's bit count is 32 bits
    PGMD_ASSERT(width == 1 || width == 8 || width == 16 || width == 32);
    PGMD_ASSERT(dut_index < PGMD_KH_DUT_COUNT);
    m_hardware_error = 0;
    mem_new_kestrel(true);
    // release_all runs on every return, after kestrel_configure_dut has already unlocked the
    // hardware.
    SCOPE_EXIT release([this] { release_all(); });
    // The posted slot number is one-based, so slot 0 is reported as 1.
    pgmd_post(PGMD_COMMON_PASSIVE_CONFIGURATION_INFO(
                  PGMD_KH_DUT_LIST[dut_index].name, static_cast<int32_t>(slot + 1),
                  static_cast<int32_t>(width), static_cast<int32_t>(clock_ratio), static_cast<int32_t>(msel),
                  stl_raw_sprintf("0x%08X", preload)),
              results);
    return kestrel_configure_dut(slot, width, clock_ratio, msel, reconfig_msel, preload, expected_jtag_id,
                                 data_size, data, compressed, check_usermode, program_ekp_first,
                                 condone_failed, ekp, results);
}

bool PGMD_KH_ENGINE::kestrel_configure_dut(DWORD slot, DWORD width, DWORD clock_ratio, DWORD msel,
                                           DWORD reconfig_msel, DWORD preload, DWORD expected_jtag_id,
                                           DWORD data_size, const BYTE* data, bool compressed,
                                           bool check_usermode, bool program_ekp_first, bool* condone_failed,
                                           std::string ekp, std::vector<std::string>* results) {
    // The clock ratio register later receives clock_ratio - 1, and a zero ratio would wrap to
    // 0xFFFFFFFF.
    PGMD_ASSERT(clock_ratio > 0);
    if (condone_failed) {
        *condone_failed = false;
    }
    // If either the image or the startup fails, the hardware error is shown and the hardware
    // unlocked before returning.
    if (!configure_kestrel_image() || !startup_hardware(false, true)) {
        display_hardware_error(false);
        unlock_hardware(false);
        return false;
    }
    set_dut_count(1);
    // PGMD_NONE skips the preload; any other value is shifted as 32 bits through the x32 config
    // data instruction before the slot is chosen.
    bool ok =
        preload == PGMD_NONE || kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, preload, false);
    ok = ok && kestrel_set_single_active_dut(slot, true, false);
    // The hardware stays unlocked while the EKP is programmed and is opened and locked again
    // afterwards; each later step runs only while ok holds.
    if (ok && program_ekp_first) {
        unlock_hardware(false);
        PGMD_ASSERT(!ekp.empty());
        ok = program_ekp(ekp, results);
        // Open and lock again; the node fields found above stay valid.
        ok = ok && startup_hardware(false, false);
    }
    // With slot 3 this writes the one-hot mask 0x08.
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, 1u << slot, false);
    // The DUT is reconfigured with reconfig_msel, then MSEL is set to msel for the data load.
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, reconfig_msel, false);
    ok = ok && kestrel_reconfigure_dut();
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, msel, false);
    // The register is first written with 16 and then with clock_ratio - 1, so a ratio of 4 ends as
    // 3.
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, 16, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_CLOCK_RATIO, 5, clock_ratio - 1, false);
    // The data instruction goes into the VIR without a capture and without selecting USER0, so
    // USER0 is loaded on the next line.
    ok = ok && load_jtag_virtual_instruction(false, data_instruction(width), PGMD_NONE, false, false);
    ok = ok && load_jtag_instruction(false, k_user0, PGMD_NONE);
    if (ok) {
        // The whole image is one data register scan ending in Run-Test/Idle: 1000 bytes make 8000
        // bits.
        const DWORD bits = 8 * data_size;
        ok = tpc_access_dr(m_kestrel_device, bits, TPC_SCAN_END_IN_IDLE, 0, bits, data, 0, 0, nullptr) ==
             TPC_OK;
    }
    // A failure at any step above gives one TPC error report.
    if (!ok) {
        pgmd_post(PGMD_COMMON_CONFIG_TPC_ERROR(), results);
        unlock_hardware(false);
        return false;
    }
    // The user-mode check alone decides the result; the hardware is unlocked either way.
    const bool result = kestrel_check_usermode(0, expected_jtag_id, 2, compressed, false, false,
                                               "Hub (Passive)", check_usermode, condone_failed, results);
    unlock_hardware(false);
    return result;
}

bool PGMD_KH_ENGINE::kestrel_preload_dut_data(DWORD preload) {
    return kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, preload, false);
}

bool PGMD_KH_ENGINE::pulse_dut_nconfig(DWORD active) {
    PGMD_ASSERT(active == 0);
    set_dut_count(1);
    // Every return unlocks the DUT hardware and sets the DUT count back to 0.
    SCOPE_EXIT release([this] {
        unlock_hardware(true);
        set_dut_count(0);
    });
    m_hardware_error = 0;
    if (!startup_hardware(true, false)) {
        display_hardware_error(true);
        return false;
    }
    return load_jtag_instruction(true, 1, 0);
}
