// PGMD_KH_ENGINE, JTAG session: construction, cable selection, the request, open
// and lock sequence of each side, JTAG client error messages and chain scans.
//
// A side (kestrel or DUT) is started by requesting its chain (a chain lock that is
// given back at once: it proves the cable is free), then locking the chain again,
// opening the whole device chain, unlocking the chain and locking the device. The
// side stays open and locked until unlock_hardware. Failures are collected as bits
// of m_hardware_error and posted together by display_hardware_error.
#include "pgmd_kh_engine.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const k_application_name = "Orvant Programmer Fault Injection";
constexpr DWORD k_chain_lock_timeout = 10000;  // ms
constexpr DWORD k_device_lock_timeout = 1000;  // ms
constexpr DWORD k_find_by_id_timeout = 20000;  // ms
constexpr DWORD k_find_by_name_timeout = 5000; // ms

const char* side_name(bool dut) {
    return dut ? "DUT" : "Kestrel";
}

// "hardware [ on server][ [port]]", the port cut before its first '@' and to 63 characters.
std::string display_name(const TPC_HARDWARE& hw) {
    std::string name(hw.hardware_name, strnlen(hw.hardware_name, sizeof(hw.hardware_name)));
    const std::string server(hw.server_name, strnlen(hw.server_name, sizeof(hw.server_name)));
    std::string port(hw.port_name, strnlen(hw.port_name, sizeof(hw.port_name)));
    if (!server.empty()) {
        name += " on " + server;
    }
    if (!port.empty()) {
        port = port.substr(0, std::min<size_t>(port.find('@'), 63));
        name += " [" + port + "]";
    }
    return name;
}

} // namespace

PGMD_KH_ENGINE::PGMD_KH_ENGINE() {
    for (auto& power : m_slot_power) {
        power = "1.8";
    }
    m_programmer = std::make_unique<PGME_PROGRAMMER>();
    PGMD_ASSERT(m_programmer != NULL);
}

PGMD_KH_ENGINE::~PGMD_KH_ENGINE() {
    m_programmer.reset();
    m_chain_elements.clear();
    if (m_dut_device_locked) {
        tpc_unlock(m_dut_device);
        tpc_close_device(m_dut_device);
    }
    if (m_kestrel_device_locked) {
        tpc_unlock(m_kestrel_device);
        tpc_close_device(m_kestrel_device);
    }
    // Records, buffers and cable records are owned by smart pointers.
}

// ---------------------------------------------------------------------------
// Cable selection
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::set_tpc_hardware(bool dut, DWORD persistent_id) {
    PGMD_ASSERT(m_programmer != NULL);
    std::unique_ptr<TPC_HARDWARE>& record = dut ? m_dut_hardware : m_kestrel_hardware;
    record = std::make_unique<TPC_HARDWARE>();
    std::memset(record.get(), 0, sizeof(TPC_HARDWARE));

    std::string name = "No Hardware";
    DWORD id = 0;
    if (tpc_find_hardware(persistent_id, record.get(), k_find_by_id_timeout) == TPC_OK) {
        name = display_name(*record);
        id = record->persistent_id;
    }
    m_hardware_set = m_programmer->set_hardware(id);
    if (!m_hardware_set) {
        name = "No Hardware";
        id = 0;
    }
    (dut ? m_dut_hardware_name : m_kestrel_hardware_name) = name;
    (dut ? m_dut_hardware_id : m_kestrel_hardware_id) = id;
    return m_hardware_set;
}

bool PGMD_KH_ENGINE::set_tpc_hardware(bool dut, std::string name) {
    TPC_HARDWARE found;
    std::memset(&found, 0, sizeof(found));
    const TPC_ERROR error = tpc_find_hardware(name.c_str(), &found, k_find_by_name_timeout);
    if (error == TPC_OK) {
        return set_tpc_hardware(dut, static_cast<DWORD>(found.persistent_id));
    }
    if (error == TPC_MULTIPLE_HARDWARE) {
        pgmd_post(PGMD_COMMON_MULTIPLE_HARDWARE(dut ? "DUT" : "HUB"), nullptr);
    }
    return false;
}

bool PGMD_KH_ENGINE::check_tpc_hardware() {
    return m_kestrel_hardware_id != m_dut_hardware_id;
}

const std::string& PGMD_KH_ENGINE::get_hardware_type(bool dut) {
    return dut ? m_dut_hardware_name : m_kestrel_hardware_name;
}

PGME_PROGRAMMER* PGMD_KH_ENGINE::get_programmer() {
    return m_programmer.get();
}

// ---------------------------------------------------------------------------
// Request, open and lock
// ---------------------------------------------------------------------------

bool PGMD_KH_ENGINE::request_hardware(TPC_HARDWARE* hw) {
    const TPC_ERROR error = tpc_lock_chain(hw ? hw->chain : 0, k_chain_lock_timeout);
    if (error != TPC_OK) {
        decode_error(error);
        return false;
    }
    return true;
}

bool PGMD_KH_ENGINE::release_hardware(bool dut) {
    const TPC_ERROR error = tpc_unlock_chain(dut ? m_dut_chain : m_kestrel_chain);
    if (error != TPC_OK) {
        decode_error(error);
        return false;
    }
    return true;
}

bool PGMD_KH_ENGINE::lock_hardware(bool dut) {
    const TPC_CHAIN chain = dut ? m_dut_chain : m_kestrel_chain;
    TPC_OPEN*& device = dut ? m_dut_device : m_kestrel_device;
    TPC_ERROR error = tpc_lock_chain(chain, k_chain_lock_timeout);
    if (error != TPC_OK) {
        decode_error(error);
        return false;
    }
    device = nullptr;
    error = tpc_open_entire_device_chain(chain, &device, TPC_CHAIN_TYPE_JTAG, k_application_name);
    if (error != TPC_OK) {
        decode_error(error);
        tpc_unlock_chain(chain);
        device = nullptr;
        return false;
    }
    error = tpc_unlock_chain(chain);
    if (error != TPC_OK) {
        decode_error(error);
    }
    error = tpc_lock(device, k_device_lock_timeout, TPC_PACK_LSB_FIRST);
    if (error != TPC_OK) {
        decode_error(error);
        tpc_unlock(device);
        tpc_close_device(device);
        device = nullptr;
        return false;
    }
    (dut ? m_dut_device_locked : m_kestrel_device_locked) = true;
    return true;
}

bool PGMD_KH_ENGINE::unlock_hardware(bool dut) {
    bool& locked = dut ? m_dut_device_locked : m_kestrel_device_locked;
    TPC_OPEN*& device = dut ? m_dut_device : m_kestrel_device;
    bool ok = true;
    if (locked) {
        // The unlock sends the writes the server still holds queued: their failure is told here,
        // and posted, so that it is never lost even where the caller had nothing left to do. A
        // server that is gone was already told by the call that met it.
        const TPC_ERROR unlocked = tpc_unlock(device);
        if (unlocked != TPC_OK && unlocked != TPC_NET_DOWN && unlocked != TPC_SERVER_NOT_RUNNING) {
            decode_error(unlocked);
        }
        ok = unlocked == TPC_OK;
        ok = tpc_close_device(device) == TPC_OK && ok;
        device = nullptr;
    }
    locked = false;
    return ok;
}

bool PGMD_KH_ENGINE::startup_hardware(bool dut, bool find_node) {
    TPC_HARDWARE* hw = dut ? m_dut_hardware.get() : m_kestrel_hardware.get();
    TPC_CHAIN& remembered = dut ? m_dut_chain : m_kestrel_chain;
    const TPC_CHAIN chain = hw ? hw->chain : 0;
    TPC_ERROR error = tpc_lock_chain(chain, k_chain_lock_timeout);
    if (error != TPC_OK) {
        decode_error(error);
        m_hardware_error |= 1;
    } else {
        remembered = chain;
        error = tpc_unlock_chain(remembered);
        if (error != TPC_OK) {
            decode_error(error);
        }
    }
    if (m_hardware_error != 0) {
        return false;
    }
    if (!lock_hardware(dut)) {
        m_hardware_error |= 2;
        unlock_hardware(dut);
        error = tpc_unlock_chain(remembered);
        // The chain was already given back by lock_hardware; "not locked" is expected here.
        if (error != TPC_OK && error != TPC_CHAIN_NOT_LOCKED) {
            decode_error(error);
        }
    }
    if (m_hardware_error != 0) {
        return false;
    }
    if (!dut && find_node && !determine_kestrel_sld_node()) {
        m_hardware_error |= 4;
    }
    return m_hardware_error == 0;
}

void PGMD_KH_ENGINE::display_hardware_error(bool dut) {
    const std::string& name = dut ? m_dut_hardware_name : m_kestrel_hardware_name;
    if (m_hardware_error & 1) {
        pgmd_post(PGMD_COMMON_HARDWARE_STARTUP_ERROR("request", side_name(dut), name), nullptr);
    }
    if (m_hardware_error & 2) {
        pgmd_post(PGMD_COMMON_HARDWARE_STARTUP_ERROR("lock", side_name(dut), name), nullptr);
    }
}

void PGMD_KH_ENGINE::decode_error(TPC_ERROR code) {
    MSG_BASE* message = nullptr;
    switch (code) {
    case 0:
    case 80:
        return;
    case 2:
        message = PGMD_COMMON_NOT_RESPONDING();
        break;
    case 32:
        message = PGMD_COMMON_UNKNOWN_HARDWARE();
        break;
    case 36:
    case 88:
    case 90: // another user's bench lease keeps the chain
        message = PGMD_COMMON_CHAIN_IN_USE();
        break;
    case 43:
    case 50: {
        const char* txt = tpc_get_error_info();
        PGMD_ASSERT(txt != NULL);
        message = PGMD_COMMON_DEVICE_IN_USE(txt);
        break;
    }
    case 81:
        message = PGMD_COMMON_NET_DOWN();
        break;
    case 82:
        message = PGMD_COMMON_SERVER_ERROR();
        break;
    case 83:
        message = PGMD_COMMON_OUT_OF_MEMORY();
        break;
    case 85:
        message = PGMD_COMMON_PORT_IN_USE();
        break;
    case 86:
        message = PGMD_COMMON_SERVER_HARDWARE_UNAVAILABLE();
        break;
    case 87:
        message = PGMD_COMMON_BAD_JTAG_CHAIN();
        break;
    default:
        message = PGMD_COMMON_UNEXPECTED_ERROR(static_cast<int32_t>(code));
        break;
    }
    pgmd_post(message, nullptr);
    // The catalogue's text names the kind of failure only; the client's own account says
    // what it was: the address tried and what failed, what a stuck TDO usually means, and
    // what an error number the catalogue does not know stands for. A server that stopped
    // (82) stays an information.
    const bool told = code == 2 || code == 32 || code == 36 || code == 88 || code == 43 || code == 50 ||
                      code == 82 || code == 83 || code == 85;
    if (!told) {
        const std::string info = tpc_get_error_info();
        pgmd_post(PGMD_COMMON_BENCH_REPORT("JTAG client error " + std::to_string(code) + " (" +
                                           tpc_get_error_text(code) + ")" +
                                           (info.empty() ? "" : ": " + info)),
                  nullptr);
    }
}

void PGMD_KH_ENGINE::release_all() {
    mem_new_kestrel(false);
    set_dut_count(0);
    unlock_hardware(true);
    unlock_hardware(false);
}

// ---------------------------------------------------------------------------
// Chain scan and TAP reset
// ---------------------------------------------------------------------------

TPC_DEVICE* PGMD_KH_ENGINE::scan_chain(bool dut, DWORD* device_count, TPC_ERROR& error) {
    PGMD_ASSERT(device_count != NULL);
    msg_local_debug(2, "request_hardware(%d): Requesting hardware", __LINE__);
    TPC_HARDWARE* hw = dut ? m_dut_hardware.get() : m_kestrel_hardware.get();
    const TPC_CHAIN chain = hw ? hw->chain : 0;
    *device_count = 0;
    error = tpc_lock_chain(chain, k_chain_lock_timeout);
    if (error != TPC_OK) {
        msg_local_debug(2, "Error locking chain");
        return nullptr;
    }
    std::unique_ptr<TPC_DEVICE[]> devices;
    uint32_t count = 0;
    error = tpc_read_device_chain(chain, &count, nullptr, true);
    if (error == TPC_CHAIN_UNSCANNED) {
        error = tpc_scan_device_chain(chain);
        if (error != TPC_OK) {
            msg_local_debug(2, "Error scanning device chain");
            tpc_unlock_chain(chain);
            return nullptr;
        }
        count = 0;
        error = tpc_read_device_chain(chain, &count, nullptr, true);
    }
    if (error == TPC_BUFFER_TOO_SMALL && count > 0) {
        devices.reset(new (std::nothrow) TPC_DEVICE[count]());
        if (!devices) {
            msg_local_debug(2, "Out of Memory");
        } else {
            error = tpc_read_device_chain(chain, &count, devices.get(), true);
            if (error != TPC_OK) {
                msg_local_debug(2, "Error reading device chain");
                devices.reset();
            }
        }
    }
    const TPC_ERROR unlock_error = tpc_unlock_chain(chain);
    (void)unlock_error; // the scan's own result is the one reported
    *device_count = devices ? count : 0;
    if (*device_count == 0) {
        return nullptr;
    }
    return devices.release();
}

bool PGMD_KH_ENGINE::reset_jtag_tap(bool dut) {
    const BYTE tms = 0xFF;
    const BYTE tdi = 0x00;
    return tpc_any_sequence(dut ? m_dut_device : m_kestrel_device, 8, &tdi, &tms, nullptr) == TPC_OK;
}
