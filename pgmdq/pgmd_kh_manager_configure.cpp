// PGMD_KH_MANAGER, configuration requests: validation against the bench tables,
// slot location and supplies, the MSEL / ratio / width settings, production of
// the RBF (and EKP files for design security) with the design suite's converter,
// and the hand-over to the engine's passive, PFL or active flow. Super mode runs a
// whole family of configurations of one DUT in one call.
#include "pgmd_kh_manager.h"
#include "pgmd_scope_guard.h"

#include "fio/fio.h"
#include "gen/gen.h"
#include "thr/thr.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Supply text for a slot whose supply is not taken from the DUT's VCCPGM: set_powercntl gives it
// to slots with no card and to cards the flash-card database does not know.
const std::string k_no_slot_power = "1.8";
// The most configuration bytes one passive configuration sends: the engine shifts them as one
// data-register scan whose bit count is a 32-bit number.
constexpr uint64_t k_max_configuration_bytes = 0xFFFFFFFFull / 8;

// Root of the bench data: the reference SOFs, the converter's option file and both key files are
// read from its pgm_db folder.
std::string data_folder() {
    return gen_get_unshipped_data_fullpath();
}

// Posts the "configuration not started" message with `reason` and hands back `result`, so a
// refusal is one return statement. The result lets a skipped combination report true while a bad
// request reports false.
bool not_started(const std::string& reason, std::vector<std::string>* messages, bool result) {
    pgmd_post(PGMD_COMMON_CONFIGURATION_NOT_STARTED(reason), messages);
    return result;
}

// Lines that go to the message list, or to standard output at the end when no
// list is given.
class BANNER {
public:
    explicit BANNER(std::vector<std::string>* messages) : m_messages(messages) {}
    // Prints only the lines held locally. With a caller's list, every line went into that list and
    // nothing is printed here. Without one, the lines reach standard output only when the banner
    // goes out of scope, after every step of the sequence has run.
    ~BANNER() {
        for (const std::string& line : m_lines) {
            std::printf("%s\n", line.c_str());
        }
    }
    BANNER(const BANNER&) = delete;
    BANNER& operator=(const BANNER&) = delete;
    // Every line goes to exactly one place: the caller's list when one was given, else the local
    // list printed at destruction.
    void add(const std::string& line) { (m_messages ? *m_messages : m_lines).push_back(line); }
    // Lets a caller word a line differently by destination, as step 3 of the design security
    // sequence does.
    bool to_list() const { return m_messages != nullptr; }

private:
    std::vector<std::string>* m_messages; // caller's list, or null
    std::vector<std::string> m_lines;     // lines printed at the end
};

} // namespace

// ---------------------------------------------------------------------------
// configure_dut and super mode
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::configure_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq,
                                    bool compression, std::string path, bool same_content, bool supermode,
                                    DWORD extra_ff, bool design_security,
                                    std::vector<std::string>* messages) {
    // Checked before anything else because every path below reads PGMD_KH_DUT_INFO_LIST at row dut
    // + 1.
    if (dut >= PGMD_KH_DUT_COUNT) {
        return not_started("Invalid DUT", messages, false);
    }
    // Shared by reference with every configuration this call runs. Only the PFL path writes it:
    // false before its files are checked, true once the flash was programmed or its content kept.
    bool flash_state = false;
    // A single configuration: a missing scheme or VCCPGM is refused here, and the request goes on
    // with no message list, so its messages are not collected.
    if (!supermode) {
        if (scheme == PGMD_NONE) {
            return not_started("Invalid Scheme", nullptr, false);
        }
        if (vccpgm == PGMD_NONE) {
            return not_started("Invalid VCCPGM", nullptr, false);
        }
        return int_configure_dut(dut, scheme, vccpgm, memory, freq, compression, path, same_content, true,
                                 extra_ff, design_security, nullptr, flash_state, true, nullptr, nullptr);
    }
    // Read only after the DUT range check above.
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    // A scheme the DUT runs actively gets one configuration, not a family, and design security is
    // passed as off. The scheme range check comes first so the scheme table is never read out of
    // range.
    if (scheme != PGMD_NONE && scheme < PGMD_KH_SCHEME_COUNT &&
        (info.active_scheme & PGMD_KH_SCHEME_LIST[scheme].value)) {
        return int_configure_dut(dut, scheme, vccpgm, memory, freq, compression, path, same_content, true,
                                 extra_ff, false, nullptr, flash_state, true, nullptr, nullptr);
    }
    // Shared by all runs of the family. The first run surveys the slots and leaves the four texts
    // here, so later runs find the DUT by name without another survey.
    std::vector<std::string> slot_texts;
    bool result = false;
    // With a memory row, super mode is the PFL family: the scheme is fixed and must be passive for
    // the DUT, and only VCCPGM varies.
    if (memory != PGMD_NONE) {
        if (scheme >= PGMD_KH_SCHEME_COUNT || !(info.passive_scheme & PGMD_KH_SCHEME_LIST[scheme].value)) {
            return not_started("Invalid Scheme", messages, false);
        }
        pgmd_progress("PFL Passive SuperMode Test", messages);
        // Row v runs when it is the requested VCCPGM, or when none was requested and the DUT's
        // passive VCCPGM mask has v's bit. Example: a request for row 1 runs row 1 alone; a
        // PGMD_NONE request runs every passive row the DUT supports.
        for (DWORD v = 0; v < PGMD_KH_VCCPGM_COUNT; ++v) {
            if (!(v == vccpgm ||
                  (vccpgm == PGMD_NONE && (info.passive_vccpgm & PGMD_KH_VCCPGM_LIST[v].value)))) {
                continue;
            }
            pgmd_progress(m_generator->get_supermode_test_string(dut, scheme, v, memory, false), messages);
            // Each run overwrites `result`, so the call reports the last configuration only, and
            // false when no row was chosen.
            result = int_configure_dut(dut, scheme, v, memory, freq, compression, path, same_content, true, 0,
                                       false, messages, flash_state, false, &slot_texts, nullptr);
        }
        return result;
    }
    // The plain passive family: each chosen scheme and VCCPGM runs once uncompressed and once
    // compressed. The two ready flags let a run reuse the RBF an earlier run with the same
    // compression already produced and read.
    pgmd_progress("Kestrel Passive SuperMode Test", messages);
    bool plain_ready = false;
    bool compressed_ready = false;
    // A requested scheme is taken even when it is not passive for the DUT; int_configure_dut then
    // reports it as an unsupported combination and returns true.
    for (DWORD s = 0; s < PGMD_KH_SCHEME_COUNT; ++s) {
        if (!(s == scheme || (scheme == PGMD_NONE && (info.passive_scheme & PGMD_KH_SCHEME_LIST[s].value)))) {
            continue;
        }
        for (DWORD v = 0; v < PGMD_KH_VCCPGM_COUNT; ++v) {
            if (!(v == vccpgm ||
                  (vccpgm == PGMD_NONE && (info.passive_vccpgm & PGMD_KH_VCCPGM_LIST[v].value)))) {
                continue;
            }
            pgmd_progress(m_generator->get_supermode_test_string(dut, s, v, PGMD_NONE, false), messages);
            // The RBF name does not depend on scheme or VCCPGM, so the uncompressed file is
            // converted once per call (once plain_ready is set) and reused by every later
            // uncompressed run.
            result =
                int_configure_dut(dut, s, v, PGMD_NONE, freq, false, path, same_content, true, 0,
                                  design_security, messages, flash_state, false, &slot_texts, &plain_ready);
            pgmd_progress(m_generator->get_supermode_test_string(dut, s, v, PGMD_NONE, true), messages);
            result = int_configure_dut(dut, s, v, PGMD_NONE, freq, true, path, same_content, true, 0,
                                       design_security, messages, flash_state, false, &slot_texts,
                                       &compressed_ready);
        }
    }
    // As in the PFL family, the outcome of the last configuration run; false when no scheme and
    // VCCPGM pair was chosen.
    return result;
}

// ---------------------------------------------------------------------------
// One configuration
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::int_configure_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq,
                                        bool compression, std::string path, bool same_content,
                                        bool in_supermode, DWORD extra_ff, bool design_security,
                                        std::vector<std::string>* messages, bool& flash_state,
                                        bool clear_messages, std::vector<std::string>* slot_texts,
                                        bool* rbf_ready) {
    (void)in_supermode;
    // Only a caller that starts a fresh list asks for this; super mode passes false so its runs'
    // lines accumulate in one list.
    if (clear_messages && messages) {
        messages->clear();
    }
    // The request is checked before the bench is touched: an unsupported VCCPGM must never
    // reach a DUT board's supply. A row outside its table is a bad request (false); a
    // combination the DUT does not support is reported and skipped (true).
    bool unknown_row = false;
    const std::string refusal = get_refusal_reason(dut, scheme, vccpgm, memory, freq, unknown_row);
    // Example: a supported scheme with a VCCPGM outside the DUT's mask gives "Invalid VCCPGM" with
    // unknown_row false, so the result is true and a super-mode loop moves on.
    if (!refusal.empty()) {
        return not_started(refusal, messages, !unknown_row);
    }
    // The supplies go off at the end of every configuration, also when an internal error ends
    // it. A survey that found no DUT has switched them off itself.
    bool located = false;
    // The guard switches off once the DUT is located, or while an exception is unwinding (for
    // example one thrown during the survey). A plain failure to locate leaves the supplies to the
    // survey.
    SCOPE_EXIT power_off([this, &located] {
        if (!located && std::uncaught_exceptions() == 0) {
            return;
        }
        // Only PLATFORM_INTERNAL_ERROR is caught, so a second internal error cannot leave the
        // destructor while the first is in flight, which would end the program.
        try {
            power_all_slots(false);
        } catch (const PLATFORM_INTERNAL_ERROR&) {
            // an internal error is already on its way to the caller; switching off is best effort
        }
    });
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    // The four slot texts, filled by locate_dut from the cached list or a survey, and later read
    // by set_powercntl and the PFL path.
    std::string texts[4];
    DWORD slot = PGMD_NONE;
    // A DUT that cannot be found leaves `located` false, so the guard does not switch off again.
    if (!locate_dut(info.jtag_id, info.name, slot_texts, texts, slot)) {
        return not_started("Fail to determine DUT location", messages, false);
    }
    // From here on the guard switches every slot off, whatever configure_located_dut returns.
    located = true;
    return configure_located_dut(dut, scheme, vccpgm, memory, freq, compression, path, same_content, extra_ff,
                                 design_security, messages, flash_state, texts, slot, rbf_ready);
}

bool PGMD_KH_MANAGER::locate_dut(DWORD jtag_id, const std::string& name, std::vector<std::string>* slot_texts,
                                 std::string* texts, DWORD& slot) {
    slot = PGMD_NONE;
    // The cached texts are used only when there are exactly four. The first slot whose text equals
    // the DUT name wins: with the name in slots 1 and 2, slot is 1.
    if (slot_texts && slot_texts->size() == 4) {
        for (DWORD i = 0; i < 4 && slot == PGMD_NONE; ++i) {
            if ((*slot_texts)[i] == name) {
                slot = i;
            }
        }
        std::copy(slot_texts->begin(), slot_texts->end(), texts);
    }
    if (slot != PGMD_NONE) {
        return true;
    }
    // Cleared before the survey, then refilled with whatever the survey leaves, so a later run
    // never reuses texts that did not hold the DUT.
    if (slot_texts) {
        slot_texts->clear();
    }
    // read_kestrel_hardware takes a pointer to an array pointer; this local pointer makes the
    // survey write straight into `texts`.
    std::string* texts_pointer = texts;
    const bool surveyed = read_kestrel_hardware(&texts_pointer, jtag_id, &slot, true);
    if (slot_texts) {
        slot_texts->assign(texts, texts + 4);
    }
    // The survey finds the slot by JTAG ID rather than by name. Both a successful survey and a
    // found slot are needed.
    return surveyed && slot != PGMD_NONE;
}

std::string PGMD_KH_MANAGER::get_refusal_reason(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory,
                                                DWORD freq, bool& unknown_row) {
    // Starts true so each table-range refusal below reports a bad row.
    unknown_row = true;
    if (dut >= PGMD_KH_DUT_COUNT) {
        return "Invalid DUT";
    }
    if (scheme >= PGMD_KH_SCHEME_COUNT) {
        return "Invalid Scheme";
    }
    if (vccpgm >= PGMD_KH_VCCPGM_COUNT) {
        return "Invalid VCCPGM";
    }
    // PGMD_NONE is allowed: it means no PFL memory.
    if (memory != PGMD_NONE && memory >= PGMD_KH_MEMORY_COUNT) {
        return "Invalid Memory";
    }
    // The combination, in the order the configuration path checks it.
    unknown_row = false;
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    const DWORD S = PGMD_KH_SCHEME_LIST[scheme].value;
    // A scheme in both the passive and active masks counts as passive, the same choice
    // configure_located_dut makes.
    const bool passive = (S & info.passive_scheme) != 0;
    if (!passive && !(S & info.active_scheme)) {
        return "Invalid Scheme";
    }
    // The VCCPGM is checked against the passive or active mask, depending on the path the scheme
    // will take.
    if (!(PGMD_KH_VCCPGM_LIST[vccpgm].value & (passive ? info.passive_vccpgm : info.active_vccpgm))) {
        return "Invalid VCCPGM";
    }
    // Only an active request needs a clock; a passive request is never refused for its frequency,
    // even an out-of-range one.
    if (!passive && freq >= PGMD_KH_FREQ_COUNT) {
        unknown_row = true; // an active request needs a clock
        return "Invalid Frequency";
    }
    if (!passive && !(PGMD_KH_FREQ_LIST[freq].value & info.active_freq)) {
        return "Invalid Frequency";
    }
    // Memory is checked against the DUT only for passive schemes; an active request is refused for
    // memory only when the row is out of range.
    if (passive && memory != PGMD_NONE && !(PGMD_KH_MEMORY_LIST[memory].value & info.passive_memory)) {
        return "Invalid Memory";
    }
    return "";
}

// Steps after the request was checked and the DUT located; the caller switches the supplies off after it.
bool PGMD_KH_MANAGER::configure_located_dut(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD freq,
                                            bool compression, const std::string& path, bool same_content,
                                            DWORD extra_ff, bool design_security,
                                            std::vector<std::string>* messages, bool& flash_state,
                                            std::string* texts, DWORD slot, bool* rbf_ready) {
    // The four supply texts must be in the engine before powercntl_bench reads them. The bench is
    // switched off first so it comes up with exactly these supplies.
    set_powercntl(texts, slot, vccpgm);
    power_all_slots(false);
    m_engine->powercntl_bench(true, messages, m_engine->m_slot_power[0], m_engine->m_slot_power[1],
                              m_engine->m_slot_power[2], m_engine->m_slot_power[3]);
    const PGMD_KH_DUT_INFO& info = PGMD_KH_DUT_INFO_LIST[dut + 1];
    const DWORD S = PGMD_KH_SCHEME_LIST[scheme].value;
    // The same passive/active choice get_refusal_reason made, so the path taken is the one whose
    // combination was checked.
    const bool passive = (S & info.passive_scheme) != 0;
    DWORD width = 0, ratio = 0, msel = 0, reconfig_msel = 0;
    // Encryption applies only to a direct passive configuration; a PFL request never encrypts,
    // even with design security asked for.
    const bool encryption = memory == PGMD_NONE && design_security;
    // The generator derives width, ratio, MSEL and reconfiguration MSEL from the DUT's ratio and
    // MSEL tables, the scheme bit, compression and encryption, writing all four through the
    // references.
    m_generator->get_dut_config_information(info.ratio, info.msel, S, compression, encryption, width, ratio,
                                            msel, reconfig_msel);
    // The active path takes the MSEL values but not width or ratio.
    if (!passive) {
        return active_configure_dut(dut, scheme, freq, vccpgm, info.jtag_id, slot, msel, reconfig_msel,
                                    info.preload, compression, same_content, path, messages);
    }
    if (memory != PGMD_NONE) {
        return pfl_passive_configure_dut(dut, scheme, memory, texts, info.jtag_id, same_content, compression,
                                         messages, flash_state);
    }
    return passive_configure_dut(dut, vccpgm, info.jtag_id, slot, width, ratio, msel, reconfig_msel,
                                 info.preload, compression, path, extra_ff, design_security, messages,
                                 rbf_ready);
}

// Slots are powered as follows. An empty slot gets 1.8. The DUT slot gets its VCCPGM. Another card
// gets its database voltage when known, else 1.8. Returns true on every path that passes its
// assertions.
bool PGMD_KH_MANAGER::set_powercntl(std::string* slot_texts, DWORD slot, DWORD vccpgm) {
    PGMD_ASSERT(slot < 4);
    PGMD_ASSERT(vccpgm < PGMD_KH_VCCPGM_COUNT);
    bool found = true;
    for (DWORD i = 0; i < 4; ++i) {
        if (slot_texts[i] == PGMD_KH_NO_CARD) {
            m_engine->m_slot_power[i] = k_no_slot_power;
            // `found` turns false if the DUT's own slot reads as empty, which the assertion after
            // the loop forbids.
            found = found && i != slot;
        } else if (i == slot) {
            m_engine->m_slot_power[i] = PGMD_KH_VCCPGM_LIST[vccpgm].name;
            // The VCCPGM row name must have five characters; only its first three become the
            // supply text.
            PGMD_ASSERT(m_engine->m_slot_power[i].size() == 5);
            m_engine->m_slot_power[i].erase(3);
        } else {
            DWORD flash_index = 0;
            // The power list is read only for rows below the valid-card count, which the assertion
            // guards.
            if (m_generator->get_database_index(PGMD_KH_FLASH_CARD_INDEX, slot_texts[i], flash_index)) {
                PGMD_ASSERT(flash_index < PGMD_KH_FLASH_CARD_VALID_COUNT);
                m_engine->m_slot_power[i] = PGMD_KH_FLASH_CARD_POWER_LIST[flash_index].voltage;
            } else {
                m_engine->m_slot_power[i] = k_no_slot_power;
            }
        }
    }
    PGMD_ASSERT(found);
    return true;
}

// ---------------------------------------------------------------------------
// Passive path: RBF production and the engine call
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::passive_configure_dut(DWORD dut, DWORD vccpgm, DWORD jtag_id, DWORD slot, DWORD width,
                                            DWORD ratio, DWORD msel, DWORD reconfig_msel, DWORD preload,
                                            bool compression, std::string path, DWORD extra_ff,
                                            bool design_security, std::vector<std::string>* messages,
                                            bool* rbf_ready) {
    (void)vccpgm;
    const std::string data = data_folder();
    const std::string current = FIO_FILE_SYSTEM::get_current_directory();
    // Read from PGMD_KH_DUT_LIST at row dut, not the info table's dut + 1; this name forms the
    // reference SOF and output file names.
    const std::string& name = PGMD_KH_DUT_LIST[dut].name;
    const FIO_PATH user_file(path);
    // Lower-cased, so "RBF" and "SOF" are accepted too.
    const std::string extension = stl_tolower(user_file.get_extension());
    // A user file is used only when it exists, ends in rbf or sof, and design security is off.
    // Design security always converts the reference SOF, because the EKP files come from the same
    // conversion.
    const bool user_given = !path.empty() && FIO_FILE_SYSTEM::exists(path.c_str()) && !design_security &&
                            (extension == "rbf" || extension == "sof");
    bool generate = true;
    std::string source;
    std::string base;
    std::string rbf;
    // A user RBF goes straight to the engine with no conversion; `base` stays empty, which is
    // harmless because design security is off here.
    if (user_given && extension == "rbf") {
        generate = false;
        rbf = path;
    } else if (user_given) {
        source = path;
        const std::string file = user_file.get_filename();
        base = current + "/" + file.substr(0, file.size() - 4);
    } else {
        // Reference input: pgm_db/dut_<name>.sof, or dut_<name>_cmp.sof when compressed, with
        // output in the current directory.
        source = data + "/pgm_db/dut_" + name + (compression ? "_cmp" : "") + ".sof";
        base = current + "/dut_" + name;
    }
    // Suffixes follow compression then design security: a compressed, encrypted run writes
    // dut_<name>_cmp_ds.rbf.
    if (generate) {
        base += compression ? "_cmp" : "";
        base += design_security ? "_ds" : "";
        rbf = base + ".rbf";
    }
    // The EKP names come from the same base, so they sit beside the RBF; they are written only for
    // design security.
    const std::string ekp = base + ".ekp";
    const std::string faked_ekp = base + "_faked.ekp";
    // Conversion is skipped when the caller's flag says an earlier run already produced and read
    // this RBF.
    if (generate && !(rbf_ready && *rbf_ready)) {
        // Paths are quoted for the shell: the converter sees them unchanged.
        std::string options = "orvant_cpf ";
        if (compression) {
            options += "--option=" + thr_shell_quote(data + "/pgm_db/cmp_option.txt") + " ";
        }
        const std::string real_key =
            "--key=" + thr_shell_quote(data + "/pgm_db/real_keys.key") + ":Key1:Key2 ";
        const std::string faked_key =
            "--key=" + thr_shell_quote(data + "/pgm_db/faked_keys.key") + ":Key1:Key2 ";
        const std::string input = "-c " + thr_shell_quote(source) + " ";
        // The RBF is made with the real key when design security is on. The real and faked EKPs
        // come from two further runs on the same input, run only after the RBF succeeded. A
        // failure of any run is reported as a failed RBF.
        bool ok = thr_system(options + (design_security ? real_key : "") + input + thr_shell_quote(rbf)) == 0;
        if (ok && design_security) {
            ok = thr_system(options + real_key + input + thr_shell_quote(ekp)) == 0 &&
                 thr_system(options + faked_key + input + thr_shell_quote(faked_ekp)) == 0;
        }
        if (!ok) {
            return not_started("Fail to generate RBF file", messages, false);
        }
    }
    std::printf("RBF: %s\n", rbf.c_str());
    // Refused before it is read: an empty file holds no configuration, and the data (with its extra
    // 0xFF bytes) goes out in one shift whose length in bits must fit in 32 bits.
    std::error_code failed;
    // When the size cannot be read, both checks are skipped and read_rbf decides.
    const uintmax_t length = std::filesystem::file_size(rbf, failed);
    if (!failed && length == 0) {
        return not_started(rbf + " is empty", messages, false);
    }
    // The limit is 536870911 bytes (0xFFFFFFFF / 8). A 536870900-byte file with 20 extra bytes
    // makes 536870920 and is refused; with 11 extra bytes it just fits.
    if (!failed && length + extra_ff > k_max_configuration_bytes) {
        return not_started(rbf + " with " + std::to_string(extra_ff) + " extra 0xFF bytes is longer than " +
                               std::to_string(k_max_configuration_bytes) + " bytes",
                           messages, false);
    }
    DWORD size = 0;
    // read_rbf hands over a new[] buffer; unique_ptr<BYTE[]> frees it on every return below.
    std::unique_ptr<BYTE[]> buffer(read_rbf(rbf, size, extra_ff));
    if (!buffer) {
        pgmd_post(PGMD_COMMON_FILE_IO_ERROR(rbf), messages);
        return false;
    }
    // Set only after the file was read, so a failed conversion or read leaves later runs to
    // convert again.
    if (rbf_ready) {
        *rbf_ready = true;
    }
    // True whenever the bench converted the reference SOF, including every design security run.
    const bool reference = !user_given;
    // One configuration with no EKP, no CONDONE report and no key.
    if (!design_security) {
        return m_engine->passive_configure_dut(dut, slot, width, ratio, msel, reconfig_msel, preload, jtag_id,
                                               size, buffer.get(), compression, reference, false, nullptr, "",
                                               messages);
    }
    std::printf("EKP: %s\n", ekp.c_str());
    std::printf("Faked EKP: %s\n", faked_ekp.c_str());
    return design_security_sequence(dut, slot, width, ratio, msel, reconfig_msel, preload, jtag_id, size,
                                    buffer.get(), compression, ekp, faked_ekp, messages);
}

bool PGMD_KH_MANAGER::design_security_sequence(DWORD dut, DWORD slot, DWORD width, DWORD ratio, DWORD msel,
                                               DWORD reconfig_msel, DWORD preload, DWORD jtag_id, DWORD size,
                                               const BYTE* data, bool compression, const std::string& ekp,
                                               const std::string& faked_ekp,
                                               std::vector<std::string>* messages) {
    // The three steps stop at the first unexpected outcome. Steps 1 and 2 must fail with the
    // engine reporting that CONDONE failed; only step 3's outcome is returned.
    BANNER banner(messages);
    for (const char* line : {"*************************************", "*", "* Testing Design Security", "*",
                             "*************************************", ""}) {
        banner.add(line);
    }
    // Every step sends the same RBF data; they differ only in whether an EKP is programmed first
    // and which key file it is.
    auto configure = [&](bool program_ekp_first, const std::string& key, bool* condone_failed) {
        return m_engine->passive_configure_dut(dut, slot, width, ratio, msel, reconfig_msel, preload, jtag_id,
                                               size, data, compression, true, program_ekp_first,
                                               condone_failed, key, messages);
    };
    // Closes the banner with the reason and returns false, which ends the sequence.
    auto unexpected = [&](const char* why) {
        banner.add("****** Unexpected Design Security behaviour *******");
        banner.add(why);
        banner.add("");
        return false;
    };
    banner.add("1. Configure DUT with encrypted configuration data but without programming EKP");
    banner.add("");
    bool condone_failed = false;
    // A configuration that succeeds, or fails without the CONDONE flag (for another reason), is
    // unexpected.
    if (configure(false, "", &condone_failed) || !condone_failed) {
        return unexpected(
            "Without EKP programmed, we should expect configuration fails and CONDONE fails to go high");
    }
    banner.add("2. Configure DUT with encrypted configuration data but with a faked EKP programmed");
    banner.add("");
    // Reset so step 2 is judged only by its own configuration.
    condone_failed = false;
    if (configure(true, faked_ekp, &condone_failed) || !condone_failed) {
        return unexpected("A faked EKP had been programmed, we should expect configuration fails and CONDONE "
                          "fails to go high");
    }
    banner.add(banner.to_list()
                   ? "3. Configure DUT with encrypted configuration data with EKP programmed"
                   : "3. Configure DUT with encrypted configuration data but with EKP programmed");
    banner.add("");
    // Passes no CONDONE flag: here success is the expected outcome.
    return configure(true, ekp, nullptr);
}

BYTE* PGMD_KH_MANAGER::read_rbf(FIO_PATH path, DWORD& size, DWORD extra_ff) {
    size = 0;
    // Opened at the end so tellg gives the file length.
    std::ifstream file(path.str(), std::ios::binary | std::ios::ate);
    std::printf("Extra 0xFF count : %u\n", extra_ff);
    if (!file) {
        return nullptr;
    }
    const std::streamoff length = file.tellg();
    // Checked again here because the caller's size check is skipped when the size could not be
    // read.
    if (length < 0 || static_cast<uint64_t>(length) + extra_ff > k_max_configuration_bytes) {
        return nullptr;
    }
    size = static_cast<DWORD>(length);
    // The buffer holds the file plus the extra bytes, all preset to 0xFF, and the file overwrites
    // the front. A 1000-byte file with 16 extra gives a 1016-byte buffer whose last 16 bytes are
    // 0xFF, and size 1016.
    std::unique_ptr<BYTE[]> buffer(new BYTE[static_cast<size_t>(size) + extra_ff]);
    std::fill_n(buffer.get(), static_cast<size_t>(size) + extra_ff, BYTE(0xFF));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(buffer.get()), size)) {
        // A short read returns null with size 0; the caller treats null as a file error.
        size = 0;
        return nullptr;
    }
    size += extra_ff;
    // Ownership passes to the caller, which must free it with delete[].
    return buffer.release();
}

// ---------------------------------------------------------------------------
// PFL and active paths
// ---------------------------------------------------------------------------

bool PGMD_KH_MANAGER::pfl_passive_configure_dut(DWORD dut, DWORD scheme, DWORD memory,
                                                std::string* slot_texts, DWORD jtag_id, bool same_content,
                                                bool compression, std::vector<std::string>* messages,
                                                bool& flash_state) {
    (void)compression;
    bool dut_found = false;
    bool card_found = false;
    // The generator picks the PFL file from the DUT, scheme, memory and slot texts, and reports
    // whether the DUT and the flash card were found; only the card result is checked.
    const std::string pfl_path =
        m_generator->get_pfl_path(dut, scheme, memory, slot_texts, dut_found, card_found);
    const std::string pof_path = m_generator->get_pfl_pof_path(dut);
    if (!card_found) {
        return not_started("Fail to determine FLASH location", messages, false);
    }
    // Cleared before any file check or programming, so every refusal below leaves it false.
    flash_state = false;
    PGMD_ASSERT(!pfl_path.empty());
    if (!FIO_FILE_SYSTEM::exists(pfl_path.c_str())) {
        return not_started(pfl_path + " does not exist", messages, false);
    }
    if (!FIO_FILE_SYSTEM::exists(pof_path.c_str())) {
        return not_started(pof_path + " does not exist", messages, false);
    }
    const std::string& device = PGMD_KH_FLASH_GEOMETRY_LIST[memory].device_name;
    // Two CDFs for the same files: the false flag gives the verification one, the true flag the
    // programming one, and both must exist before the flash is touched.
    const std::string verify_cdf = m_generator->gen_flash_cdf(pfl_path, pof_path, device, false);
    if (verify_cdf.empty()) {
        return not_started("Fail to generate flash verification CDF", messages, false);
    }
    const std::string program_cdf = m_generator->gen_flash_cdf(pfl_path, pof_path, device, true);
    if (program_cdf.empty()) {
        return not_started("Fail to generate flash program CDF", messages, false);
    }
    // When the caller says the content matches the previous test, programming is skipped and only
    // noted in the message list.
    if (!same_content) {
        if (!m_engine->program_flash(program_cdf, verify_cdf, messages)) {
            return not_started("Fail to program flash content", messages, false);
        }
    } else if (messages) {
        messages->push_back("Skip programming flash because Kestrel Hub determine the content of the memory "
                            "is same as previous test "
                            "case");
    }
    // Set once the flash was programmed or kept, before the configurations run, so their outcome
    // does not change it.
    flash_state = true;
    bool pfl_ok = false;
    const bool page0 = m_engine->pfl_passive_configure_dut(pfl_path, false, jtag_id, true, pfl_ok, messages);
    // Page 1 programs the PFL design again, as after a good page 0: after a failed programming the
    // controller holds no PFL design that could drive the flash.
    const bool page1 = m_engine->pfl_passive_configure_dut(pfl_path, true, jtag_id, true, pfl_ok, messages);
    // Both pages always run; the test passes only when both succeed.
    return page0 && page1;
}

bool PGMD_KH_MANAGER::active_configure_dut(DWORD dut, DWORD scheme, DWORD freq, DWORD vccpgm, DWORD jtag_id,
                                           DWORD slot, DWORD msel, DWORD reconfig_msel, DWORD preload,
                                           bool compression, bool same_content, std::string path,
                                           std::vector<std::string>* messages) {
    (void)compression;
    (void)path;
    // The engine receives this base JIC; the per-device variants below are only checked for
    // existence.
    const std::string jic = m_generator->get_sfl_jic(dut, scheme, freq, vccpgm);
    const char* const suffixes[] = {"sfm128", "qfm128", "qfm256"};
    // For each of the three flash devices the generator says can hold the scheme, the variant
    // named with that device's suffix must exist, or nothing is started.
    for (DWORD device = 0; device < 3; ++device) {
        // Generation skips the devices that cannot hold the scheme (no AS x4 JIC for a device
        // without quad I/O): only the variants it writes are required.
        bool single = false;
        if (!m_generator->check_active_flash_density_and_scheme(
                PGMD_KH_DUT_LIST[dut].name, PGMD_KH_SCHEME_LIST[scheme].name, device, single)) {
            continue;
        }
        const std::string derived = m_generator->hack_jic_file(jic, suffixes[device]);
        if (!FIO_FILE_SYSTEM::exists(derived.c_str())) {
            return not_started(derived + " does not exist", messages, false);
        }
    }
    return m_engine->active_configure_dut(dut, scheme, slot, msel, reconfig_msel, preload, jtag_id,
                                          same_content, jic, messages);
}
