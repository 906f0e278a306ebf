// khjtagserver core, the cables: chain and device locks with their queues of waiters,
// the requests that reach a cable (chain reads and scans, opens, scans, recordings),
// and the queued cycles of cables with queue_writes. The loop, the connections and
// their frames are in jtag_server.cpp, the bench lease in jtag_server_lease.cpp.
#include "jtag_server.h"

#include "tpc/tpc_wire.h"

#include <algorithm>

namespace khjtag {

namespace {

constexpr size_t k_max_opens_per_client = 64;

} // namespace

void JTAG_SERVER::grant_chain(size_t index) {
    CABLE_SLOT& slot = m_cables[index];
    // The first waiter the lease does not keep out.
    const auto next = std::find_if(slot.chain_waiters.begin(), slot.chain_waiters.end(),
                                   [this](const WAITER& w) { return !kept_out(w.client); });
    if (slot.chain_holder != 0 || next == slot.chain_waiters.end()) {
        return;
    }
    const WAITER waiter = *next;
    slot.chain_waiters.erase(next);
    slot.chain_holder = waiter.client;
    reply_to(waiter.client, waiter.type, waiter.request_id, TPC_OK, "");
}

void JTAG_SERVER::grant_device(size_t index) {
    CABLE_SLOT& slot = m_cables[index];
    const auto next = std::find_if(slot.device_waiters.begin(), slot.device_waiters.end(),
                                   [this](const WAITER& w) { return !kept_out(w.client); });
    if (slot.device_holder != 0 || next == slot.device_waiters.end()) {
        return;
    }
    const WAITER waiter = *next;
    slot.device_waiters.erase(next);
    slot.device_holder = waiter.handle;
    slot.cable->forget_tap_state();
    reply_to(waiter.client, waiter.type, waiter.request_id, TPC_OK, "");
}

void JTAG_SERVER::release_device_lock(uint32_t handle) {
    const auto found = m_opens.find(handle);
    if (found == m_opens.end()) {
        return;
    }
    CABLE_SLOT& slot = m_cables[found->second.cable];
    std::erase_if(slot.device_waiters, [handle](const WAITER& w) { return w.handle == handle; });
    if (slot.device_holder == handle) {
        flush_cable(slot);
        slot.device_holder = 0;
        grant_device(found->second.cable);
    }
}

void JTAG_SERVER::flush_cable(CABLE_SLOT& slot) {
    if (!slot.cable->has_queued()) {
        return;
    }
    const TPC_ERROR result = slot.cable->flush();
    if (result != TPC_OK) {
        log_line(slot.cable->config().name + ": " + slot.cable->last_error());
        slot.failed_handle = slot.device_holder;
        slot.failed_error = result;
        slot.failed_info = slot.cable->last_error();
    }
}

void JTAG_SERVER::flush_due_cables() {
    const CLOCK::time_point now = CLOCK::now();
    for (CABLE_SLOT& slot : m_cables) {
        if (slot.cable->has_queued() && flush_deadline(slot) <= now) {
            flush_cable(slot);
        }
    }
}

JTAG_SERVER::CLOCK::time_point JTAG_SERVER::flush_deadline(const CABLE_SLOT& slot) {
    return slot.cable->queued_since() + std::chrono::microseconds(slot.cable->config().queue_delay_us);
}

void JTAG_SERVER::flush_other_cables(const CABLE_SLOT& slot) {
    for (CABLE_SLOT& other : m_cables) {
        if (&other != &slot) {
            flush_cable(other);
        }
    }
}

bool JTAG_SERVER::take_failure(CABLE_SLOT& slot, uint32_t handle, TPC_ERROR& error, std::string& info) {
    if (slot.failed_handle != handle || handle == 0) {
        return false;
    }
    error = slot.failed_error;
    info = slot.failed_info;
    slot.failed_handle = 0;
    return true;
}

JTAG_SERVER::CABLE_SLOT* JTAG_SERVER::find_chain(uint32_t chain, size_t* index) {
    for (size_t i = 0; i < m_cables.size(); ++i) {
        if (m_cables[i].cable->config().id == chain) {
            *index = i;
            return &m_cables[i];
        }
    }
    return nullptr;
}

std::string JTAG_SERVER::chain_holder_name(const CABLE_SLOT& slot) const {
    const auto found = m_clients.find(slot.chain_holder);
    return found == m_clients.end() ? "" : found->second.application;
}

std::string JTAG_SERVER::device_holder_name(const CABLE_SLOT& slot) const {
    const auto found = m_opens.find(slot.device_holder);
    return found == m_opens.end() ? "" : found->second.application;
}

void JTAG_SERVER::on_lock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t timeout_ms = reader.get_u32();
    size_t index = 0;
    CABLE_SLOT* slot = reader.failed() ? nullptr : find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_LOCK_CHAIN, request_id, TPC_INVALID_HANDLE, "unknown chain");
        return;
    }
    const bool outside = kept_out(client.id);
    if ((slot->chain_holder == 0 && !outside) || slot->chain_holder == client.id) {
        slot->chain_holder = client.id;
        reply(client, TPC_WIRE_LOCK_CHAIN, request_id, TPC_OK, "");
        return;
    }
    if (timeout_ms == 0) {
        reply(client, TPC_WIRE_LOCK_CHAIN, request_id, outside ? TPC_BENCH_LEASED : TPC_CHAIN_IN_USE,
              outside ? bench_owner_text() : chain_holder_name(*slot));
        return;
    }
    client.waiting = true;
    slot->chain_waiters.push_back(WAITER{client.id, 0, request_id, TPC_WIRE_LOCK_CHAIN,
                                         CLOCK::now() + std::chrono::milliseconds(timeout_ms)});
}

void JTAG_SERVER::on_unlock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    size_t index = 0;
    CABLE_SLOT* slot = reader.failed() ? nullptr : find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_UNLOCK_CHAIN, request_id, TPC_INVALID_HANDLE, "unknown chain");
        return;
    }
    // Unlocking a chain this connection does not hold changes nothing and is no error.
    if (slot->chain_holder == client.id) {
        slot->chain_holder = 0;
    }
    reply(client, TPC_WIRE_UNLOCK_CHAIN, request_id, TPC_OK, "");
    grant_chain(index);
}

void JTAG_SERVER::on_read_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    size_t index = 0;
    CABLE_SLOT* slot = reader.failed() ? nullptr : find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_READ_DEVICE_CHAIN, request_id, TPC_INVALID_HANDLE, "unknown chain");
        return;
    }
    if (!slot->cable->scanned()) {
        reply(client, TPC_WIRE_READ_DEVICE_CHAIN, request_id, TPC_CHAIN_UNSCANNED, "");
        return;
    }
    TPC_WIRE_WRITER body;
    body.put_u32(static_cast<uint32_t>(slot->cable->devices().size()));
    for (const CHAIN_DEVICE& device : slot->cable->devices()) {
        body.put_u32(device.idcode);
        body.put_u32(device.ir_length);
    }
    reply(client, TPC_WIRE_READ_DEVICE_CHAIN, request_id, TPC_OK, "", body.data());
}

void JTAG_SERVER::on_scan_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    size_t index = 0;
    CABLE_SLOT* slot = reader.failed() ? nullptr : find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, TPC_INVALID_HANDLE, "unknown chain");
        return;
    }
    if (leased_away(client.id)) {
        reply(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, TPC_BENCH_LEASED, m_lease.holder_text);
        return;
    }
    if (slot->chain_holder != 0 && slot->chain_holder != client.id) {
        reply(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, TPC_CHAIN_LOCKED_ELSEWHERE,
              chain_holder_name(*slot));
        return;
    }
    const auto holder = m_opens.find(slot->device_holder);
    if (holder != m_opens.end() && holder->second.client != client.id) {
        reply(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, TPC_DEVICE_LOCKED_ELSEWHERE,
              holder->second.application);
        return;
    }
    flush_other_cables(*slot);
    const TPC_ERROR result = slot->cable->scan_chain();
    if (result != TPC_OK) {
        log_line(slot->cable->config().name + ": " + slot->cable->last_error());
    }
    reply(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, result, result ? slot->cable->last_error() : "");
}

void JTAG_SERVER::on_open(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t chain_type = reader.get_u32();
    const std::string application = reader.get_text();
    size_t index = 0;
    CABLE_SLOT* slot = reader.failed() ? nullptr : find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_INVALID_HANDLE, "unknown chain");
        return;
    }
    if (chain_type != TPC_CHAIN_TYPE_JTAG) {
        reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_INVALID_ARGUMENT, "unknown chain type");
        return;
    }
    if (leased_away(client.id)) {
        reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_BENCH_LEASED, m_lease.holder_text);
        return;
    }
    if (slot->chain_holder != 0 && slot->chain_holder != client.id) {
        reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_CHAIN_LOCKED_ELSEWHERE, chain_holder_name(*slot));
        return;
    }
    size_t owned = 0;
    for (const auto& entry : m_opens) {
        owned += entry.second.client == client.id ? 1 : 0;
    }
    if (owned >= k_max_opens_per_client) {
        reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_OUT_OF_MEMORY, "too many open devices");
        return;
    }
    const uint32_t handle = m_next_handle++;
    m_opens.emplace(handle,
                    OPEN_DEVICE{client.id, index, application.empty() ? client.application : application});
    TPC_WIRE_WRITER body;
    body.put_u32(handle);
    reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_OK, "", body.data());
}

void JTAG_SERVER::on_lock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const uint32_t timeout_ms = reader.get_u32();
    const uint32_t pack_style = reader.get_u32();
    const auto open = m_opens.find(handle);
    if (reader.failed() || open == m_opens.end() || open->second.client != client.id) {
        reply(client, TPC_WIRE_LOCK_DEVICE, request_id, TPC_INVALID_HANDLE, "unknown device handle");
        return;
    }
    if (pack_style != TPC_PACK_LSB_FIRST) {
        reply(client, TPC_WIRE_LOCK_DEVICE, request_id, TPC_INVALID_ARGUMENT, "unknown pack style");
        return;
    }
    CABLE_SLOT& slot = m_cables[open->second.cable];
    const bool outside = kept_out(client.id);
    if ((slot.device_holder == 0 && !outside) || slot.device_holder == handle) {
        if (slot.device_holder == 0) {
            slot.cable->forget_tap_state(); // a new session: the devices may have been reset since
        }
        slot.device_holder = handle;
        reply(client, TPC_WIRE_LOCK_DEVICE, request_id, TPC_OK, "");
        return;
    }
    if (timeout_ms == 0) {
        reply(client, TPC_WIRE_LOCK_DEVICE, request_id, outside ? TPC_BENCH_LEASED : TPC_DEVICE_IN_USE,
              outside ? bench_owner_text() : device_holder_name(slot));
        return;
    }
    client.waiting = true;
    slot.device_waiters.push_back(WAITER{client.id, handle, request_id, TPC_WIRE_LOCK_DEVICE,
                                         CLOCK::now() + std::chrono::milliseconds(timeout_ms)});
}

void JTAG_SERVER::on_unlock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const auto open = m_opens.find(handle);
    if (reader.failed() || open == m_opens.end() || open->second.client != client.id) {
        reply(client, TPC_WIRE_UNLOCK_DEVICE, request_id, TPC_INVALID_HANDLE, "unknown device handle");
        return;
    }
    CABLE_SLOT& slot = m_cables[open->second.cable];
    release_device_lock(handle); // sends what the holder queued
    TPC_ERROR error = TPC_OK;
    std::string info;
    take_failure(slot, handle, error, info);
    reply(client, TPC_WIRE_UNLOCK_DEVICE, request_id, error, info);
}

void JTAG_SERVER::on_close(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const auto open = m_opens.find(handle);
    if (reader.failed() || open == m_opens.end() || open->second.client != client.id) {
        reply(client, TPC_WIRE_CLOSE_DEVICE, request_id, TPC_INVALID_HANDLE, "unknown device handle");
        return;
    }
    CABLE_SLOT& slot = m_cables[open->second.cable];
    release_device_lock(handle); // sends what the holder queued
    TPC_ERROR error = TPC_OK;
    std::string info;
    take_failure(slot, handle, error, info);
    m_opens.erase(handle);
    reply(client, TPC_WIRE_CLOSE_DEVICE, request_id, error, info);
}

void JTAG_SERVER::on_scan(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const uint32_t kind = reader.get_u32();
    const uint32_t nbits = reader.get_u32();
    const uint32_t options = reader.get_u32();
    const size_t bytes = tpc_wire_bytes(nbits);
    const bool known_kind = kind >= TPC_WIRE_SCAN_IR && kind <= TPC_WIRE_SCAN_IDLE;
    const bool has_tdi = (options & TPC_WIRE_OPT_TDI) != 0;
    const bool want_tdo = (options & TPC_WIRE_OPT_TDO) != 0;
    const bool from_idle = (options & TPC_WIRE_OPT_FROM_IDLE) != 0;
    if (reader.failed() || !known_kind || nbits > k_tpc_wire_max_scan_bits ||
        (options & ~uint32_t{TPC_WIRE_OPT_TDI | TPC_WIRE_OPT_TDI_ONES | TPC_WIRE_OPT_TDO |
                             TPC_WIRE_OPT_FROM_IDLE}) != 0 ||
        (from_idle && kind != TPC_WIRE_SCAN_SEQUENCE) || (kind != TPC_WIRE_SCAN_IDLE && nbits == 0)) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_INVALID_ARGUMENT, "bad scan request");
        return;
    }
    const uint8_t* tdi = has_tdi ? reader.get_bytes(bytes) : nullptr;
    const uint8_t* tms = kind == TPC_WIRE_SCAN_SEQUENCE ? reader.get_bytes(bytes) : nullptr;
    if (reader.failed() || !reader.at_end()) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_INVALID_ARGUMENT, "scan vectors of the wrong size");
        return;
    }
    const auto open = m_opens.find(handle);
    if (open == m_opens.end() || open->second.client != client.id) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_INVALID_HANDLE, "unknown device handle");
        return;
    }
    CABLE_SLOT& slot = m_cables[open->second.cable];
    if (leased_away(client.id)) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_BENCH_LEASED, m_lease.holder_text);
        return;
    }
    if (slot.device_holder != handle) {
        const bool other = slot.device_holder != 0;
        reply(client, TPC_WIRE_SCAN, request_id, other ? TPC_DEVICE_LOCKED_ELSEWHERE : TPC_DEVICE_NOT_LOCKED,
              other ? device_holder_name(slot) : "the device is not locked");
        return;
    }
    TPC_ERROR result = TPC_OK;
    std::string info;
    if (take_failure(slot, handle, result, info)) {
        reply(client, TPC_WIRE_SCAN, request_id, result, info);
        return;
    }
    std::vector<uint8_t> tdo(want_tdo ? bytes : 0, 0);
    uint8_t* out = want_tdo ? tdo.data() : nullptr;
    CABLE& cable = *slot.cable;
    const bool may_queue = !want_tdo && cable.config().queue_writes;
    flush_other_cables(slot);
    switch (kind) {
    case TPC_WIRE_SCAN_IR:
    case TPC_WIRE_SCAN_DR:
        result = cable.scan_register(kind == TPC_WIRE_SCAN_IR, nbits, tdi,
                                     (options & TPC_WIRE_OPT_TDI_ONES) != 0, out, may_queue);
        break;
    case TPC_WIRE_SCAN_SEQUENCE:
        result = cable.sequence(nbits, tms, tdi, out, may_queue, from_idle);
        break;
    default:
        result = cable.run_test_idle(nbits, may_queue);
        break;
    }
    if (result != TPC_OK) {
        log_line(cable.config().name + ": " + cable.last_error());
        reply(client, TPC_WIRE_SCAN, request_id, result, cable.last_error());
        return;
    }
    reply(client, TPC_WIRE_SCAN, request_id, TPC_OK, "", tdo);
}

bool JTAG_SERVER::stop_recording(CABLE_SLOT& slot, std::string& error) {
    flush_cable(slot); // queued cycles belong to the recording
    slot.recording_client = 0;
    return slot.recorder->stop_recording(error);
}

void JTAG_SERVER::on_record(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t action = reader.get_u32();
    const uint32_t folder_size = reader.get_u32();
    const uint8_t* folder = folder_size <= k_tpc_wire_max_path ? reader.get_bytes(folder_size) : nullptr;
    const std::string name = reader.get_text();
    size_t index = 0;
    CABLE_SLOT* slot = find_chain(chain, &index);
    if (!slot) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_HANDLE, "unknown chain");
    } else if (reader.failed() || !reader.at_end() || !folder || action > TPC_WIRE_RECORD_START) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_ARGUMENT, "bad recording request");
    } else if (action == TPC_WIRE_RECORD_START) {
        start_recording(client, request_id, *slot,
                        std::string(reinterpret_cast<const char*>(folder), folder_size), name);
    } else if (slot->recording_client != client.id) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_ARGUMENT, "the cable is not recorded by you");
    } else if (std::string error; !stop_recording(*slot, error)) {
        log_line(slot->cable->config().name + ": " + error);
        reply(client, TPC_WIRE_RECORD, request_id, TPC_RECORDING_FAILED, error);
    } else {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_OK, "");
    }
}

void JTAG_SERVER::start_recording(CLIENT& client, uint32_t request_id, CABLE_SLOT& slot,
                                  const std::string& folder, const std::string& name) {
    // The files are written with the server's rights: only the owner's Unix socket may ask.
    const bool plain_name =
        !name.empty() &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
            std::string::npos;
    if (client.tcp) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_ARGUMENT,
              "recording is offered on the Unix socket only");
        return;
    }
    if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos || !plain_name) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_ARGUMENT,
              "the folder must be an absolute path and the name a plain file name");
        return;
    }
    if (kept_out(client.id)) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_BENCH_LEASED, bench_owner_text());
        return;
    }
    if (slot.recording_client != 0) {
        const auto holder = m_clients.find(slot.recording_client);
        reply(client, TPC_WIRE_RECORD, request_id, TPC_PORT_IN_USE,
              holder == m_clients.end() ? "" : holder->second.application);
        return;
    }
    flush_cable(slot); // cycles queued before the request are not part of the recording
    // Without a session running, the next one starts with a reset: the recording then begins
    // in Test-Logic-Reset, where trace decoders start by default.
    if (slot.device_holder == 0) {
        slot.cable->forget_tap_state();
    }
    const std::string state = slot.cable->state_known() ? tap_state_name(slot.cable->state()) : "RST";
    std::string error;
    if (!slot.recorder->start_recording(folder, name, state, error)) {
        reply(client, TPC_WIRE_RECORD, request_id, TPC_RECORDING_FAILED, error);
        return;
    }
    slot.recording_client = client.id;
    log_line(slot.cable->config().name + ": recording into " + folder + "/" + name + ".csv and .vcd");
    TPC_WIRE_WRITER body;
    body.put_text(state);
    reply(client, TPC_WIRE_RECORD, request_id, TPC_OK, "", body.data());
}

} // namespace khjtag
