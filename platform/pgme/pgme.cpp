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
// An EKP file (told from an SOF by the suite's file-format module, which the
// platform shares with the simulated design suite) is a design-security key for a
// DUT: KEY_PROGRAM_START empties the device's key buffer, the file's bytes go through
// KEY_PROGRAM_LOAD, KEY_PROGRAM_COMMIT makes them the key and the 32-bit
// KEY_PROGRAM_STATUS register must then report a key held (bit 0) and no failed
// commit (bit 1). The EKP's "idcode" field names the device it is for.
//
// The load starts with a TAP reset. The cable is taken as the bench library takes it: the chain is requested
// and locked, scanned afresh, the whole device chain opened, the chain unlocked and the device locked; a
// scope guard gives everything back on every path. Other devices of the chain are put in BYPASS.
#include "pgme/pgme.h"

#include "msg/msg.h"
#include "tpc/tpc.h"

#ifdef PGME_WITH_SUITE_FORMATS
#include "formats/orvant_formats.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

const char* const k_application_name = "Orvant Programmer";
constexpr uint32_t k_chain_lock_timeout = 10000; // ms
constexpr uint32_t k_device_lock_timeout = 1000; // ms
constexpr uint32_t k_find_timeout = 20000;       // ms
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
#ifdef PGME_WITH_SUITE_FORMATS
    orvant::object_file object;
    std::string error;
    if (!orvant::parse_object(bytes, object, error) || object.kind != "EKP") {
        return false;
    }
    if (!orvant::parse_hex(object.field("idcode"), idcode)) {
        idcode = 0;
    }
    return true;
#else
    (void)bytes;
    return false;
#endif
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && !bytes.empty() && bytes.size() <= k_max_file_bytes;
}

// One opened, locked device chain of a cable; closed when it goes out of scope.
class SESSION {
public:
    SESSION() = default;
    ~SESSION() {
        if (m_device) {
            tpc_unlock(m_device);
            tpc_close_device(m_device);
        }
    }
    SESSION(const SESSION&) = delete;
    SESSION& operator=(const SESSION&) = delete;

    // Requests the chain, reads its devices and opens and locks it. "" on success.
    std::string open(uint32_t hardware_id) {
        TPC_HARDWARE hw;
        std::memset(&hw, 0, sizeof(hw));
        if (tpc_find_hardware(hardware_id, &hw, k_find_timeout) != TPC_OK) {
            return "no programming hardware with id " + std::to_string(hardware_id);
        }
        if (tpc_lock_chain(hw.chain, k_chain_lock_timeout) != TPC_OK) {
            return "the JTAG chain is in use";
        }
        std::string error = read_devices(hw.chain);
        if (error.empty() && tpc_open_entire_device_chain(hw.chain, &m_device, TPC_CHAIN_TYPE_JTAG,
                                                          k_application_name) != TPC_OK) {
            m_device = nullptr;
            error = "the JTAG chain cannot be opened";
        }
        tpc_unlock_chain(hw.chain);
        if (error.empty() && tpc_lock(m_device, k_device_lock_timeout, TPC_PACK_LSB_FIRST) != TPC_OK) {
            error = std::string("the device is in use by ") + tpc_get_error_info();
        }
        return error;
    }

    TPC_OPEN* device() const { return m_device; }
    const std::vector<TPC_DEVICE>& devices() const { return m_devices; }

    // IR scan: `instruction` into device `index`, BYPASS into the others.
    bool load_instruction(size_t index, uint32_t instruction) {
        uint32_t total = 0;
        for (const auto& d : m_devices) {
            total += d.ir_length;
        }
        std::vector<uint8_t> tdi((total + 7) / 8, 0xFF);
        // The device nearest TDO (last index) takes the first bits shifted.
        uint32_t offset = 0;
        for (size_t i = m_devices.size(); i-- > 0;) {
            if (i == index) {
                for (uint32_t b = 0; b < m_devices[i].ir_length; ++b) {
                    const uint32_t bit = offset + b;
                    if (!((instruction >> b) & 1)) {
                        tdi[bit / 8] = static_cast<uint8_t>(tdi[bit / 8] & ~(1u << (bit % 8)));
                    }
                }
            }
            offset += m_devices[i].ir_length;
        }
        return tpc_access_ir(m_device, total, tdi.data(), nullptr, 0) == TPC_OK;
    }

    // Captured bits of a DR scan that come out before device `index`'s (devices nearer TDO).
    uint32_t bits_after(size_t index) const { return static_cast<uint32_t>(m_devices.size() - 1 - index); }

private:
    std::string read_devices(TPC_CHAIN chain) {
        // Always scan afresh: the devices on a DUT cable change whenever the kestrel
        // switches other slots onto the chain, and the server keeps the last scan.
        if (tpc_scan_device_chain(chain) != TPC_OK) {
            return "the JTAG chain cannot be scanned";
        }
        uint32_t count = 0;
        const TPC_ERROR error = tpc_read_device_chain(chain, &count, nullptr, true);
        if (error != TPC_BUFFER_TOO_SMALL || count == 0) {
            return "no device found on the JTAG chain";
        }
        m_devices.resize(count);
        if (tpc_read_device_chain(chain, &count, m_devices.data(), true) != TPC_OK) {
            return "the JTAG chain cannot be read";
        }
        m_devices.resize(count);
        for (const auto& d : m_devices) {
            if (d.ir_length == 0) {
                return "a device of the JTAG chain has no known instruction length";
            }
        }
        return "";
    }

    TPC_OPEN* m_device = nullptr;      // open device chain (null: none)
    std::vector<TPC_DEVICE> m_devices; // chain contents, position 0 nearest TDI
};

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
    SESSION session;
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
    // Test-Logic-Reset, then Run-Test/Idle: the load starts from a known TAP state
    // whatever the chain went through before (power-up, a reset of the board).
    const uint8_t reset_tms = 0x1F;
    const uint8_t reset_tdi = 0x00;
    if (tpc_any_sequence(session.device(), 6, &reset_tdi, &reset_tms, nullptr) != TPC_OK ||
        !session.load_instruction(device_index, load.start) ||
        !session.load_instruction(device_index, load.load)) {
        post_failure("the JTAG chain does not respond");
        return false;
    }
    // The stream goes out in chunks. The load register appends every bit it receives,
    // so the device nearest TDI (index 0) receives exactly the stream.
    for (size_t at = 0; at < bytes.size(); at += k_chunk_bytes) {
        const size_t chunk = std::min(k_chunk_bytes, bytes.size() - at);
        const uint32_t data_bits = static_cast<uint32_t>(chunk * 8);
        if (tpc_access_dr(session.device(), data_bits, TPC_SCAN_END_IN_IDLE, 0, data_bits, bytes.data() + at,
                          0, 0, nullptr) != TPC_OK) {
            post_failure("the configuration data could not be shifted");
            return false;
        }
    }
    uint8_t status[4] = {0, 0, 0, 0};
    const uint32_t read_offset = session.bits_after(device_index);
    if (!session.load_instruction(device_index, load.finish) ||
        !session.load_instruction(device_index, load.status) ||
        tpc_access_dr(session.device(), 32 + read_offset, TPC_SCAN_END_IN_IDLE, 0, 0, nullptr, read_offset,
                      32, status) != TPC_OK) {
        post_failure("the device status could not be read");
        return false;
    }
    const uint32_t word =
        status[0] | (status[1] << 8) | (status[2] << 16) | (static_cast<uint32_t>(status[3]) << 24);
    if ((word & k_status_failed) || !(word & k_status_configured)) {
        result = PGME_RESULT_CONFIG_ERROR;
        post_failure(&load == &k_key_load ? "the device did not accept the key in " + file
                                          : "the device did not accept " + file);
        return false;
    }
    result = PGME_RESULT_OK;
    return true;
}
