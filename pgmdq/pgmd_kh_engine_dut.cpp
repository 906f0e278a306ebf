// PGMD_KH_ENGINE, DUT discovery and selection: loading the kestrel image, the slot
// survey (card codes and DUT JTAG IDs), the DUT chain set-up for a requested order,
// slot selection and the NCONFIG pulse.
//
// The kestrel switches the JTAG ports of chosen slots into the DUT chain: its
// chain-order register holds a 3-bit chain position per slot and the number of
// slots in the chain. Public flows create the scan records they need and release
// them, and close every device they opened, through a scope guard, so that both
// normal returns and internal errors leave nothing open.
#include "pgmd_kh_engine.h"
#include "pgmd_scope_guard.h"

#include "gen/gen.h"

#include <utility>

namespace {

constexpr DWORD k_idcode = 6;
constexpr DWORD k_as_msel_index = 10;     // AS configuration entry of the MSEL table
constexpr DWORD k_reconfigure_reads = 20; // NSTATUS polls after the NCONFIG pulse
constexpr DWORD k_jtag_select = 16;       // DUT select bit added by the chain set-up
const char* const k_kestrel_image = "/pgm_db/kestrel_hub_simple_default_image.sof";

void post_setup_failure(const std::string& reason) {
    pgmd_post(PGMD_COMMON_FAIL_JTAG_CHIAN_SETUP(reason), nullptr);
}

// An order is valid when every byte is 0 to 4 and the non-zero bytes are the
// positions 1..n, each once.
bool valid_chain_order(const BYTE* chain_order) {
    DWORD seen = 0;
    DWORD count = 0;
    for (DWORD s = 0; s < 4; ++s) {
        const BYTE position = chain_order[s];
        if (position > 4) {
            return false;
        }
        if (position != 0) {
            if (seen & (1u << position)) {
                return false;
            }
            seen |= 1u << position;
            ++count;
        }
    }
    for (DWORD p = 1; p <= count; ++p) {
        if (!(seen & (1u << p))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool PGMD_KH_ENGINE::configure_kestrel_image() {
    PGMD_ASSERT(m_programmer != NULL);
    const std::string path = gen_get_unshipped_data_fullpath() + k_kestrel_image;
    uint32_t result = 0;
    if (m_programmer->pgme_program_device_in_chain(m_kestrel_hardware_id, 0, path, result, PGME_MODE_PROGRAM,
                                                   0)) {
        return true;
    }
    pgmd_post(
        PGMD_COMMON_BENCH_FAULT("Kestrel image " + path + " could not be loaded into the controller FPGA"),
        nullptr);
    return false;
}

bool PGMD_KH_ENGINE::start_kestrel(bool find_node) {
    if (startup_hardware(false, find_node)) {
        return true;
    }
    display_hardware_error(false);
    unlock_hardware(false);
    return false;
}

// ---------------------------------------------------------------------------
// Slot survey
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::read_dut_id(bool** is_dut, DWORD** id) {
    PGMD_ASSERT(is_dut != NULL && id != NULL);
    PGMD_ASSERT((*is_dut) != NULL && (*id) != NULL);
    m_hardware_error = 0;
    mem_new_kestrel(true);
    SCOPE_EXIT release([this] { release_all(); });

    if (!configure_kestrel_image() || !kestrel_read_dut_count(is_dut, id)) {
        return false;
    }
    if (!kestrel_dut_read_dut_id(is_dut, id)) {
        m_hardware_error |= 8;
        return false;
    }
    return true;
}

bool PGMD_KH_ENGINE::kestrel_read_dut_count(bool** is_dut, DWORD** id) {
    if (!start_kestrel(true)) {
        return false;
    }
    QWORD value = 0;
    bool ok = kestrel_simply_write(PGMD_KESTREL_IP_POWER, 48, 0, true) &&
              kestrel_simply_read(PGMD_KESTREL_IP_SLOT_INFO, 16, value, 0);
    for (DWORD s = 0; ok && s < 4; ++s) {
        const DWORD code = static_cast<DWORD>(value >> (4 * s)) & 0xF;
        if (code == 0xF) {
            (*is_dut)[s] = false;
            (*id)[s] = 0;
        } else if (code >= 0xC) {
            (*is_dut)[s] = true;
            (*id)[s] = 0;
        } else if (code >= 0x4) {
            (*is_dut)[s] = false;
            (*id)[s] = code;
        } else {
            pgmd_post(PGMD_COMMON_BENCH_REPORT("Kestrel Hub currently does not support EEPROM"), nullptr);
            ok = false;
        }
    }
    unlock_hardware(false);
    return ok;
}

bool PGMD_KH_ENGINE::kestrel_dut_read_dut_id(bool** is_dut, DWORD** id) {
    set_dut_count(1);
    check_null_dut_data();
    check_null_kestrel_data();
    bool ok = true;
    for (DWORD s = 0; ok && s < 4; ++s) {
        if ((*is_dut)[s]) {
            ok = kestrel_set_single_active_dut(s, false, false) && dut_read_jtag_id((*id)[s], 0);
        }
    }
    reset_manager_data(false, PGMD_NONE);
    return ok;
}

bool PGMD_KH_ENGINE::dut_read_jtag_id(DWORD& id, DWORD active) {
    id = 0;
    if (!startup_hardware(true, false)) {
        display_hardware_error(true);
        unlock_hardware(true);
        return false;
    }
    BYTE captured[4] = {0, 0, 0, 0};
    const bool ok = load_jtag_instruction(true, k_idcode, active) && read_dr_data(true, 32, captured, active);
    if (ok) {
        id = extract_dword_from_byte_array(captured, 0, 32);
    }
    reset_manager_data(true, PGMD_NONE);
    unlock_hardware(true);
    return ok;
}

// ---------------------------------------------------------------------------
// Chain order and slot selection
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::kestrel_write_chain_order(DWORD value, bool started, bool find_node) {
    if (!started && !start_kestrel(find_node)) {
        return false;
    }
    bool ok = kestrel_simply_write(PGMD_KESTREL_IP_CHAIN_ORDER, 15, value, false);
    if (!started) {
        ok = unlock_hardware(false) && ok; // the write's failure, when it reached the cable only now
    }
    return ok;
}

bool PGMD_KH_ENGINE::kestrel_set_active_dut(BYTE* chain_order, bool started, bool find_node) {
    PGMD_ASSERT(chain_order != NULL);
    DWORD value = 0;
    DWORD count = 0;
    for (DWORD s = 0; s < 4; ++s) {
        value |= static_cast<DWORD>(chain_order[s] & 7) << (3 * s);
        count += chain_order[s] != 0 ? 1 : 0;
    }
    value |= count << 12;
    return kestrel_write_chain_order(value, started, find_node);
}

bool PGMD_KH_ENGINE::kestrel_set_single_active_dut(DWORD slot, bool started, bool find_node) {
    PGMD_ASSERT(slot < 4);
    return kestrel_write_chain_order((1u << (3 * slot)) | 0x1000, started, find_node);
}

bool PGMD_KH_ENGINE::kestrel_set_config_dut_index(bool* slots, bool jtag) {
    PGMD_ASSERT(slots != NULL);
    DWORD value = 0;
    for (DWORD s = 0; s < 4; ++s) {
        value |= slots[s] ? 1u << s : 0;
    }
    if (value != 0 && jtag) {
        value |= k_jtag_select;
    }
    return kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, value, false);
}

bool PGMD_KH_ENGINE::kestrel_reconfigure_dut() {
    QWORD status = 0;
    if (!kestrel_simply_read(PGMD_KESTREL_IP_CONFIG_STATUS, 2, status, 0)) {
        return false;
    }
    if (!load_jtag_virtual_instruction(false, PGMD_KESTREL_IP_NCONFIG_PULSE, PGMD_NONE, false, false)) {
        return false;
    }
    for (DWORD read = 0; read < k_reconfigure_reads; ++read) {
        if (!kestrel_simply_read(PGMD_KESTREL_IP_CONFIG_STATUS, 2, status, 0)) {
            return false;
        }
        const bool nstatus = (status & 1) != 0;
        if (read == 0) {
            pgmd_post(nstatus ? PGMD_COMMON_RECONFIGURE_DUT_WARNING() : PGMD_COMMON_SUCCESS_RECONFIGURE_DUT(),
                      nullptr);
        }
        if (nstatus) {
            return read + 1 < k_reconfigure_reads;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// DUT chain set-up
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::setup_jtag(BYTE* chain_order) {
    PGMD_ASSERT(chain_order != NULL);
    if (!valid_chain_order(chain_order)) {
        post_setup_failure("invalid chain order");
        return false;
    }
    if (!powercntl_bench(false, nullptr, "1.8", "1.8", "1.8", "1.8") ||
        !powercntl_bench(true, nullptr, "1.8", "1.8", "1.8", "1.8")) {
        // The power control's cause first: it names the bench's part for the front end.
        pgmd_post(PGMD_COMMON_BENCH_FAULT(m_power_failure), nullptr);
        post_setup_failure("fail to powercycle the system");
        return false;
    }
    DWORD slot_of_position[4] = {PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE};
    DWORD in_chain_mask = 0;
    DWORD count = 0;
    for (DWORD p = 0; p < 4; ++p) {
        for (DWORD s = 0; s < 4; ++s) {
            if (chain_order[s] == p + 1) {
                slot_of_position[p] = s;
                break;
            }
        }
    }
    for (DWORD s = 0; s < 4; ++s) {
        if (chain_order[s] != 0) {
            in_chain_mask |= 1u << s;
            ++count;
        }
    }

    m_hardware_error = 0;
    mem_new_kestrel(true);
    set_dut_count(count);
    SCOPE_EXIT release([this] { release_all(); });

    if (!configure_kestrel_image()) {
        post_setup_failure("fail to configure Hub");
        return false;
    }
    bool result = kestrel_set_active_dut(chain_order, false, true);
    bool failed = !result;
    // Every position is set up and posts its own outcome; one that failed fails the set-up, whatever
    // the positions after it did (an ID missing from the database does not fail it).
    for (DWORD p = 0; p < 4; ++p) {
        if (slot_of_position[p] == PGMD_NONE) {
            continue;
        }
        if (!setup_chain_position(p, slot_of_position[p], chain_order, in_chain_mask, failed)) {
            result = false;
        }
    }
    return result;
}

bool PGMD_KH_ENGINE::setup_chain_position(DWORD position, DWORD slot, BYTE* chain_order, DWORD in_chain_mask,
                                          bool& failed) {
    DWORD id = 0;
    if (failed || !dut_read_jtag_id(id, position)) {
        failed = true;
        post_setup_failure("fail to read JTAG ID");
        return false;
    }
    std::string id_text = stl_raw_sprintf("0x%08X", id);
    const PGMD_KH_DUT_INFO* row = nullptr;
    for (DWORD r = 1; r < PGMD_KH_DUT_INFO_COUNT; ++r) {
        if (PGMD_KH_DUT_INFO_LIST[r].jtag_id == id) {
            row = &PGMD_KH_DUT_INFO_LIST[r];
            break;
        }
    }
    if (row == nullptr) {
        post_setup_failure("fail to match " + id_text + " in database");
        return true;
    }
    id_text += " (" + row->name + ")";

    if (!start_kestrel(true)) {
        post_setup_failure("fail to startup hardware");
        return false;
    }
    const DWORD as_msel = (*row->msel)[k_as_msel_index];
    pgmd_post(PGMD_COMMON_JTAG_CHIAN_SETUP(position + 1, id_text, slot + 1), nullptr);
    pgmd_post(
        PGMD_COMMON_AS_SETUP_INFO(row->name, slot + 1, as_msel, stl_raw_sprintf("0x%08X", row->preload)),
        nullptr);
    bool ok = true;
    if (row->preload != PGMD_NONE) {
        ok = kestrel_simply_write(PGMD_KESTREL_IP_CONFIG_DATA_X32, 32, row->preload, false);
    }
    ok = ok && kestrel_set_active_dut(chain_order, true, false);
    const DWORD select = in_chain_mask != 0 ? in_chain_mask | k_jtag_select : 0;
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_DUT_SELECT, 8, select, false);
    ok = ok && kestrel_simply_write(PGMD_KESTREL_IP_MSEL, 6, as_msel, false);
    // The writes reach the cable at the latest with the unlock, which tells their failure.
    ok = unlock_hardware(false) && ok;
    if (!ok) {
        post_setup_failure("fail to setup DUT");
    }
    return ok;
}
