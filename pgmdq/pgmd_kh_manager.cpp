// PGMD_KH_MANAGER: construction with user ini variable 93 cleared, forwarding to
// the engine and generator, the slot survey, text conversions and the listings
// of supported values. The listings merge several categories (passive, active,
// both) into one list in table-row order: lines are collected with their row
// index and printed by walking the rows.
#include "pgmd_kh_manager.h"

#include "cfg/cfg.h"

#include <cstdio>
#include <memory>

namespace {
// Owns one engine and one generator for the manager's lifetime and mostly forwards to them; the
// manager itself adds slot surveying, number/text conversion and the supported-value listings. A
// survey powers every slot off and on, reads the IDs, names each slot from the DUT and flash-card
// tables, then powers off again, turning a failed final switch-off into a warning that names what
// may still be live. Listings either print table rows at once or buffer them in
// m_string_list/m_string_index_list across several calls, and print_supported_value must follow
// those calls to flush the buffer in row order.
const int k_pgme_ini_variable = 93;

// fputs writes the text unchanged, so a '%' already in a formatted line is not read as a format
// directive again.
void print_text(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}
} // namespace

// The user ini variable is zeroed and written to disk both here and in the destructor, so it reads
// 0 before and after the manager's lifetime.
PGMD_KH_MANAGER::PGMD_KH_MANAGER() {
    cfg_set_user_ini_int_value(k_pgme_ini_variable, 0);
    cfg_write_user_ini_file();
    // The unique_ptr keeps the generator from leaking if constructing the engine throws; it is
    // released only once both allocations have succeeded.
    std::unique_ptr<PGMD_KH_GENERATOR> generator(new PGMD_KH_GENERATOR());
    m_engine = new PGMD_KH_ENGINE();
    m_generator = generator.release();
}

PGMD_KH_MANAGER::~PGMD_KH_MANAGER() {
    cfg_set_user_ini_int_value(k_pgme_ini_variable, 0);
    cfg_write_user_ini_file();
    // Both objects are owned by the manager, created in the constructor and deleted only here.
    delete m_generator;
    delete m_engine;
}

// ---------------------------------------------------------------------------
// Hardware
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::set_tpc_hardware(bool dut, DWORD persistent_id) {
    return m_engine->set_tpc_hardware(dut, persistent_id);
}

bool PGMD_KH_MANAGER::set_tpc_hardware(bool dut, std::string name) {
    return m_engine->set_tpc_hardware(dut, name);
}

bool PGMD_KH_MANAGER::check_tpc_hardware() {
    return m_engine->check_tpc_hardware();
}

std::string PGMD_KH_MANAGER::get_hardware_type(bool dut) {
    return m_engine->get_hardware_type(dut);
}

bool PGMD_KH_MANAGER::setup_jtag(BYTE* data) {
    return m_engine->setup_jtag(data);
}

bool PGMD_KH_MANAGER::read_dut_id(bool** is_jtag_device, DWORD** ids) {
    return m_engine->read_dut_id(is_jtag_device, ids);
}

bool PGMD_KH_MANAGER::diagnose_as(bool, bool, DWORD) {
    return false;
}

bool PGMD_KH_MANAGER::remote_update() {
    return m_engine->remote_update_with_nconfig_no_jtag_reclaim();
}

std::string PGMD_KH_MANAGER::usermode_test(DWORD a, DWORD b) {
    return m_engine->usermode_test(a, b);
}

std::string PGMD_KH_MANAGER::passive_usermode_test(DWORD a, DWORD b, bool c) {
    return m_engine->passive_usermode_test(a, b, c);
}

bool PGMD_KH_MANAGER::power_all_slots(bool on) {
    // Every rail is given the same "1.8" setting; survey_slots relies on this when it reports the
    // voltage a still-powered slot was left at.
    return m_engine->powercntl_bench(on, nullptr, "1.8", "1.8", "1.8", "1.8");
}

// Builds the text for a failed switch-off; texts and voltages may each be null or hold four
// entries. Slots whose text is PGMD_KH_NO_CARD are left out, and only the first line of a text is
// used. Example: texts {"A\nmem", NO_CARD, "", "B"} with all voltages "1.8" gives "slots 0 (A at
// 1.8 V), 2 (at 1.8 V) and 3 (B at 1.8 V) may still be powered: ...". With null texts all four
// slots are named.
std::string PGMD_KH_MANAGER::still_powered_warning(const std::string* texts, const std::string* voltages,
                                                   const std::string& step, const std::string& failure) {
    std::vector<std::string> slots;
    for (DWORD i = 0; i < 4; ++i) {
        if (texts && texts[i] == PGMD_KH_NO_CARD) {
            continue; // a rail with nothing on it
        }
        std::string what;
        if (texts && !texts[i].empty()) {
            what = texts[i].substr(0, texts[i].find('\n'));
        }
        if (voltages && !voltages[i].empty()) {
            what += (what.empty() ? "" : " ") + std::string("at ") + voltages[i] + " V";
        }
        slots.push_back(std::to_string(i) + (what.empty() ? "" : " (" + what + ")"));
    }
    std::string named;
    for (size_t i = 0; i < slots.size(); ++i) {
        // The first name gets no separator, the last gets " and ", and all others get ", ".
        named += (i == 0 ? "" : i + 1 == slots.size() ? " and " : ", ") + slots[i];
    }
    // The rails wording is reached only when all four texts are PGMD_KH_NO_CARD, since null texts
    // never skip a slot.
    const std::string which = slots.empty()       ? "the supply's rails (no board in any slot)"
                              : slots.size() == 1 ? "slot " + named
                                                  : "slots " + named;
    return which + " may still be powered: the switch-off after " + step + " failed" +
           (failure.empty() ? "" : " (" + failure + ")");
}

DWORD PGMD_KH_MANAGER::get_kestrel_version() {
    return m_engine->get_kestrel_version();
}

bool PGMD_KH_MANAGER::read_kestrel_hardware(std::string** slot_texts, DWORD jtag_id, DWORD* slot,
                                            bool brief) {
    // *slot_texts must point to at least four strings, one per slot, which survey_slots fills.
    PGMD_ASSERT(slot_texts != NULL && *slot_texts != NULL);
    std::string off_warning;
    const bool status = survey_slots(*slot_texts, jtag_id, slot, brief, off_warning);
    if (!off_warning.empty()) {
        // The survey's status is returned unchanged; a failed final switch-off is reported only as
        // this warning.
        pgmd_post(PGMD_COMMON_BENCH_WARNING(off_warning), nullptr);
    }
    return status;
}

// Returns false if switching on or reading the IDs fails; texts and *slot are then left untouched.
// off_warning is set only when the closing switch-off fails.
bool PGMD_KH_MANAGER::survey_slots(std::string* texts, DWORD jtag_id, DWORD* slot, bool brief,
                                   std::string& off_warning) {
    off_warning.clear();
    // A switch-off that fails here does not matter: the switch-on sets every rail. The IDs of
    // slots that could not be switched on mean nothing, so then nothing is read.
    power_all_slots(false);
    const bool switched_on = power_all_slots(true);
    bool status = switched_on;
    if (!status) {
        pgmd_post(PGMD_COMMON_BENCH_FAULT("Slot survey failed: the slots could not be switched on (" +
                                          m_engine->get_power_failure() + ")"),
                  nullptr);
    }
    // Local arrays give read_dut_id somewhere to write; the engine receives pointers to these
    // pointers.
    bool is_device_storage[4] = {false, false, false, false};
    DWORD id_storage[4] = {0, 0, 0, 0};
    bool* is_device = is_device_storage;
    DWORD* ids = id_storage;
    if (status) {
        status = m_engine->read_dut_id(&is_device, &ids);
        if (!status) {
            pgmd_post(
                PGMD_COMMON_BENCH_FAULT("Slot survey failed: the DUT and flash card IDs could not be read"),
                nullptr);
        }
    }
    if (status) {
        // *slot stays PGMD_NONE unless a DUT slot's ID equals a nonzero jtag_id; the first such
        // slot in index order wins.
        if (slot) {
            *slot = PGMD_NONE;
        }
        for (DWORD i = 0; i < 4; ++i) {
            const DWORD id = ids[i];
            if (is_device[i]) {
                texts[i] = stl_raw_sprintf("Invalid/unsupported DUT (JTAG ID - 0x%08X)", id);
                // Row 0 is skipped, as in the listings, which index DUTs from row 1. The loop does
                // not stop at a match, so the last row with this ID sets the name, and an
                // unmatched ID keeps the "Invalid/unsupported" text.
                for (DWORD row = 1; row < PGMD_KH_DUT_INFO_COUNT; ++row) {
                    if (PGMD_KH_DUT_INFO_LIST[row].jtag_id == id) {
                        texts[i] = PGMD_KH_DUT_INFO_LIST[row].name;
                    }
                }
                if (jtag_id != 0 && slot && *slot == PGMD_NONE && id == jtag_id) {
                    *slot = i;
                }
            } else if (id != 0) {
                texts[i] = stl_raw_sprintf("Invalid/unsupported flash card (DUT ID - 0x%1X)", id);
                for (DWORD j = 0; j < PGMD_KH_FLASH_CARD_COUNT; ++j) {
                    if (PGMD_KH_FLASH_CARD_LIST[j].name.empty()) {
                        continue;
                    }
                    PGMD_ASSERT(!PGMD_KH_FLASH_CARD_LIST[j].short_name.empty());
                    DWORD card_id = 0;
                    // A card row matches when its short_name parses as a decimal number equal to
                    // the slot's ID. Later matching rows overwrite earlier ones.
                    if (!m_generator->check_all_digit(PGMD_KH_FLASH_CARD_LIST[j].short_name, card_id) ||
                        card_id != id) {
                        continue;
                    }
                    texts[i] = PGMD_KH_FLASH_CARD_LIST[j].name;
                    // When not brief, one indented line is appended per memory-table row whose bit
                    // is set in the card's value, numbered by that memory row index.
                    if (!brief) {
                        texts[i] += "\n";
                        for (DWORD m = 0; m < PGMD_KH_PFL_MEMORY_COUNT; ++m) {
                            if (PGMD_KH_MEMORY_LIST[m].value & PGMD_KH_FLASH_CARD_LIST[j].value) {
                                texts[i] += stl_raw_sprintf("\t%d) %s \n", static_cast<int>(m),
                                                            PGMD_KH_MEMORY_LIST[m].name.c_str());
                            }
                        }
                    }
                }
            } else {
                texts[i] = PGMD_KH_NO_CARD;
            }
        }
    }
    if (!power_all_slots(false)) {
        // The slots read are named, with the voltage they were switched on with when that worked.
        const std::string voltages[4] = {"1.8", "1.8", "1.8", "1.8"};
        // Slot texts are passed only if the survey succeeded and voltages only if the switch-on
        // worked, so the warning never names slots or voltages that were not actually established.
        off_warning = still_powered_warning(status ? texts : nullptr, switched_on ? voltages : nullptr,
                                            "the slot survey", m_engine->get_power_failure());
    }
    return status;
}

// ---------------------------------------------------------------------------
// Text conversions and lookups
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::get_database_index(DWORD type, std::string text, DWORD& index) {
    return m_generator->get_database_index(type, text, index);
}

bool PGMD_KH_MANAGER::check_all_digit(std::string text, DWORD& value) {
    return m_generator->check_all_digit(text, value);
}

bool PGMD_KH_MANAGER::check_all_hex(std::string text, DWORD& value) {
    return m_generator->check_all_hex(text, value);
}

// Only a lowercase "0x" prefix selects hex, so "0x1F" is parsed as hex "1F", while "0X1F" goes to
// the decimal check.
bool PGMD_KH_MANAGER::convert_string_to_num(std::string text, DWORD& value) {
    if (text.empty()) {
        return false;
    }
    if (text.compare(0, 2, "0x") == 0) {
        return m_generator->check_all_hex(text.substr(2), value);
    }
    return m_generator->check_all_digit(text, value);
}

// Widths 2, 4 and 5 give 2, 4 and 6 hex digits; any other width gives 8, e.g. value 5 with width 2
// gives "0x05".
std::string PGMD_KH_MANAGER::convert_to_string(DWORD value, DWORD width) {
    switch (width) {
    case 2:
        return stl_raw_sprintf("0x%02X", value);
    case 4:
        return stl_raw_sprintf("0x%04X", value);
    case 5:
        return stl_raw_sprintf("0x%06X", value);
    default:
        return stl_raw_sprintf("0x%08X", value);
    }
}

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

std::vector<std::string> PGMD_KH_MANAGER::determine_process(DWORD count, std::string* tests) {
    return m_generator->determine_process(count, tests);
}

std::string* PGMD_KH_MANAGER::optimize_test_case(DWORD count, std::string* tests) {
    return m_generator->optimize_test_case(count, tests);
}

// ---------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------

void PGMD_KH_MANAGER::show_supported_dut() {
    print_text("\nSupported DUT list: \n");
    // Listed numbers are zero-based while table rows start at 1, so entry d is row d + 1;
    // show_detail_supported_dut takes the same zero-based number.
    for (DWORD d = 0; d < PGMD_KH_DUT_COUNT; ++d) {
        print_text(
            stl_raw_sprintf("  %d) %s \n", static_cast<int>(d), PGMD_KH_DUT_INFO_LIST[d + 1].name.c_str()));
    }
}

bool PGMD_KH_MANAGER::show_detail_supported_dut(DWORD dut) {
    if (dut >= PGMD_KH_DUT_COUNT) {
        return false;
    }
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    print_text(stl_raw_sprintf("\nSelected DUT is %s", info.name.c_str()));

    print_text("\n  Supported Scheme (s):");
    // Schemes are printed straight away (store false), so no buffered state is involved.
    list_supported_value(PGMD_KH_SCHEME_INDEX, info.passive_scheme | info.active_scheme, false, "", false);

    print_text("\n\n  Supported VCCPGM (g):");
    // The three masks are disjoint: both, passive only, active only. With passive 0b0110 and
    // active 0b0011 they are 0b0010, 0b0100 and 0b0001, so each row is buffered once with one tag;
    // the first call clears the buffer.
    list_supported_value(PGMD_KH_VCCPGM_INDEX, info.passive_vccpgm & info.active_vccpgm, true,
                         "passive scheme & active", true);
    list_supported_value(PGMD_KH_VCCPGM_INDEX, info.passive_vccpgm & ~info.active_vccpgm, true,
                         "passive scheme", false);
    list_supported_value(PGMD_KH_VCCPGM_INDEX, info.active_vccpgm & ~info.passive_vccpgm, true,
                         "active scheme", false);
    print_supported_value(PGMD_KH_VCCPGM_INDEX);

    print_text("\n\n  Supported Memory (m):");
    // passive_memory and active_memory are not split into disjoint parts, so a row present in both
    // is buffered twice; print_supported_value shows only the passive-tagged line for it.
    list_supported_value(PGMD_KH_FLASH_INDEX, info.passive_memory, true, "passive scheme", true);
    list_supported_value(PGMD_KH_FLASH_INDEX, info.active_memory, true, "active scheme", false);
    print_supported_value(PGMD_KH_FLASH_INDEX);

    print_text("\n\n  Supported Freq (q):");
    list_supported_value(PGMD_KH_FREQ_INDEX, info.active_freq, true, "active scheme", true);
    list_supported_value(PGMD_KH_FREQ_INDEX, info.passive_freq, true, "passive scheme", false);
    print_supported_value(PGMD_KH_FREQ_INDEX);

    print_text("\n");
    return true;
}

// The index printed for each entry is its table row i. With store false lines go straight to
// stdout; otherwise they are appended together with i, and clear empties both lists first. A zero
// mask adds nothing.
void PGMD_KH_MANAGER::list_supported_value(DWORD type, DWORD mask, bool store, std::string suffix,
                                           bool clear) {
    if (clear) {
        m_string_list.clear();
        m_string_index_list.clear();
    }
    const PGMD_KH_DATABASE_ENTRY& table = PGMD_KH_DATABASE[type];
    // Because mask != 0 is tested in the loop condition, a zero mask skips the whole walk.
    for (DWORD i = 0; i < table.count && mask != 0; ++i) {
        if ((table.list[i].value & mask) == 0) {
            continue;
        }
        const std::string text =
            suffix.empty() ? stl_raw_sprintf("\n    %d) %s", static_cast<int>(i), table.list[i].name.c_str())
                           : stl_raw_sprintf("\n    %d) %s (%s)", static_cast<int>(i),
                                             table.list[i].name.c_str(), suffix.c_str());
        if (store) {
            m_string_list.push_back(text);
            m_string_index_list.push_back(i);
        } else {
            print_text(text);
        }
    }
}

// Walks table rows in order and prints, for each row, the first buffered line recorded for it, so
// entries gathered in separate category passes come out merged by row. The buffer must be
// non-empty. The final assertion expects every buffered line to be printed, which requires each
// row to be buffered at most once.
void PGMD_KH_MANAGER::print_supported_value(DWORD type) {
    const DWORD type_count = PGMD_KH_DATABASE[type].count;
    PGMD_ASSERT(m_string_list.size() > 0);
    PGMD_ASSERT(m_string_index_list.size() > 0);
    PGMD_ASSERT(m_string_index_list.size() == m_string_list.size());
    PGMD_ASSERT(DWORD(m_string_index_list.size()) <= type_count);
    DWORD found = 0;
    for (DWORD j = 0; j < type_count; ++j) {
        for (size_t k = 0; k < m_string_index_list.size(); ++k) {
            if (m_string_index_list[k] == j) {
                print_text(m_string_list[k]);
                ++found;
                break;
            }
        }
    }
    PGMD_ASSERT(found == DWORD(m_string_index_list.size()));
}
