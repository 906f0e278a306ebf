// khjtagserver core, the cables: chain and device locks with their queues of waiters,
// the requests that reach a cable (chain reads and scans, opens, scans, recordings),
// and the queued cycles of cables with queue_writes. The loop, the connections and
// their frames are in jtag_server.cpp, the bench lease in jtag_server_lease.cpp.
//
// Whatever reaches a cable runs as a job on the cable's own thread (cable_worker.h),
// so that a long scan keeps neither the other cable nor other clients waiting. While a
// job runs the server touches neither the cable nor its backend: a request that needs
// the cable then waits (its client is not read) and runs again once the cable is free,
// in the order the requests came; so do the server's own steps on the cable (sending a
// holder's queued cycles when its lock goes, forgetting the TAP state for a new
// session). Before an operation clocks cycles on a cable, the cycles queued on the
// other cables go out first (their effect may matter to it); a job that carries queued
// cycles therefore holds up operations on the other cables until it ends, any other job
// does not.
//
// Every request handler starts with request_target: the lookup of the chain or device
// handle its request names, the checks of who owns the bench and the cable that the
// request needs (CHECK), and the answer to the first that fails.
#include "jtag_server.h"

#include "cable_worker.h"
#include "tpc/tpc_wire.h"

#include <algorithm>
#include <memory>

namespace khjtag {

namespace {

// on_open counts this client's handles by walking m_opens and refuses a new open with
// TPC_OUT_OF_MEMORY once it already owns this many.
constexpr size_t k_max_opens_per_client = 64;

} // namespace

// ---------------------------------------------------------------------------
// Cable jobs
// ---------------------------------------------------------------------------

bool JTAG_SERVER::cable_ready(size_t index, bool others_flushed) const {
    // A cable is ready when no job runs on it and no earlier deferred step waits in next, so a
    // request arriving now cannot overtake requests that were deferred before it. With
    // others_flushed, the other cables must also be free of queued cycles, whether idle or being
    // sent by a running job. The check only reports; callers defer when it fails.
    const CABLE_SLOT& slot = m_cables[index];
    if (slot.busy || !slot.next.empty()) {
        return false;
    }
    // With others_flushed false the loop does not run at all, and only this cable's own idleness
    // counts.
    for (size_t i = 0; others_flushed && i < m_cables.size(); ++i) {
        const CABLE_SLOT& other = m_cables[i];
        // A busy cable is not asked has_queued, since the server does not touch a cable while its
        // job runs; job_sends_queue answers for it instead.
        if (i != index && (other.busy ? other.job_sends_queue : other.cable->has_queued())) {
            return false;
        }
    }
    return true;
}

// The step runs at once only if the cable is idle and nothing is queued before it; otherwise it
// goes to the back of next, which end_job drains in order. This waits for this cable alone, not
// for the queues of other cables.
void JTAG_SERVER::when_idle(size_t index, std::function<void()> step) {
    CABLE_SLOT& slot = m_cables[index];
    if (slot.busy || !slot.next.empty()) {
        slot.next.push_back(std::move(step));
        return;
    }
    step();
}

// Like when_idle, but the step also waits until no other cable has queued cycles pending. While
// this cable is busy the step is queued wrapped in a fresh when_ready, so the check of the other
// cables happens when its turn comes, not now.
void JTAG_SERVER::when_ready(size_t index, std::function<void()> step) {
    CABLE_SLOT& slot = m_cables[index];
    if (slot.busy || !slot.next.empty()) {
        slot.next.push_back(
            [this, index, step = std::move(step)]() mutable { when_ready(index, std::move(step)); });
        return;
    }
    // Finds the first other cable whose queued cycles are either waiting on an idle cable or being
    // sent by its running job.
    for (size_t i = 0; i < m_cables.size(); ++i) {
        CABLE_SLOT& other = m_cables[i];
        if (i == index || !(other.busy ? other.job_sends_queue : other.cable->has_queued())) {
            continue;
        }
        // An idle cable with nothing pending is made to send its queue now. If it has steps
        // waiting, those run first, and its queue is checked again when the retry below comes up.
        if (!other.busy && other.next.empty()) {
            flush_queue(i); // the other cable's queued cycles go first
        }
        // The retry waits behind that cable's current work and then repeats the whole check, so it
        // may wait on a third cable next. Only the first cable found is waited on per round.
        when_idle(i, [this, index, step = std::move(step)]() mutable { when_ready(index, std::move(step)); });
        return;
    }
    step();
}

// Parks the client's current request until the cable can take it. deferred tells replay and the
// frame handling not to end the request yet. others_flushed must match the flag the caller passed
// to cable_ready, or the replay could meet a cable that is still not ready and defer once more.
void JTAG_SERVER::defer(CLIENT& client, size_t index, uint16_t type, uint32_t request_id,
                        bool others_flushed) {
    client.waiting = WAIT::CABLE;
    client.deferred = true;
    // The step holds the client's id, not a reference, because the connection may close before the
    // step runs.
    auto step = [this, id = client.id, type, request_id] { replay(id, type, request_id); };
    if (others_flushed) {
        when_ready(index, std::move(step));
    } else {
        when_idle(index, std::move(step));
    }
}

// Runs the deferred request again through handle_frame with its original type and id. The handler
// repeats its checks from the start, so a lock, lease or holder change made meanwhile decides the
// outcome.
void JTAG_SERVER::replay(uint64_t id, uint16_t type, uint32_t request_id) {
    const auto found = m_clients.find(id);
    if (found == m_clients.end()) {
        return; // gone meanwhile
    }
    CLIENT& client = found->second;
    client.deferred = false;
    client.waiting = WAIT::NONE;
    handle_frame(client, type, request_id);
    // handle_frame may have removed the client, which leaves the reference dangling, hence the
    // lookup. A request that deferred again is ended by its later replay instead.
    if (m_clients.count(id) != 0 && !client.deferred) {
        end_request(client);
    }
}

// Marks the cable busy and records whether the job sends queued cycles, which the other cables'
// cable_ready and when_ready consult. done runs on the server's side in end_job, after work has
// finished. cycles is the caller's estimate of the clocks the job will take.
void JTAG_SERVER::start_job(size_t index, std::function<void(CABLE&)> work, std::function<void()> done,
                            bool sends_queue, uint64_t cycles) {
    CABLE_SLOT& slot = m_cables[index];
    slot.busy = true;
    slot.job_sends_queue = sends_queue;
    slot.job_done = std::move(done);
    // A short operation on a cable that is connected takes a few round trips to the cable
    // server; handing it to the cable's thread and back would cost more than that.
    if (cycles <= k_loop_job_cycles && slot.cable->backend().capabilities().max_shift_bits > 0) {
        work(*slot.cable);
        end_job(index);
        return;
    }
    slot.worker->start(std::move(work));
    // Moves m_spin_until busy_poll_us ahead of now.
    m_spin_until = CLOCK::now() + std::chrono::microseconds(m_config.busy_poll_us); // short jobs end soon
}

// Polls each busy slot's worker and ends the jobs whose work has returned. A slot that is not busy
// is skipped even if its worker reports finished.
void JTAG_SERVER::finish_jobs() {
    for (size_t index = 0; index < m_cables.size(); ++index) {
        const CABLE_SLOT& slot = m_cables[index];
        if (slot.busy && slot.worker->finished()) {
            end_job(index);
        }
    }
}

// busy is cleared first, so done and the drained steps may start a new job on this cable. The
// payload bytes and the budget that take_payload moved to the slot are released here, whichever
// way the job ended.
void JTAG_SERVER::end_job(size_t index) {
    CABLE_SLOT& slot = m_cables[index];
    slot.busy = false;
    slot.job_sends_queue = false;
    m_buffered -= slot.job_bytes;
    slot.job_bytes = 0;
    if (slot.job_reserved > 0) {
        m_reserved -= slot.job_reserved;
        // The TCP share shrinks only if the reserved budget came from a TCP client, as
        // take_payload recorded.
        m_reserved_tcp -= slot.job_reserved_tcp ? slot.job_reserved : 0;
        slot.job_reserved = 0;
        grant_budget();
    }
    // done is moved out and the member cleared before the call, so a job started by the drained
    // steps sets its own job_done without clobbering the one being run.
    std::function<void()> done = std::move(slot.job_done);
    slot.job_done = nullptr;
    done();
    // Draining stops as soon as a step starts a job, and the rest wait for that job's end.
    // Example: next holds a flush, then replays A and B; the flush makes the cable busy, so A and
    // B run only after the flush's end_job.
    while (!slot.busy && !slot.next.empty()) {
        std::function<void()> step = std::move(slot.next.front());
        slot.next.pop_front();
        step();
    }
}

// Moves the client's payload into a shared read-only buffer owned by the job, so the connection
// can take its next frame while the job reads this one. The client's reserved budget moves to the
// slot until end_job returns it.
std::shared_ptr<const std::vector<uint8_t>> JTAG_SERVER::take_payload(CLIENT& client, size_t index) {
    CABLE_SLOT& slot = m_cables[index];
    auto payload = std::make_shared<const std::vector<uint8_t>>(std::move(client.payload));
    // The moved-from vector is reset to a known empty one before account recomputes the client's
    // buffered size.
    client.payload = std::vector<uint8_t>();
    account(client);
    // Capacity rather than size is charged, since that is the memory the buffer holds until the
    // job ends.
    slot.job_bytes = payload->capacity();
    m_buffered += slot.job_bytes;
    m_buffered_peak = std::max(m_buffered_peak, m_buffered);
    slot.job_reserved = client.reserved;
    slot.job_reserved_tcp = client.tcp;
    client.reserved = 0;
    return payload;
}

// Starts a job that clocks out the cable's queued cycles. It is marked as sending the queue, so
// operations on the other cables wait for it. Its cycle estimate is the queue length, which
// decides whether it runs inline.
void JTAG_SERVER::flush_queue(size_t index) {
    CABLE_SLOT& slot = m_cables[index];
    struct RESULT {
        TPC_ERROR error = TPC_OK; // of the flush
        std::string text;         // the cable's words for it
    };
    auto result = std::make_shared<RESULT>();
    // The holder is read before the job because release_device_lock clears device_holder right
    // after scheduling a flush.
    const uint32_t holder = slot.device_holder; // whose cycles they are: told at its next call
    start_job(
        index,
        [result](CABLE& cable) {
            result->error = cable.flush();
            if (result->error != TPC_OK) {
                result->text = cable.last_error();
            }
        },
        [this, index, result, holder] { note_failure(index, holder, result->error, result->text); }, true,
        slot.cable->queued_cycles());
}

// A flush that succeeded leaves nothing to report. A failure is logged, and if the holder's handle
// is still open it is stored on the slot for take_failure. A slot stores one failure, so a second
// one before the holder calls replaces the first.
void JTAG_SERVER::note_failure(size_t index, uint32_t holder, TPC_ERROR error, const std::string& text) {
    if (error == TPC_OK) {
        return;
    }
    CABLE_SLOT& slot = m_cables[index];
    log_line(slot.cable->config().name + ": queued writes: " + text);
    if (m_opens.count(holder) != 0) {
        // Told at the holder's next scan, unlock or close, which it would not otherwise
        // relate to a write it was told had succeeded.
        slot.failed_handle = holder;
        slot.failed_error = error;
        slot.failed_info = "a write-only scan queued before this call failed: " + text;
    }
}

// Goes through when_idle so the cable is not touched during a job, and the reset comes after the
// steps already queued, such as the previous holder's flush.
void JTAG_SERVER::forget_tap_state(size_t index) {
    when_idle(index, [this, index] { m_cables[index].cable->forget_tap_state(); });
}

// Grants the chain to the first waiter the lease does not keep out; waiters ahead of it that are
// kept out stay in the list. Nothing changes while someone holds the chain.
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
    // The waiter's client is not at hand here, so the reply goes by id.
    reply_to(waiter.client, waiter.type, waiter.request_id, TPC_OK, "");
}

// Same as grant_chain, but the holder recorded is the waiter's device handle, not its client id,
// and the TAP state is forgotten for the new session.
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
    forget_tap_state(index); // a new session: the devices may have been reset since
    reply_to(waiter.client, waiter.type, waiter.request_id, TPC_OK, "");
}

// Drops the handle's pending lock requests and, if it holds the lock, hands the lock on. An
// unknown handle changes nothing.
void JTAG_SERVER::release_device_lock(uint32_t handle) {
    const auto found = m_opens.find(handle);
    if (found == m_opens.end()) {
        return;
    }
    const size_t index = found->second.cable;
    CABLE_SLOT& slot = m_cables[index];
    std::erase_if(slot.device_waiters, [handle](const WAITER& w) { return w.handle == handle; });
    if (slot.device_holder == handle) {
        // What the holder queued goes out before anything of the next holder.
        when_idle(index, [this, index] {
            // The check runs when the step runs, not now, since the cable may be busy or have
            // steps pending. This step is queued before the forget_tap_state that grant_device
            // queues, so the old holder's cycles go out before the new session's reset.
            if (m_cables[index].cable->has_queued()) {
                flush_queue(index);
            }
        });
        slot.device_holder = 0;
        grant_device(index);
    }
}

// Sends the queued cycles of every idle cable, with nothing pending, whose deadline has passed. A
// busy cable waits for a later call.
void JTAG_SERVER::flush_due_cables() {
    const CLOCK::time_point now = CLOCK::now();
    for (size_t index = 0; index < m_cables.size(); ++index) {
        const CABLE_SLOT& slot = m_cables[index];
        if (!slot.busy && slot.next.empty() && slot.cable->has_queued() && flush_deadline(slot) <= now) {
            flush_queue(index);
        }
    }
}

// Example: cycles queued since t on a cable with queue_delay_us 500 are due at t plus 500
// microseconds.
JTAG_SERVER::CLOCK::time_point JTAG_SERVER::flush_deadline(const CABLE_SLOT& slot) {
    return slot.cable->queued_since() + std::chrono::microseconds(slot.cable->config().queue_delay_us);
}

// Hands a stored flush failure to its handle once and then clears it. Handle 0 is refused because
// a failed_handle of 0 means none is stored.
bool JTAG_SERVER::take_failure(CABLE_SLOT& slot, uint32_t handle, TPC_ERROR& error, std::string& info) {
    if (slot.failed_handle != handle || handle == 0) {
        return false;
    }
    error = slot.failed_error;
    info = slot.failed_info;
    slot.failed_handle = 0;
    return true;
}

// read is false when the request's fields did not parse, which yields the unknown-handle answer. A
// device handle is found only when this client opened it, so another client's handle reads as
// unknown. A chain is matched against the cable's configured id, and the first match wins.
JTAG_SERVER::TARGET JTAG_SERVER::request_target(CLIENT& client, uint16_t type, uint32_t request_id,
                                                const NEEDS& needs) {
    TARGET target;
    if (needs.device) {
        const auto open = m_opens.find(needs.id);
        if (needs.read && open != m_opens.end() && open->second.client == client.id) {
            target.index = open->second.cable;
            target.handle = needs.id;
            target.slot = &m_cables[target.index];
        }
    } else {
        for (size_t i = 0; needs.read && !target.slot && i < m_cables.size(); ++i) {
            if (m_cables[i].cable->config().id == needs.id) {
                target.index = i;
                target.slot = &m_cables[i];
            }
        }
    }
    // The first check that fails is the answer.
    const CABLE_SLOT* slot = target.slot;
    // A holder of 0, or one whose handle was closed, is not found, and then CHECK_DEVICE_FREE
    // passes.
    const auto device_holder = slot ? m_opens.find(slot->device_holder) : m_opens.end();
    TPC_ERROR error = TPC_OK;
    std::string info;
    if (!slot) {
        error = TPC_INVALID_HANDLE;
        info = needs.device ? "unknown device handle" : "unknown chain";
    } else if (!needs.invalid.empty()) {
        error = TPC_INVALID_ARGUMENT;
        info = needs.invalid;
    } else if ((needs.checks & CHECK_LEASE) && leased_away(client.id)) {
        error = TPC_BENCH_LEASED;
        info = m_lease.holder_text;
    } else if ((needs.checks & CHECK_NEW_HOLD) && kept_out(client.id)) {
        error = TPC_BENCH_LEASED;
        info = bench_owner_text();
    } else if ((needs.checks & CHECK_CHAIN_FREE) && slot->chain_holder != 0 &&
               slot->chain_holder != client.id) {
        error = TPC_CHAIN_LOCKED_ELSEWHERE;
        info = chain_holder_name(*slot);
    } else if ((needs.checks & CHECK_DEVICE_FREE) && device_holder != m_opens.end() &&
               device_holder->second.client != client.id) {
        error = TPC_DEVICE_LOCKED_ELSEWHERE;
        info = device_holder->second.application;
    } else if ((needs.checks & CHECK_DEVICE_HELD) && slot->device_holder != target.handle) {
        const bool other = slot->device_holder != 0;
        error = other ? TPC_DEVICE_LOCKED_ELSEWHERE : TPC_DEVICE_NOT_LOCKED;
        info = other ? device_holder_name(*slot) : "the device is not locked";
    }
    if (error != TPC_OK) {
        reply(client, type, request_id, error, info);
        // Clearing slot tells the caller the request is answered; index may still be set.
        target.slot = nullptr;
    }
    return target;
}

// Gives an empty name when the holding client is no longer connected.
std::string JTAG_SERVER::chain_holder_name(const CABLE_SLOT& slot) const {
    const auto found = m_clients.find(slot.chain_holder);
    return found == m_clients.end() ? "" : found->second.application;
}

std::string JTAG_SERVER::device_holder_name(const CABLE_SLOT& slot) const {
    const auto found = m_opens.find(slot.device_holder);
    return found == m_opens.end() ? "" : found->second.application;
}

// A free chain goes to a client the lease does not keep out, and the holder locking again just
// gets OK. A timeout of 0 answers at once; otherwise the request waits in the list with its
// deadline and gets no reply until grant_chain.
void JTAG_SERVER::on_lock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t timeout_ms = reader.get_u32();
    CABLE_SLOT* slot =
        request_target(client, TPC_WIRE_LOCK_CHAIN, request_id, {.id = chain, .read = !reader.failed()}).slot;
    if (!slot) {
        return;
    }
    // A kept-out client never gets a free chain here, while a client already holding it is granted
    // again regardless.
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
    // The client gets no answer now; grant_chain replies with this request's id once the chain is
    // given.
    client.waiting = WAIT::QUEUE;
    slot->chain_waiters.push_back(WAITER{client.id, 0, request_id, TPC_WIRE_LOCK_CHAIN,
                                         CLOCK::now() + std::chrono::milliseconds(timeout_ms)});
}

void JTAG_SERVER::on_unlock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const TARGET target =
        request_target(client, TPC_WIRE_UNLOCK_CHAIN, request_id, {.id = chain, .read = !reader.failed()});
    CABLE_SLOT* slot = target.slot;
    if (!slot) {
        return;
    }
    // Unlocking a chain this connection does not hold changes nothing and is no error.
    if (slot->chain_holder == client.id) {
        slot->chain_holder = 0;
    }
    reply(client, TPC_WIRE_UNLOCK_CHAIN, request_id, TPC_OK, "");
    // grant_chain runs after the reply, so the unlocker hears its answer before the next holder
    // hears its own. It does nothing if another client still holds the chain.
    grant_chain(target.index);
}

// Needs no lock or lease check and waits only for this cable, not for other queues, because it
// clocks nothing. The answer is a device count followed by an idcode and IR length per device; two
// devices take 4 + 2 × 8 = 20 bytes.
void JTAG_SERVER::on_read_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const TARGET target = request_target(client, TPC_WIRE_READ_DEVICE_CHAIN, request_id,
                                         {.id = chain, .read = !reader.failed()});
    CABLE_SLOT* slot = target.slot;
    if (!slot) {
        return;
    }
    if (!cable_ready(target.index, false)) {
        // The chain may be being scanned.
        defer(client, target.index, TPC_WIRE_READ_DEVICE_CHAIN, request_id, false);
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

// Needs the lease and neither a chain nor a device lock held by another client. It waits for the
// other cables' queues because the scan clocks cycles. The job is marked as carrying queued cycles
// exactly when this cable has some queued at its start.
void JTAG_SERVER::on_scan_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const TARGET target = request_target(client, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id,
                                         {.id = chain,
                                          .read = !reader.failed(),
                                          .checks = CHECK_LEASE | CHECK_CHAIN_FREE | CHECK_DEVICE_FREE});
    CABLE_SLOT* slot = target.slot;
    if (!slot) {
        return;
    }
    const size_t index = target.index;
    if (!cable_ready(index, true)) {
        defer(client, index, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, true);
        return;
    }
    struct RESULT {
        TPC_ERROR error = TPC_OK; // of the chain scan
        std::string text;         // the cable's words for a failure
    };
    auto result = std::make_shared<RESULT>();
    client.waiting = WAIT::CABLE;
    // Cycle estimate: one 32-bit word per possible device plus one, plus 8192; max_devices 8 gives
    // 9 × 32 + 8192 = 8480 cycles.
    start_job(
        index,
        [result](CABLE& cable) {
            result->error = cable.scan_chain();
            result->text = result->error != TPC_OK ? cable.last_error() : "";
        },
        [this, index, result, id = client.id, request_id] {
            if (result->error != TPC_OK) {
                log_line(m_cables[index].cable->config().name + ": " + result->text);
            }
            reply_to(id, TPC_WIRE_SCAN_DEVICE_CHAIN, request_id, result->error, result->text);
        },
        slot->cable->has_queued(), (uint64_t{slot->cable->config().max_devices} + 1) * 32 + 8192);
}

// Opening needs no cable job: after the lease and chain checks it only issues a handle. The chain
// type is tested through invalid, so an unknown chain is reported before a bad type.
void JTAG_SERVER::on_open(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t chain_type = reader.get_u32();
    const std::string application = reader.get_text();
    const TARGET target =
        request_target(client, TPC_WIRE_OPEN_DEVICE, request_id,
                       {.id = chain,
                        .read = !reader.failed(),
                        .checks = CHECK_LEASE | CHECK_CHAIN_FREE,
                        .invalid = chain_type != TPC_CHAIN_TYPE_JTAG ? "unknown chain type" : ""});
    if (!target.slot) {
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
    // Handles come from a counter that increases with each open; the application name falls back
    // to the connection's when the request gives none.
    const uint32_t handle = m_next_handle++;
    m_opens.emplace(
        handle, OPEN_DEVICE{client.id, target.index, application.empty() ? client.application : application});
    TPC_WIRE_WRITER body;
    body.put_u32(handle);
    reply(client, TPC_WIRE_OPEN_DEVICE, request_id, TPC_OK, "", body.data());
}

// The holder is a handle, not a client: a second handle of the same client is refused or queued
// like any other while the first holds the lock. A bad pack style is refused through invalid.
void JTAG_SERVER::on_lock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const uint32_t timeout_ms = reader.get_u32();
    const uint32_t pack_style = reader.get_u32();
    const TARGET target =
        request_target(client, TPC_WIRE_LOCK_DEVICE, request_id,
                       {.device = true,
                        .id = handle,
                        .read = !reader.failed(),
                        .invalid = pack_style != TPC_PACK_LSB_FIRST ? "unknown pack style" : ""});
    if (!target.slot) {
        return;
    }
    CABLE_SLOT& slot = *target.slot;
    const bool outside = kept_out(client.id);
    // The TAP state is forgotten only when a free lock is taken; a holder locking again keeps the
    // cable's known state.
    if ((slot.device_holder == 0 && !outside) || slot.device_holder == handle) {
        if (slot.device_holder == 0) {
            forget_tap_state(target.index); // a new session: the devices may have been reset since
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
    client.waiting = WAIT::QUEUE;
    slot.device_waiters.push_back(WAITER{client.id, handle, request_id, TPC_WIRE_LOCK_DEVICE,
                                         CLOCK::now() + std::chrono::milliseconds(timeout_ms)});
}

// queue_sent runs first so the handle's queued writes are clocked and any failure of theirs
// becomes this reply. It may defer, in which case the whole handler runs again later. Unlocking a
// handle that does not hold the lock still answers OK or with a stored failure.
void JTAG_SERVER::on_unlock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const TARGET target = request_target(client, TPC_WIRE_UNLOCK_DEVICE, request_id,
                                         {.device = true, .id = handle, .read = !reader.failed()});
    if (!target.slot || !queue_sent(client, target.index, handle, TPC_WIRE_UNLOCK_DEVICE, request_id)) {
        return;
    }
    CABLE_SLOT& slot = *target.slot;
    release_device_lock(handle);
    TPC_ERROR error = TPC_OK;
    std::string info;
    take_failure(slot, handle, error, info);
    reply(client, TPC_WIRE_UNLOCK_DEVICE, request_id, error, info);
}

// Same order as unlock, then the handle is erased. Erasing must come after release_device_lock and
// take_failure, since the release finds the cable through m_opens. A flush failing after the erase
// is not stored for the handle, because note_failure requires it to be open.
void JTAG_SERVER::on_close(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t handle = reader.get_u32();
    const TARGET target = request_target(client, TPC_WIRE_CLOSE_DEVICE, request_id,
                                         {.device = true, .id = handle, .read = !reader.failed()});
    if (!target.slot || !queue_sent(client, target.index, handle, TPC_WIRE_CLOSE_DEVICE, request_id)) {
        return;
    }
    CABLE_SLOT& slot = *target.slot;
    release_device_lock(handle);
    TPC_ERROR error = TPC_OK;
    std::string info;
    take_failure(slot, handle, error, info);
    m_opens.erase(handle);
    reply(client, TPC_WIRE_CLOSE_DEVICE, request_id, error, info);
}

// The request is checked for form before any lookup, so a malformed scan gets TPC_INVALID_ARGUMENT
// even for an unknown handle.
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
    // Refused: a truncated header, an unknown kind, too many bits, unknown option bits, FROM_IDLE
    // outside a sequence, or zero bits for any kind other than idle.
    if (reader.failed() || !known_kind || nbits > k_tpc_wire_max_scan_bits ||
        (options & ~uint32_t{TPC_WIRE_OPT_TDI | TPC_WIRE_OPT_TDI_ONES | TPC_WIRE_OPT_TDO |
                             TPC_WIRE_OPT_FROM_IDLE}) != 0 ||
        (from_idle && kind != TPC_WIRE_SCAN_SEQUENCE) || (kind != TPC_WIRE_SCAN_IDLE && nbits == 0)) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_INVALID_ARGUMENT, "bad scan request");
        return;
    }
    // A TDI vector is present only with the TDI option and a TMS vector only for a sequence; each
    // takes tpc_wire_bytes(nbits) bytes. The payload must end exactly after them. TDI_ONES needs
    // no vector.
    const uint8_t* tdi = has_tdi ? reader.get_bytes(bytes) : nullptr;
    const uint8_t* tms = kind == TPC_WIRE_SCAN_SEQUENCE ? reader.get_bytes(bytes) : nullptr;
    if (reader.failed() || !reader.at_end()) {
        reply(client, TPC_WIRE_SCAN, request_id, TPC_INVALID_ARGUMENT, "scan vectors of the wrong size");
        return;
    }
    // Parsing was checked above, so read stays at its default. Scanning needs the lease and the
    // lock held by this very handle.
    const TARGET target =
        request_target(client, TPC_WIRE_SCAN, request_id,
                       {.device = true, .id = handle, .checks = CHECK_LEASE | CHECK_DEVICE_HELD});
    if (!target.slot) {
        return;
    }
    CABLE_SLOT& slot = *target.slot;
    TPC_ERROR failure = TPC_OK;
    std::string info;
    // A stored flush failure answers this scan instead of running it; the client has to send the
    // scan again.
    if (take_failure(slot, handle, failure, info)) {
        reply(client, TPC_WIRE_SCAN, request_id, failure, info);
        return;
    }
    const size_t index = target.index;
    // When replayed, the handler parses and checks the whole request again before it gets here.
    if (!cable_ready(index, true)) {
        defer(client, index, TPC_WIRE_SCAN, request_id, true);
        return;
    }
    // The job reads the vectors from the request, which it keeps, and fills the reply.
    struct JOB {
        std::shared_ptr<const std::vector<uint8_t>> request; // the payload
        size_t tdi_at = 0, tms_at = 0;                       // offsets of the vectors in it
        std::vector<uint8_t> tdo;                            // captured bits (when asked)
        TPC_ERROR error = TPC_OK;                            // the scan's result
        std::string text;                                    // the cable's words for a failure
    };
    auto job = std::make_shared<JOB>();
    // Offsets are kept rather than pointers because the payload moves into the job's shared buffer
    // just below.
    job->tdi_at = tdi ? static_cast<size_t>(tdi - payload.data()) : 0;
    job->tms_at = tms ? static_cast<size_t>(tms - payload.data()) : 0;
    // The TDO buffer is sized only when capture is asked for, and an empty buffer means no capture
    // pointer.
    job->tdo.assign(want_tdo ? bytes : 0, 0);
    job->request = take_payload(client, index);
    // Writes may be queued only when nothing is read back and the cable enables queue_writes. A
    // queued scan can answer OK before its cycles are clocked, and a later failure reaches the
    // handle through note_failure and take_failure.
    const bool may_queue = !want_tdo && slot.cable->config().queue_writes;
    const bool tdi_ones = (options & TPC_WIRE_OPT_TDI_ONES) != 0;
    client.waiting = WAIT::CABLE;
    // The job counts as carrying queued cycles when it may queue or the cable already has some.
    // Its estimate adds the queue to the scan: a 32-bit DR scan with 100 cycles queued gives 132
    // cycles.
    start_job(
        index,
        [job, kind, nbits, has_tdi, tms_given = tms != nullptr, may_queue, from_idle,
         tdi_ones](CABLE& cable) {
            const uint8_t* data = job->request->data();
            const uint8_t* in = has_tdi ? data + job->tdi_at : nullptr;
            uint8_t* out = job->tdo.empty() ? nullptr : job->tdo.data();
            switch (kind) {
            case TPC_WIRE_SCAN_IR:
            case TPC_WIRE_SCAN_DR:
                job->error =
                    cable.scan_register(kind == TPC_WIRE_SCAN_IR, nbits, in, tdi_ones, out, may_queue);
                break;
            case TPC_WIRE_SCAN_SEQUENCE:
                job->error = cable.sequence(nbits, tms_given ? data + job->tms_at : nullptr, in, out,
                                            may_queue, from_idle);
                break;
            default:
                // Any other kind that passed the range check runs idle cycles, nbits of them.
                job->error = cable.run_test_idle(nbits, may_queue);
                break;
            }
            job->text = job->error != TPC_OK ? cable.last_error() : "";
            job->request.reset(); // the request's bytes go with the job, before the reply is built
        },
        [this, index, job, id = client.id, request_id] {
            if (job->error != TPC_OK) {
                log_line(m_cables[index].cable->config().name + ": " + job->text);
                reply_to(id, TPC_WIRE_SCAN, request_id, job->error, job->text);
                return;
            }
            reply_to(id, TPC_WIRE_SCAN, request_id, TPC_OK, "", job->tdo);
        },
        may_queue || slot.cable->has_queued(), nbits + slot.cable->queued_cycles());
}

// Returns true when the caller may go on now. It returns false when the request was deferred:
// behind a busy cable, or behind a flush started for it. Only the lock holder's queue is
// considered; the replay then finds the queue empty and goes on.
bool JTAG_SERVER::queue_sent(CLIENT& client, size_t index, uint32_t handle, uint16_t type,
                             uint32_t request_id) {
    CABLE_SLOT& slot = m_cables[index];
    if (slot.device_holder != handle) {
        return true; // nothing of this handle is queued
    }
    if (!cable_ready(index, false)) {
        defer(client, index, type, request_id, false);
        return false;
    }
    if (!slot.cable->has_queued()) {
        return true;
    }
    flush_queue(index); // a failure is the answer to this request
    defer(client, index, type, request_id, false);
    return false;
}

// recording_client is cleared at once, so a new start can claim the cable while this stop still
// waits. The recorder pointer is taken now. The stop itself runs as a job after the steps already
// pending on the cable.
void JTAG_SERVER::stop_recording(size_t index, std::function<void(bool, const std::string&)> then) {
    CABLE_SLOT& slot = m_cables[index];
    slot.recording_client = 0;
    RECORDING_BACKEND* recorder = slot.recorder;
    when_idle(index, [this, index, recorder, then = std::move(then)] {
        struct RESULT {
            bool stopped = false;       // the files are complete
            std::string text;           // why not
            TPC_ERROR flushed = TPC_OK; // sending the queued cycles first
            std::string flush_text;     // the cable's words for a failure of that
        };
        auto result = std::make_shared<RESULT>();
        // The holder is read when the step runs, so a flush failure is stored for whoever holds
        // the lock then.
        const uint32_t holder = m_cables[index].device_holder;
        start_job(
            index,
            [result, recorder](CABLE& cable) {
                result->flushed = cable.flush(); // queued cycles belong to the recording
                result->flush_text = result->flushed != TPC_OK ? cable.last_error() : "";
                result->stopped = recorder->stop_recording(result->text);
            },
            [this, index, result, then, holder] {
                note_failure(index, holder, result->flushed, result->flush_text);
                if (!result->stopped) {
                    log_line(m_cables[index].cable->config().name + ": " + result->text);
                }
                then(result->stopped, result->text);
            },
            true);
    });
}

// folder_size is bounded before the bytes are read; a larger size leaves folder null and makes the
// request malformed. Any action below RECORD_START means stop. Only a well-formed start is
// examined by recording_refusal, and only a start needs CHECK_NEW_HOLD.
void JTAG_SERVER::on_record(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t chain = reader.get_u32();
    const uint32_t action = reader.get_u32();
    const uint32_t folder_size = reader.get_u32();
    const uint8_t* folder = folder_size <= k_tpc_wire_max_path ? reader.get_bytes(folder_size) : nullptr;
    const std::string name = reader.get_text();
    const bool well_formed = !reader.failed() && reader.at_end() && folder && action <= TPC_WIRE_RECORD_START;
    const bool start = action == TPC_WIRE_RECORD_START;
    const std::string path = folder ? std::string(reinterpret_cast<const char*>(folder), folder_size) : "";
    // A start needs the cable to itself: it is a new hold, like a lock.
    const TARGET target = request_target(client, TPC_WIRE_RECORD, request_id,
                                         {.id = chain,
                                          .checks = start ? uint8_t{CHECK_NEW_HOLD} : uint8_t{0},
                                          .invalid = !well_formed ? "bad recording request"
                                                     : start      ? recording_refusal(client, path, name)
                                                                  : ""});
    // Read before the slot check; it is not used when the request was refused.
    const size_t index = target.index;
    if (!target.slot) {
        return;
    }
    if (start) {
        start_recording(client, request_id, index, path, name);
    } else if (target.slot->recording_client != client.id) {
        // Only the client that started the recording may stop it.
        reply(client, TPC_WIRE_RECORD, request_id, TPC_INVALID_ARGUMENT, "the cable is not recorded by you");
    } else {
        client.waiting = WAIT::CABLE;
        stop_recording(index, [this, id = client.id, request_id](bool stopped, const std::string& why) {
            reply_to(id, TPC_WIRE_RECORD, request_id, stopped ? TPC_OK : TPC_RECORDING_FAILED,
                     stopped ? "" : why);
        });
    }
}

// An empty result means the request may go on. Refused are TCP clients, folders that are empty,
// not absolute, or contain a NUL, and names with anything but ASCII letters, digits, '-' and '_'.
// For example "run-1" passes, while "run.1" and "a/b" are refused.
std::string JTAG_SERVER::recording_refusal(const CLIENT& client, const std::string& folder,
                                           const std::string& name) {
    // The files are written with the server's rights: only the owner's Unix socket may ask.
    const bool plain_name =
        !name.empty() &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
            std::string::npos;
    if (client.tcp) {
        return "recording is offered on the Unix socket only";
    }
    if (folder.empty() || folder[0] != '/' || folder.find('\0') != std::string::npos || !plain_name) {
        return "the folder must be an absolute path and the name a plain file name";
    }
    return "";
}

// Allows one recording per cable: a second start gets TPC_PORT_IN_USE with the recording client's
// application name, or an empty name if that client is gone. The claim is made before the job
// runs, so a second start arriving meanwhile is refused.
void JTAG_SERVER::start_recording(CLIENT& client, uint32_t request_id, size_t index,
                                  const std::string& folder, const std::string& name) {
    CABLE_SLOT& slot = m_cables[index];
    if (slot.recording_client != 0) {
        const auto holder = m_clients.find(slot.recording_client);
        reply(client, TPC_WIRE_RECORD, request_id, TPC_PORT_IN_USE,
              holder == m_clients.end() ? "" : holder->second.application);
        return;
    }
    // The cable is this client's from now on, for other recordings and for the lease,
    // while its thread sends the cycles queued before the request (not part of the
    // recording) and creates the files.
    slot.recording_client = client.id;
    client.waiting = WAIT::CABLE;
    when_idle(index, [this, index, id = client.id, request_id, folder, name] {
        CABLE_SLOT& cable_slot = m_cables[index];
        struct RESULT {
            bool started = false;       // the files are open
            std::string state;          // TAP state before the first recorded cycle
            std::string text;           // why the files could not be made
            TPC_ERROR flushed = TPC_OK; // sending the queued cycles first
            std::string flush_text;     // the cable's words for a failure of that
        };
        auto result = std::make_shared<RESULT>();
        RECORDING_BACKEND* recorder = cable_slot.recorder;
        // Whether a session is running is judged when the step runs, not when the request came.
        const bool new_session = cable_slot.device_holder == 0;
        const uint32_t holder = cable_slot.device_holder;
        start_job(
            index,
            [result, recorder, new_session, folder, name](CABLE& cable) {
                result->flushed = cable.flush();
                result->flush_text = result->flushed != TPC_OK ? cable.last_error() : "";
                // Without a session running, the next one starts with a reset: the recording then
                // begins in Test-Logic-Reset, where trace decoders start by default.
                if (new_session) {
                    cable.forget_tap_state();
                }
                // The recording is told the current TAP state by name, or RST when the cable does
                // not know it.
                result->state = cable.state_known() ? tpc_tap_state_name(cable.state()) : "RST";
                result->started = recorder->start_recording(folder, name, result->state, result->text);
            },
            [this, index, result, id, request_id, folder, name, holder] {
                CABLE_SLOT& done_slot = m_cables[index];
                note_failure(index, holder, result->flushed, result->flush_text);
                if (!result->started) {
                    // The claim is cleared only if it is still this client's, so a claim made by
                    // another start after a stop is kept.
                    if (done_slot.recording_client == id) {
                        done_slot.recording_client = 0;
                    }
                    reply_to(id, TPC_WIRE_RECORD, request_id, TPC_RECORDING_FAILED, result->text);
                    return;
                }
                if (m_clients.count(id) == 0) {
                    return; // the client went meanwhile: the stop its going queued follows this job
                }
                log_line(done_slot.cable->config().name + ": recording into " + folder + "/" + name +
                         ".csv and .vcd");
                TPC_WIRE_WRITER body;
                body.put_text(result->state);
                reply_to(id, TPC_WIRE_RECORD, request_id, TPC_OK, "", body.data());
            },
            true);
    });
}

} // namespace khjtag
