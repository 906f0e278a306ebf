// The opened, locked device chain shared by the programmer engine's flows.
#include "pgme/pgme_chain.h"

#include <cstring>

namespace {

// The chain lock is held only while the devices are read and the chain is opened; the device lock
// then guards the opened handle for as long as it lives.
constexpr uint32_t k_chain_lock_timeout = 10000; // ms
constexpr uint32_t k_device_lock_timeout = 1000; // ms
constexpr uint32_t k_find_timeout = 20000;       // ms

} // namespace

// Unlocks before closing; when open never got a handle, m_device stays null and nothing is
// released.
PGME_CHAIN::~PGME_CHAIN() {
    if (m_device) {
        tpc_unlock(m_device);
        tpc_close_device(m_device);
    }
}

std::string PGME_CHAIN::open(uint32_t hardware_id) {
    TPC_HARDWARE hw;
    std::memset(&hw, 0, sizeof(hw));
    // If no cable with this id turns up within k_find_timeout, the chain is never touched and only
    // the message comes back.
    if (tpc_find_hardware(hardware_id, &hw, k_find_timeout) != TPC_OK) {
        return "no programming hardware with id " + std::to_string(hardware_id);
    }
    return open(hw);
}

std::string PGME_CHAIN::open(const TPC_HARDWARE& hardware) {
    // If the chain lock cannot be had, the function returns before reading or opening; past this
    // point it is always released at the unlock below, whatever read_devices or the open returned.
    if (tpc_lock_chain(hardware.chain, k_chain_lock_timeout) != TPC_OK) {
        return "the JTAG chain is in use";
    }
    std::string error = read_devices(hardware.chain);
    // The open is tried only when read_devices succeeded; a failed open resets m_device to null so
    // the destructor skips it.
    if (error.empty() &&
        tpc_open_entire_device_chain(hardware.chain, &m_device, TPC_CHAIN_TYPE_JTAG, m_application) != TPC_OK) {
        m_device = nullptr;
        error = "the JTAG chain cannot be opened";
    }
    tpc_unlock_chain(hardware.chain);
    // The lock packs scan bits least significant first, the layout that load_instruction builds
    // its buffer in.
    if (error.empty() && tpc_lock(m_device, k_device_lock_timeout, TPC_PACK_LSB_FIRST) != TPC_OK) {
        error = std::string("the device is in use by ") + tpc_get_error_info();
    }
    return error;
}

bool PGME_CHAIN::load_instruction(size_t index, uint32_t instruction) {
    uint32_t total = 0;
    for (const auto& d : m_devices) {
        total += d.ir_length;
    }
    // All ones puts every other device in BYPASS; for IR lengths {10, 8} and index 0, bits 0..7
    // stay ones for device 1 and bits 8..17 take the instruction, in 3 bytes.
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

std::string PGME_CHAIN::read_devices(TPC_CHAIN chain) {
    if (tpc_scan_device_chain(chain) != TPC_OK) {
        return "the JTAG chain cannot be scanned";
    }
    uint32_t count = 0;
    // The first read passes no buffer and must answer TPC_BUFFER_TOO_SMALL with the device count;
    // the second fills the vector, which is cut to the count it reports.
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
