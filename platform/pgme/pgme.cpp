// Programmer engine library: programs an SOF into a device on a cable.
//
// The SOF's bytes are the device's configuration stream. Loading it uses the
// device's configuration instructions: CONFIG_START clears the device and starts a
// load, every bit shifted through the CONFIG_LOAD data register is appended to the
// load (first bit = bit 0 of byte 0), CONFIG_STARTUP checks the load and starts the
// design, and the 32-bit CONFIG_STATUS register tells whether a design runs
// (bit 0) or the last load failed (bit 1). An SOF may name the IDCODE it was built
// for in a line "idcode 0x........"; a device with another IDCODE is not touched.
//
// An EKP file (told from an SOF by the file-format library, formats/, which the
// platform shares with the simulated design suite and bench) is a design-security key for a
// DUT: KEY_PROGRAM_START empties the device's key buffer, the file's bytes go through
// KEY_PROGRAM_LOAD, KEY_PROGRAM_COMMIT makes them the key and the 32-bit
// KEY_PROGRAM_STATUS register must then report a key held (bit 0) and no failed
// commit (bit 1). The EKP's "idcode" field names the device it is for.
//
// The load starts with a TAP reset. The cable is taken as the bench library takes it: the chain is requested
// and locked, scanned afresh, the whole device chain opened, the chain unlocked and the device locked; a
// scope guard gives everything back on every path. Other devices of the chain are put in BYPASS.
//
// Serial flash modes (a JIC for the serial configuration device of the DUT at device index 0, which must be
// alone on the chain): the JIC's IDCODE must be the device's; the serial flash loader image (a design image
// of kind "sfl" naming the device's IDCODE) is loaded through the configuration instructions; the loader's
// node (id 4, version 3 or later) is found on the DUT's debug hub (pgme_hub.h) and its SPI bridge reads the
// device's identification (pgme_sfl.h). Detection (mode 2) stores the device code in bits 13..11 of user
// ini variable 93 and saves the user ini. Compare and program need the JIC's configuration_device to be
// the detected one (and a quad device for an AS x4 JIC). Compare reads every page of the JIC back from its
// address and succeeds only when all are identical; program erases the 64 KiB sectors the pages cover,
// programs them 256 bytes at a time (cells that stay erased are skipped), waits for each write and reads
// everything back. The loader keeps running until the DUT is reconfigured or powered off.
#include "pgme/pgme.h"
#include "pgme/pgme_chain.h"
#include "pgme/pgme_hub.h"
#include "pgme/pgme_sfl.h"

#include "cfg/cfg.h"
#include "msg/msg.h"
#include "tpc/tpc.h"

#include "orvant_formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char* const k_application_name = "Orvant Programmer";
constexpr uint32_t k_find_timeout = 20000; // ms
constexpr uint32_t k_ir_config_start = 0x002;
constexpr uint32_t k_ir_config_load = 0x003;
constexpr uint32_t k_ir_config_startup = 0x004;
constexpr uint32_t k_ir_config_status = 0x005;
constexpr uint32_t k_ir_key_start = 0x012;
constexpr uint32_t k_ir_key_load = 0x013;
constexpr uint32_t k_ir_key_commit = 0x014;
constexpr uint32_t k_ir_key_status = 0x015;
constexpr uint32_t k_status_configured = 1; // CONFIG_STATUS: a design runs; KEY_PROGRAM_STATUS: a key is held
constexpr uint32_t k_status_failed = 2;     // the last load or commit failed
constexpr size_t k_chunk_bytes = 1u << 20;  // one data register scan per MiB of stream
constexpr size_t k_max_file_bytes = size_t{256} << 20;

void post_failure(const std::string& text) {
    MSG_E message;
    message.fill_args("Programmer engine failed to program the device -- %1!s!/EPGME_PROGRAM_FAILED", text);
    message.set_id(216001);
    message.post();
}

// Hexadecimal IDCODE named by an "idcode 0x..." line of the file; 0 when there is none.
uint32_t file_idcode(const std::vector<uint8_t>& bytes) {
    const size_t head = std::min<size_t>(bytes.size(), 4096);
    const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
    size_t at = text.find("\nidcode ");
    if (at == std::string::npos) {
        return 0;
    }
    unsigned long value = 0;
    if (std::sscanf(text.c_str() + at + 8, "%lx", &value) != 1) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// Instructions that load a file into a device: a design (SOF) or a key (EKP).
struct LOAD_INSTRUCTIONS {
    uint32_t start;
    uint32_t load;
    uint32_t finish;
    uint32_t status;
};
constexpr LOAD_INSTRUCTIONS k_design_load = {k_ir_config_start, k_ir_config_load, k_ir_config_startup,
                                             k_ir_config_status};
constexpr LOAD_INSTRUCTIONS k_key_load = {k_ir_key_start, k_ir_key_load, k_ir_key_commit, k_ir_key_status};

// Whether the file is an EKP key container; its "idcode" field goes to `idcode`
// (0 when absent or unreadable).
bool is_key_file(const std::vector<uint8_t>& bytes, uint32_t& idcode) {
    idcode = 0;
    orvant::object_file object;
    std::string error;
    if (!orvant::parse_object(bytes, object, error) || object.kind != "EKP") {
        return false;
    }
    if (!orvant::parse_hex(object.field("idcode"), idcode)) {
        idcode = 0;
    }
    return true;
}

// A programming file: not empty and not larger than the engine takes.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
    return orvant::read_file_bytes(path, bytes) && !bytes.empty() && bytes.size() <= k_max_file_bytes;
}

// TAP reset, then the file's bytes through `load`'s instructions; `word` receives the status register.
// "" on success, else what failed.
std::string run_load(PGME_CHAIN& session, std::size_t index, const LOAD_INSTRUCTIONS& load,
                     const std::vector<uint8_t>& bytes, uint32_t& word) {
    // Test-Logic-Reset, then Run-Test/Idle: the load starts from a known TAP state
    // whatever the chain went through before (power-up, a reset of the board).
    const uint8_t reset_tms = 0x1F;
    const uint8_t reset_tdi = 0x00;
    if (tpc_any_sequence(session.device(), 6, &reset_tdi, &reset_tms, nullptr) != TPC_OK ||
        !session.load_instruction(index, load.start) || !session.load_instruction(index, load.load)) {
        return "the JTAG chain does not respond";
    }
    // The stream goes out in chunks. The load register appends every bit it receives,
    // so the device nearest TDI (index 0) receives exactly the stream.
    for (size_t at = 0; at < bytes.size(); at += k_chunk_bytes) {
        const size_t chunk = std::min(k_chunk_bytes, bytes.size() - at);
        const uint32_t data_bits = static_cast<uint32_t>(chunk * 8);
        if (tpc_access_dr(session.device(), data_bits, TPC_SCAN_END_IN_IDLE, 0, data_bits, bytes.data() + at,
                          0, 0, nullptr) != TPC_OK) {
            return "the configuration data could not be shifted";
        }
    }
    uint8_t status[4] = {0, 0, 0, 0};
    const uint32_t read_offset = session.bits_after(index);
    if (!session.load_instruction(index, load.finish) || !session.load_instruction(index, load.status) ||
        tpc_access_dr(session.device(), 32 + read_offset, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, read_offset,
                      32, status) != TPC_OK) {
        return "the device status could not be read";
    }
    word = status[0] | (status[1] << 8) | (status[2] << 16) | (static_cast<uint32_t>(status[3]) << 24);
    return "";
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

constexpr int k_pgme_variable = 93;        // user ini variable that carries the detected device
constexpr uint32_t k_detect_mask = 0x3800; // its bits 13..11
constexpr uint32_t k_sfl_min_version = 3;  // oldest loader whose bridge the engine speaks
constexpr uint32_t k_sfl_bridge = 1;       // the loader node's SPI bridge instruction
constexpr uint32_t k_scheme_as_x4 = 13;    // JIC scheme field of AS x4

// The serial flash modes; see the file comment.
class FLASH_JOB {
public:
    FLASH_JOB(uint32_t mode, uint32_t& result) : m_mode(mode), m_result(result) {}

    bool run(uint32_t hardware_id, uint32_t device_index, const std::string& file) {
        if (!read_jic(file)) {
            return false;
        }
        const std::string error = m_session.open(hardware_id);
        if (!error.empty()) {
            return fail(hardware_id == 0 ? PGME_RESULT_NO_HARDWARE : PGME_RESULT_CABLE_ERROR, error);
        }
        if (device_index != 0 || m_session.devices().size() != 1) {
            return fail(PGME_RESULT_UNSUPPORTED,
                        "the serial flash loader needs the DUT as the only device of the JTAG chain");
        }
        const uint32_t found = m_session.devices()[0].idcode;
        if (m_idcode != 0 && m_idcode != found) {
            return fail(PGME_RESULT_DEVICE_MISMATCH,
                        "the device's IDCODE " + hex8(found) + " differs from the file's " + hex8(m_idcode));
        }
        if (!start_loader(found)) {
            return false;
        }
        PGME_HUB hub(m_session.device(), m_session.devices(), 0);
        const PGME_HUB_NODE* node = hub.enumerate() ? hub.find_node(PGM_JIC_SFL) : nullptr;
        if (node == nullptr) {
            return fail(PGME_RESULT_CONFIG_ERROR, "the serial flash loader does not answer");
        }
        if (node->version < k_sfl_min_version) {
            return fail(PGME_RESULT_UNSUPPORTED, "serial flash loader version " +
                                                     std::to_string(node->version) +
                                                     " is not supported (version " +
                                                     std::to_string(k_sfl_min_version) + " or later needed)");
        }
        if (!hub.select_node(*node, k_sfl_bridge)) {
            return fail(PGME_RESULT_CABLE_ERROR, "the serial flash loader cannot be selected");
        }
        PGME_SERIAL_FLASH flash(hub);
        uint32_t id = 0;
        if (!flash.read_id(id)) {
            return fail(PGME_RESULT_CABLE_ERROR, flash.error());
        }
        const uint32_t code = pgme_flash_code(id);
        if (m_mode == PGME_MODE_DETECT_FLASH) {
            return store_detection(code);
        }
        if (!check_device(code)) {
            return false;
        }
        return m_mode == PGME_MODE_COMPARE_FLASH ? compare(flash) : program(flash);
    }

private:
    bool fail(uint32_t result, const std::string& text) {
        m_result = result;
        post_failure(text);
        return false;
    }

    bool read_jic(const std::string& file) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!read_file(file, bytes)) {
            return fail(PGME_RESULT_FILE_ERROR, "can't read programming file " + file);
        }
        if (!orvant::parse_object(bytes, m_jic, error) || m_jic.kind != "JIC") {
            return fail(PGME_RESULT_FILE_ERROR,
                        file + " is not a JIC file" + (error.empty() ? "" : ": " + error));
        }
        if (!orvant::flash_pages(m_jic, m_pages, error)) {
            return fail(PGME_RESULT_FILE_ERROR, file + ": " + error);
        }
        if (!orvant::parse_hex(m_jic.field("idcode"), m_idcode)) {
            m_idcode = 0;
        }
        return true;
    }

    bool start_loader(uint32_t idcode) {
        const std::string text = "KHSIM-IMAGE 1\ndesign sfl\nidcode " + hex8(idcode) + "\nend\n";
        const std::vector<uint8_t> image(text.begin(), text.end());
        uint32_t word = 0;
        const std::string error = run_load(m_session, 0, k_design_load, image, word);
        if (!error.empty()) {
            return fail(PGME_RESULT_CABLE_ERROR, error);
        }
        if ((word & k_status_failed) || !(word & k_status_configured)) {
            return fail(PGME_RESULT_CONFIG_ERROR, "the device did not start the serial flash loader");
        }
        return true;
    }

    bool store_detection(uint32_t code) {
        const uint32_t value = static_cast<uint32_t>(cfg_get_user_ini_int_value(k_pgme_variable, 0));
        cfg_set_user_ini_int_value(k_pgme_variable,
                                   static_cast<int>((value & ~k_detect_mask) | (code << 11)));
        if (!cfg_write_user_ini_file()) {
            return fail(PGME_RESULT_FILE_ERROR, "the user ini file cannot be written");
        }
        m_result = PGME_RESULT_OK;
        return code >= PGME_FLASH_SFM128 && code <= PGME_FLASH_QFM512;
    }

    bool check_device(uint32_t code) {
        if (code == PGME_FLASH_NONE) {
            return fail(PGME_RESULT_DEVICE_MISMATCH, "no serial configuration device answers");
        }
        const std::string name = pgme_flash_name(code);
        if (name.empty()) {
            return fail(PGME_RESULT_DEVICE_MISMATCH, "the serial configuration device is not supported");
        }
        const std::string wanted = m_jic.field("configuration_device");
        if (!equal_names(wanted, name)) {
            return fail(PGME_RESULT_DEVICE_MISMATCH,
                        "the JIC is for a " + wanted + " but the DUT board carries a " + name);
        }
        const bool as_x4 = std::strtoul(m_jic.field("scheme").c_str(), nullptr, 10) == k_scheme_as_x4;
        if (as_x4 && code == PGME_FLASH_SFM128) {
            return fail(PGME_RESULT_DEVICE_MISMATCH, "an AS x4 JIC needs a quad serial configuration device");
        }
        return true;
    }

    static bool equal_names(const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) ==
                          std::toupper(static_cast<unsigned char>(y));
               });
    }

    // Whether every page reads back as in the file (`where`: first difference); false on a scan error.
    bool pages_equal(PGME_SERIAL_FLASH& flash, bool& equal, uint32_t& where) {
        equal = true;
        for (const auto& page : m_pages) {
            std::vector<uint8_t> back(page.data.size());
            if (!flash.read(page.address, back.data(), back.size())) {
                return false;
            }
            const auto diff = std::mismatch(page.data.begin(), page.data.end(), back.begin());
            if (diff.first != page.data.end()) {
                equal = false;
                where = page.address + static_cast<uint32_t>(diff.first - page.data.begin());
                return true;
            }
        }
        return true;
    }

    bool compare(PGME_SERIAL_FLASH& flash) {
        bool equal = false;
        uint32_t where = 0;
        if (!pages_equal(flash, equal, where)) {
            return fail(PGME_RESULT_CABLE_ERROR, flash.error());
        }
        m_result = equal ? PGME_RESULT_OK : PGME_RESULT_VERIFY_ERROR;
        return equal;
    }

    bool program(PGME_SERIAL_FLASH& flash) {
        std::vector<uint32_t> sectors;
        for (const auto& page : m_pages) {
            if (page.data.empty()) {
                continue;
            }
            const uint32_t last = page.address + static_cast<uint32_t>(page.data.size()) - 1;
            for (uint32_t s = page.address / PGME_SERIAL_FLASH::k_sector_bytes;
                 s <= last / PGME_SERIAL_FLASH::k_sector_bytes; ++s) {
                sectors.push_back(s);
            }
        }
        std::sort(sectors.begin(), sectors.end());
        sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
        for (uint32_t s : sectors) {
            if (!flash.erase_sector(s * PGME_SERIAL_FLASH::k_sector_bytes)) {
                return fail(PGME_RESULT_CONFIG_ERROR, flash.error());
            }
        }
        for (const auto& page : m_pages) {
            if (!program_bytes(flash, page.address, page.data)) {
                return fail(PGME_RESULT_CONFIG_ERROR, flash.error());
            }
        }
        bool equal = false;
        uint32_t where = 0;
        if (!pages_equal(flash, equal, where)) {
            return fail(PGME_RESULT_CABLE_ERROR, flash.error());
        }
        if (!equal) {
            return fail(
                PGME_RESULT_VERIFY_ERROR,
                "the serial configuration device does not hold what was programmed (first difference at " +
                    hex8(where) + ")");
        }
        m_result = PGME_RESULT_OK;
        return true;
    }

    static bool program_bytes(PGME_SERIAL_FLASH& flash, uint32_t address, const std::vector<uint8_t>& data) {
        for (size_t done = 0; done < data.size();) {
            const uint32_t at = address + static_cast<uint32_t>(done);
            const size_t n = std::min<size_t>(
                PGME_SERIAL_FLASH::k_page_bytes - at % PGME_SERIAL_FLASH::k_page_bytes, data.size() - done);
            const uint8_t* bytes = data.data() + done;
            // Erased cells already read 0xFF: a page of nothing else needs no program.
            if (std::any_of(bytes, bytes + n, [](uint8_t b) { return b != 0xFF; }) &&
                !flash.program_page(at, bytes, n)) {
                return false;
            }
            done += n;
        }
        return true;
    }

    uint32_t m_mode;                          // PGME_MODE_DETECT/COMPARE/PROGRAM_FLASH
    uint32_t& m_result;                       // caller's result word
    PGME_CHAIN m_session{k_application_name}; // the DUT cable, opened and locked
    orvant::object_file m_jic;                // the file
    std::vector<orvant::flash_page> m_pages;  // its pages
    uint32_t m_idcode = 0;                    // device the JIC is for (0: any)
};

bool is_flash_mode(uint32_t mode) {
    return mode == PGME_MODE_DETECT_FLASH || mode == PGME_MODE_COMPARE_FLASH ||
           mode == PGME_MODE_PROGRAM_FLASH;
}

} // namespace

bool PGME_PROGRAMMER::set_hardware(uint32_t persistent_id) {
    m_hardware_id = 0;
    if (persistent_id == 0) {
        return false;
    }
    TPC_HARDWARE record;
    std::memset(&record, 0, sizeof(record));
    if (tpc_find_hardware(persistent_id, &record, k_find_timeout) != TPC_OK) {
        return false;
    }
    m_hardware_id = persistent_id;
    return true;
}

bool PGME_PROGRAMMER::pgme_program_device_in_chain(uint32_t hardware_id, uint32_t device_index,
                                                   const std::string& file, uint32_t& result, uint32_t mode,
                                                   uint32_t flags) {
    (void)flags;
    result = PGME_RESULT_UNSUPPORTED;
    if (is_flash_mode(mode)) {
        FLASH_JOB job(mode, result);
        return job.run(hardware_id, device_index, file);
    }
    if (mode != PGME_MODE_PROGRAM) {
        post_failure("programming mode " + std::to_string(mode) + " is not supported");
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes)) {
        result = PGME_RESULT_FILE_ERROR;
        post_failure("can't read programming file " + file);
        return false;
    }
    PGME_CHAIN session(k_application_name);
    const std::string error = session.open(hardware_id);
    if (!error.empty()) {
        result = hardware_id == 0 ? PGME_RESULT_NO_HARDWARE : PGME_RESULT_CABLE_ERROR;
        post_failure(error);
        return false;
    }
    // Bits for a device behind others would arrive after their bypass bits, so only
    // the device nearest TDI can be loaded.
    if (device_index != 0) {
        result = PGME_RESULT_UNSUPPORTED;
        post_failure("only the first device of a JTAG chain can be programmed");
        return false;
    }
    uint32_t expected = 0;
    const LOAD_INSTRUCTIONS& load = is_key_file(bytes, expected) ? k_key_load : k_design_load;
    if (&load == &k_design_load) {
        expected = file_idcode(bytes);
    }
    const uint32_t found = session.devices()[device_index].idcode;
    if (expected != 0 && expected != found) {
        char text[96];
        std::snprintf(text, sizeof(text), "the device's IDCODE 0x%08X differs from the file's 0x%08X", found,
                      expected);
        result = PGME_RESULT_DEVICE_MISMATCH;
        post_failure(text);
        return false;
    }

    result = PGME_RESULT_CABLE_ERROR;
    uint32_t word = 0;
    const std::string load_error = run_load(session, device_index, load, bytes, word);
    if (!load_error.empty()) {
        post_failure(load_error);
        return false;
    }
    if ((word & k_status_failed) || !(word & k_status_configured)) {
        result = PGME_RESULT_CONFIG_ERROR;
        post_failure(&load == &k_key_load ? "the device did not accept the key in " + file
                                          : "the device did not accept " + file);
        return false;
    }
    result = PGME_RESULT_OK;
    return true;
}
