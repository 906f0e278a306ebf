// khjtagserver core, the bench lease: who holds the bench and who waits for it, what
// keeps a lease request waiting (another connection's locks and recordings), how the
// server describes a holder, and the log of the last leases.
#include "jtag_server.h"

#include "tpc/tpc_wire.h"

#include <ctime>
#include <random>

namespace khjtag {

namespace {

// A fresh secret for a lease: 128 random bits as hex.
std::string lease_token() {
    // Each of the 32 hex digits takes the low four bits of its own draw from std::random_device,
    // so 32 draws give the 128 bits.
    std::random_device device;
    static const char k_hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token += k_hex[device() & 15];
    }
    return token;
}

// Local wall-clock time, HH:MM:SS.
std::string clock_time(std::time_t when = std::time(nullptr)) {
    std::tm local{};
    // localtime_r fills the caller's struct rather than shared static storage.
    localtime_r(&when, &local);
    // Sixteen bytes hold the eight characters of HH:MM:SS and the terminator.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

// True only while some lease is held and this client is unknown or carries another lease id. Ids
// come from a rising counter in grant_lease, so a client that took or joined an earlier lease no
// longer matches.
bool JTAG_SERVER::leased_away(uint64_t client) const {
    if (m_lease.holder == 0) {
        return false;
    }
    const auto found = m_clients.find(client);
    return found == m_clients.end() || found->second.lease != m_lease.id;
}

// With no holder, every client is kept out as long as any lease request is queued, so nobody gets
// ahead of the waiting requests.
bool JTAG_SERVER::kept_out(uint64_t client) const {
    return m_lease.holder != 0 ? leased_away(client) : !m_lease_waiters.empty();
}

// Example: who "lab1", peer_pid 42, what "flash" gives "lab1 (pid 42, flash)". With pid 0 the pid
// part is left out, giving "lab1 (flash)".
std::string JTAG_SERVER::describe(const CLIENT& client, const std::string& what) const {
    return client.who + " (" + (client.peer_pid != 0 ? "pid " + std::to_string(client.peer_pid) + ", " : "") +
           what + ")";
}

namespace {

// The command of a lease request, with its label shown as the client's own words.
std::string lease_command_text(const std::string& command, const std::string& label) {
    // Example: command "program", label "nightly" gives: program, label "nightly".
    return command + (label.empty() ? "" : ", label \"" + label + "\"");
}

} // namespace

// With a holder, or with nobody waiting, returns the stored holder text. Otherwise it describes
// the first waiter, the one grant_waiting_lease serves next, or returns "" when that waiter's
// connection is gone.
std::string JTAG_SERVER::bench_owner_text() const {
    if (m_lease.holder != 0 || m_lease_waiters.empty()) {
        return m_lease.holder_text;
    }
    const auto found = m_clients.find(m_lease_waiters.front().client);
    if (found == m_clients.end()) {
        return "";
    }
    const CLIENT& waiter = found->second;
    return describe(waiter, lease_command_text(waiter.lease_command, waiter.lease_label) +
                                ", waiting since " + clock_time(waiter.lease_asked));
}

// Without a holder, checks the cables in order and, within each cable, the chain lock, then the
// device lock, then the recording. The first outside holder found is reported, and "" means
// nothing blocks the request.
std::string JTAG_SERVER::lease_blocker(const CLIENT& requester) const {
    if (m_lease.holder != 0) {
        return m_lease.holder_text;
    }
    // Another connection's lock or recording, not one of the requester's own process
    // (which joins the lease as soon as it is granted).
    const auto outside = [&](uint64_t id) -> const CLIENT* {
        const auto found = m_clients.find(id);
        if (id == 0 || id == requester.id || found == m_clients.end()) {
            return nullptr;
        }
        const CLIENT& other = found->second;
        return requester.peer_pid != 0 && other.peer_pid == requester.peer_pid ? nullptr : &other;
    };
    for (const CABLE_SLOT& slot : m_cables) {
        const std::string& cable = slot.cable->config().name;
        if (const CLIENT* holder = outside(slot.chain_holder)) {
            return describe(*holder, holder->application + ", holding the chain lock of " + cable);
        }
        // The device lock is keyed by an open: the client and the application text both come from
        // that open's record.
        const auto open = m_opens.find(slot.device_holder);
        if (const CLIENT* holder = open == m_opens.end() ? nullptr : outside(open->second.client)) {
            return describe(*holder, open->second.application + ", holding the device lock of " + cable);
        }
        if (const CLIENT* holder = outside(slot.recording_client)) {
            return describe(*holder, holder->application + ", recording " + cable);
        }
    }
    return "";
}

// Each grant gets a new id and a new token, so neither old joins nor old tokens carry over. The
// reply hands the token to the client so its other connections can join through on_lease_join.
void JTAG_SERVER::grant_lease(CLIENT& client, uint32_t request_id) {
    m_lease.id = m_next_lease++;
    m_lease.holder = client.id;
    m_lease.token = lease_token();
    m_lease.holder_text = describe(client, lease_command_text(client.lease_command, client.lease_label) +
                                               ", since " + clock_time());
    client.lease = m_lease.id;
    log_line("bench lease granted to " + m_lease.holder_text);
    // Keeps the log at k_lease_log_size records by dropping the oldest before adding one.
    if (m_lease_log.size() >= k_lease_log_size) {
        m_lease_log.pop_front();
    }
    // The end time is 0 and the state TPC_LEASE_HELD until end_lease fills them in.
    m_lease_log.push_back(LEASE_RECORD{
        client.peer_pid != 0 ? client.who + " (pid " + std::to_string(client.peer_pid) + ")" : client.who,
        client.lease_command, client.lease_label, std::time(nullptr), 0, TPC_LEASE_HELD});
    TPC_WIRE_WRITER body;
    body.put_text(m_lease.token);
    reply(client, TPC_WIRE_LEASE_ACQUIRE, request_id, TPC_OK, "", body.data());
}

void JTAG_SERVER::grant_waiting_lease() {
    // Grants at most one lease per call, since a grant sets the holder and ends the loop. Waiters
    // whose connection is gone are dropped.
    while (m_lease.holder == 0 && !m_lease_waiters.empty()) {
        const auto found = m_clients.find(m_lease_waiters.front().client);
        if (found == m_clients.end()) {
            m_lease_waiters.pop_front();
            continue;
        }
        if (!lease_blocker(found->second).empty()) {
            // Strict first-in, first-out: a blocked first waiter is not skipped for a later one.
            return; // the first waiter waits for the locks still held; the others behind it
        }
        // Copied before pop_front, which would destroy the front element.
        const WAITER waiter = m_lease_waiters.front();
        m_lease_waiters.pop_front();
        grant_lease(found->second, waiter.request_id);
    }
}

void JTAG_SERVER::end_lease(uint32_t how) {
    // Only a record still marked held is closed, so a second end_lease cannot overwrite how the
    // last lease ended.
    if (!m_lease_log.empty() && m_lease_log.back().ended == TPC_LEASE_HELD) {
        m_lease_log.back().end = std::time(nullptr);
        m_lease_log.back().ended = how;
    }
    m_lease = LEASE{};
    // The next waiter is granted before the per-cable chain and device grants run, so they run
    // with the new holder in place.
    grant_waiting_lease();
    for (size_t i = 0; i < m_cables.size(); ++i) {
        grant_chain(i);
        grant_device(i);
    }
}

void JTAG_SERVER::on_lease_acquire(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    // Payload: u32 timeout in ms, two texts, the command text, a u32 and an optional label text. A
    // request without the label is accepted, but trailing bytes are rejected.
    const uint32_t timeout_ms = reader.get_u32();
    reader.get_text(); // user, host and pid as the client tells them: the server knows better
    reader.get_text();
    const std::string command = reader.get_text();
    reader.get_u32();
    const std::string label = reader.at_end() ? "" : reader.get_text();
    if (reader.failed() || !reader.at_end()) {
        reply(client, TPC_WIRE_LEASE_ACQUIRE, request_id, TPC_INVALID_ARGUMENT, "bad lease request");
        return;
    }
    // A repeated request from the holder returns the same token without starting a new lease.
    if (m_lease.holder == client.id) {
        TPC_WIRE_WRITER body;
        body.put_text(m_lease.token);
        reply(client, TPC_WIRE_LEASE_ACQUIRE, request_id, TPC_OK, "", body.data());
        return;
    }
    // Stored before the blocker check, because grant_lease and bench_owner_text read them,
    // including while the request waits.
    client.lease_command = command;
    client.lease_label = label;
    client.lease_asked = std::time(nullptr);
    const std::string blocker = lease_blocker(client);
    // Granted at once only when nobody is queued ahead and nothing blocks. Otherwise even an
    // unblocked request queues behind the earlier ones.
    if (m_lease_waiters.empty() && blocker.empty()) {
        grant_lease(client, request_id);
        return;
    }
    // A timeout of 0 means try once. The reply names the blocker, or else the holder or first
    // waiter.
    if (timeout_ms == 0) {
        reply(client, TPC_WIRE_LEASE_ACQUIRE, request_id, TPC_BENCH_LEASED,
              blocker.empty() ? bench_owner_text() : blocker);
        return;
    }
    // No reply yet: grant_waiting_lease answers with request_id when this waiter reaches the front
    // and nothing blocks it.
    client.waiting = WAIT::QUEUE;
    m_lease_waiters.push_back(WAITER{client.id, 0, request_id, TPC_WIRE_LEASE_ACQUIRE,
                                     CLOCK::now() + std::chrono::milliseconds(timeout_ms)});
}

void JTAG_SERVER::on_lease_release(CLIENT& client, uint32_t request_id) {
    // Releasing a lease this connection does not hold changes nothing and is no error.
    reply(client, TPC_WIRE_LEASE_RELEASE, request_id, TPC_OK, "");
    // The reply goes out before end_lease, which may send grant replies to waiters.
    if (m_lease.holder == client.id) {
        log_line("bench lease of " + m_lease.holder_text + " released");
        end_lease(TPC_LEASE_RELEASED);
    }
}

void JTAG_SERVER::on_lease_join(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const std::string token = reader.get_text();
    // Any connection presenting the current token joins. An empty token is refused even with no
    // lease held.
    if (reader.failed() || m_lease.holder == 0 || token.empty() || token != m_lease.token) {
        reply(client, TPC_WIRE_LEASE_JOIN, request_id, TPC_INVALID_HANDLE, "no such lease");
        return;
    }
    client.lease = m_lease.id;
    reply(client, TPC_WIRE_LEASE_JOIN, request_id, TPC_OK, "");
}

void JTAG_SERVER::on_lease_status(CLIENT& client, uint32_t request_id) {
    TPC_WIRE_WRITER body;
    // Body: u32 1 or 0 for held, u32 queue length, holder text.
    body.put_u32(m_lease.holder != 0 ? 1 : 0);
    body.put_u32(static_cast<uint32_t>(m_lease_waiters.size()));
    body.put_text(m_lease.holder_text);
    reply(client, TPC_WIRE_LEASE_STATUS, request_id, TPC_OK, "", body.data());
}

// Body: record count, then per record holder, command, label, start and end as 32-bit second
// counts, and how it ended (TPC_LEASE_HELD while still running).
void JTAG_SERVER::on_lease_log(CLIENT& client, uint32_t request_id) {
    TPC_WIRE_WRITER body;
    body.put_u32(static_cast<uint32_t>(m_lease_log.size()));
    for (const LEASE_RECORD& record : m_lease_log) {
        body.put_text(record.holder);
        body.put_text(record.command);
        body.put_text(record.label);
        body.put_u32(static_cast<uint32_t>(record.start));
        body.put_u32(static_cast<uint32_t>(record.end));
        body.put_u32(record.ended);
    }
    reply(client, TPC_WIRE_LEASE_LOG, request_id, TPC_OK, "", body.data());
}

} // namespace khjtag
