// PGMD_KH_ENGINE, active configuration and programming: the serial configuration
// device of a DUT board is programmed with a JIC through the DUT cable, NCONFIG is
// pulsed, the board power-cycled, and the DUT configures itself; the user-mode
// checks follow, with a remote update when the device holds two pages. When the
// flash already holds the content (skip_jic) the device is still detected, so that
// the two-page decision is made for the device actually fitted. Also the
// encryption key (EKP) programming, the PFL design in the controller FPGA with a
// PFL-driven configuration, and flash-card programming with the command-line
// programmer. User ini variable 93 steers the programmer engine for the duration
// of each programming call.
#include "pgmd_kh_engine.h"
#include "pgmd_kh_generator.h"
#include "pgmd_scope_guard.h"

#include "cfg/cfg.h"
#include "thr/thr.h"

namespace {

constexpr int k_pgme_variable = 93;
constexpr DWORD k_detect_flash = 1792;   // 0x700: before flash detection
constexpr DWORD k_compare_program = 768; // 0x300: before compare-and-program
constexpr DWORD k_command_line = 256;    // 0x100: before command-line flash programming
constexpr DWORD k_ekp_bit = 0x20000;     // added during EKP programming
constexpr DWORD PGM_DEBUGGER_NO_OVERWRITE = 0;
// Exit status of the command-line programmer when the bench failed it (the cable or the JTAG
// server), not the flash: the test then has no verdict on its DUT.
constexpr int k_programmer_bench_status = 3;

void set_pgme_variable(DWORD value) {
    cfg_set_user_ini_int_value(k_pgme_variable, static_cast<int>(value));
    cfg_write_user_ini_file();
}

DWORD pgme_variable() {
    return static_cast<DWORD>(cfg_get_user_ini_int_value(k_pgme_variable, 0));
}

const char* const k_jic_suffix[4] = {"sfm128", "qfm128", "qfm256", "qfm512"};

} // namespace

bool PGMD_KH_ENGINE::active_configure_dut(DWORD dut_index, DWORD scheme_index, DWORD slot, DWORD msel,
                                          DWORD reconfig_msel, DWORD preload, DWORD expected_jtag_id,
                                          bool skip_jic, std::string jic, std::vector<std::string>* results) {
    PGMD_ASSERT(dut_index < PGMD_KH_DUT_COUNT && scheme_index < PGMD_KH_SCHEME_COUNT && slot < 4);
    m_hardware_error = 0;
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] { release_all(); });
    auto not_started = [results](const std::string& reason) {
        pgmd_post(PGMD_COMMON_CONFIGURATION_NOT_STARTED(reason), results);
        return false;
    };

    if (!configure_kestrel_image() || !startup_hardware(false, true)) {
        display_hardware_error(false);
        return false;
    }
    pgmd_post(PGMD_COMMON_AS_SETUP_INFO(PGMD_KH_DUT_LIST[dut_index].name, static_cast<int32_t>(slot + 1),
                                        static_cast<int32_t>(msel), stl_raw_sprintf("0x%08X", preload)),
              results);
    bool ok =
        preload == PGMD_NONE || kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, preload, false);
    ok = ok && kestrel_set_single_active_dut(slot, true, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, (1u << slot) | 16u, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, msel, false);
    ok = unlock_hardware(false) && ok; // the writes' failure, when they reached the cable only now
    if (!ok) {
        return not_started("Fail to setup Kestrel Hub before JIC programming");
    }

    DWORD active_flash = 2;
    bool programmed = program_dut_jic(jic, true, active_flash, skip_jic, results);
    bool restarted = startup_hardware(false, false);
    restarted = restarted && (preload == PGMD_NONE ||
                              kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, preload, false));
    restarted = restarted && kestrel_set_single_active_dut(slot, true, false);
    restarted = restarted && kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, 1u << slot, false);
    restarted = restarted && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, reconfig_msel, false);
    restarted = restarted && kestrel_reconfigure_dut();
    restarted = unlock_hardware(false) && restarted;
    if (!programmed || !restarted) {
        return not_started("Fail to program JIC " + jic);
    }

    // The power cycle restarts the configuration from the device: either switch failing is the bench's.
    if (!powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8")) {
        pgmd_post(PGMD_COMMON_BENCH_FAULT(m_power_failure), nullptr);
        return not_started("Fail to power down DUT board to restart AS configuration");
    }
    if (!powercntl_bench(true, results, m_slot_power[0], m_slot_power[1], m_slot_power[2], m_slot_power[3])) {
        pgmd_post(PGMD_COMMON_BENCH_FAULT(m_power_failure), nullptr);
        return not_started("Fail to power up DUT board again to restart AS configuration");
    }

    ok = configure_kestrel_image() && startup_hardware(false, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_POWER, 48, 0, true);
    ok = ok &&
         (preload == PGMD_NONE || kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, preload, false));
    ok = ok && kestrel_set_single_active_dut(slot, true, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, (1u << slot) | 16u, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, msel, true);
    if (!ok) {
        return not_started("Fail to setup Kestrel Hub after JIC programming");
    }

    PGMD_KH_GENERATOR gen;
    bool single = true;
    if (!gen.check_active_flash_density_and_scheme(
            PGMD_KH_DUT_LIST[dut_index].name, PGMD_KH_SCHEME_LIST[scheme_index].name, active_flash, single)) {
        // The configuration device cannot hold this DUT's image in this scheme.
        return not_started("gen.check_active_flash_density_and_scheme(PGMD_KH_DUT_LIST[dut_index].name, "
                           "PGMD_KH_SCHEME_LIST[scheme_index].name, active_flash, single)");
    }
    return kestrel_check_usermode(30, expected_jtag_id, 0, false, true, !single, "Active", true, nullptr,
                                  results);
}

bool PGMD_KH_ENGINE::program_dut_jic(std::string jic, bool detect, DWORD& active_flash, bool skip_jic,
                                     std::vector<std::string>* results) {
    (void)detect;
    SCOPE_EXIT restore([] { set_pgme_variable(0); });
    PGMD_KH_GENERATOR gen;
    uint32_t result_word = 0;
    set_pgme_variable(k_detect_flash);
    m_programmer->pgme_program_device_in_chain(m_dut_hardware_id, 0, gen.hack_jic_file(jic, "qfm128"),
                                               result_word, PGME_MODE_DETECT_FLASH, 0);
    cfg_reload_user_ini_file();
    const DWORD detect_flash = pgme_variable();
    if (detect_flash == PGM_DEBUGGER_NO_OVERWRITE) {
        pgmd_post(PGMD_COMMON_FAIL_PROGAM_FLASH("flash detection gave no result for " + jic), results);
        return false;
    }
    const DWORD device = (detect_flash >> 11) & 7;
    if (device == 0) {
        pgmd_progress("Not able to detect any flash", results);
        return false;
    }
    if (device > 4) {
        pgmd_progress("Unsupported SFM/QFM device for Kestrel Hub", results);
        return false;
    }
    active_flash = device - 1;
    const std::string variant = gen.hack_jic_file(jic, k_jic_suffix[active_flash]);
    if (results) {
        results->push_back("SFL detected - " + PGMD_KH_ACTIVE_FLASH_LIST[active_flash].name);
    }
    if (skip_jic) {
        // The flash holds the content already: nothing is programmed, but the device fitted still
        // decides whether it holds the second page of the remote update.
        return true;
    }
    set_pgme_variable(k_compare_program);
    if (m_programmer->pgme_program_device_in_chain(m_dut_hardware_id, 0, variant, result_word,
                                                   PGME_MODE_COMPARE_FLASH, 0)) {
        pgmd_post(
            PGMD_COMMON_SUCCESS_PROGAM_FLASH(
                "does not program flash because the flash content already same as defined in " + variant),
            results);
        return true;
    }
    if (m_programmer->pgme_program_device_in_chain(m_dut_hardware_id, 0, variant, result_word,
                                                   PGME_MODE_PROGRAM_FLASH, 0)) {
        pgmd_post(PGMD_COMMON_SUCCESS_PROGAM_FLASH("program flash as defined in " + variant), results);
        return true;
    }
    pgmd_post(PGMD_COMMON_FAIL_PROGAM_FLASH("fail to program flash as defined in " + variant), results);
    return false;
}

bool PGMD_KH_ENGINE::program_ekp(std::string ekp, std::vector<std::string>* results) {
    const DWORD saved = pgme_variable();
    SCOPE_EXIT restore([saved] { set_pgme_variable(saved); });
    set_pgme_variable(saved | k_ekp_bit);
    uint32_t result_word = 0;
    const bool ok = m_programmer->pgme_program_device_in_chain(m_dut_hardware_id, 0, ekp, result_word,
                                                               PGME_MODE_PROGRAM, 0);
    if (results) {
        results->push_back(ok ? "Successfully programmed EKP file" : "Fail to program EKP file");
    }
    return ok;
}

bool PGMD_KH_ENGINE::pfl_passive_configure_dut(std::string pfl_design, bool compressed,
                                               DWORD expected_jtag_id, bool program_pfl, bool& pfl_ok,
                                               std::vector<std::string>* results) {
    if (program_pfl) {
        uint32_t result_word = 0;
        pfl_ok = m_programmer->pgme_program_device_in_chain(m_kestrel_hardware_id, 0, pfl_design, result_word,
                                                            PGME_MODE_PROGRAM, 0);
        if (!pfl_ok) {
            pgmd_progress("Fail to program PFL", results);
            return false;
        }
    } else {
        pfl_ok = true;
    }
    m_hardware_error = 0;
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] {
        unlock_hardware(false);
        mem_new_kestrel(false);
    });
    if (!startup_hardware(false, true)) {
        pgmd_progress("Fail to startup hardware", results);
        return false;
    }
    if (!reset_pfl()) {
        pgmd_progress("Fail due to TPC error", results);
        return false;
    }
    if (condone_high_before_pfl_start()) {
        pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT("Unexpected CONDONE high (PFL)"), results);
        return false;
    }
    if (!start_pfl(compressed)) {
        pgmd_post(PGMD_COMMON_FAIL_CONFIGURE_CHECKOUT("Fail to setup PFL"), results);
        return false;
    }
    const std::string label = compressed ? "Passive (PFL - Page 1 compressed bitstream)"
                                         : "Passive (PFL - Page 0 uncompressed bitstream)";
    return kestrel_check_usermode(30, expected_jtag_id, 1, compressed, false, false, label, true, nullptr,
                                  results);
}

bool PGMD_KH_ENGINE::program_flash(std::string program_arguments, std::string verify_arguments,
                                   std::vector<std::string>* results) {
    set_pgme_variable(k_command_line);
    SCOPE_EXIT restore([] { set_pgme_variable(0); });
    // The cable name and the chain description path are quoted for the shell; the
    // programmer sees the same arguments as with the plain command line.
    const std::string cable = "orvant_pgm --cable=" + thr_shell_quote(m_kestrel_hardware_name) + " ";
    // The programmer's error line (among the test's tool lines) tells what the bench did.
    const auto bench_failed = [this](int status) {
        if (status != k_programmer_bench_status) {
            return false;
        }
        pgmd_post(
            PGMD_COMMON_BENCH_FAULT("Flash programming failed -- the programmer orvant_pgm could not use "
                                    "the cable '" +
                                    m_kestrel_hardware_name + "' or the JTAG server"),
            nullptr);
        return true;
    };
    const int verified = thr_run(cable + thr_shell_quote(verify_arguments));
    if (verified == 0) {
        pgmd_post(PGMD_COMMON_SUCCESS_PROGAM_FLASH(
                      "does not program flash because the flash content already same as defined in " +
                      verify_arguments),
                  results);
        return true;
    }
    if (bench_failed(verified)) {
        pgmd_post(PGMD_COMMON_FAIL_PROGAM_FLASH("fail to verify flash as defined in " + verify_arguments),
                  results);
        return false;
    }
    const int programmed = thr_run(cable + thr_shell_quote(program_arguments));
    if (programmed == 0) {
        pgmd_post(PGMD_COMMON_SUCCESS_PROGAM_FLASH("program flash as defined in " + program_arguments),
                  results);
        return true;
    }
    bench_failed(programmed);
    pgmd_post(PGMD_COMMON_FAIL_PROGAM_FLASH("fail to program flash as defined in " + program_arguments),
              results);
    return false;
}
