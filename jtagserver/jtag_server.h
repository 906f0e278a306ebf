// khjtagserver core: listens on its Unix socket (and optionally loopback TCP), serves
// any number of client connections and arbitrates the configured cables. The class is
// split over jtag_server.cpp (listeners, the loop, connections and their frames, the
// limits), jtag_server_cables.cpp (locks and the requests that reach a cable) and
// jtag_server_lease.cpp (the bench lease and its log).
//
// Sessions and locks: a chain lock and a device lock per cable. The chain lock belongs
// to a connection, the device lock to one open device handle of a connection. A lock
// request that cannot be granted waits, first come first served, until its time-out;
// a lock is released on request, when its handle closes, or when its connection goes.
// Scans run only for the holder of the device lock. Every request is answered in
// order; a connection has one request outstanding at a time: the server reads its next
// request once the last is answered.
//
// Cables work apart from the loop: whatever reaches a cable (scans, chain scans,
// sending queued cycles, starting and stopping recordings) runs as a job on the cable's
// own thread (CABLE_WORKER), and the loop goes on serving every other client and cable
// meanwhile; a request for a busy cable waits its turn.
//
// The bench lease: one connection at a time holds the whole bench. The holder's other
// connections join it with its token; while it is held, only its members lock, scan,
// record or change a TAP: every other connection's chain and device lock requests wait
// (they are granted once the lease ends, or time out with TPC_BENCH_LEASED) and its
// chain scans, opens and recordings are refused. Lease requests wait first come first
// served, and the lease is granted only once no other connection holds a lock or
// records a cable; while a lease request waits, other connections get no new lock. The
// lease ends on release or when its connection goes. The holder is described from what
// the server knows of the connection (the peer credentials of the Unix socket, the
// address over TCP) and the command and label the client gives, and every lease goes
// into a log of the last k_lease_log_size leases.
//
// On cables with queue_writes (the default), scans that capture nothing are queued and
// answered at once; the queue goes out with the holder's next capturing scan, its
// unlock or close, a change of holder, any operation on another cable (whose effect
// may depend on it), when it outgrows one cable transaction, or at the latest
// queue_delay_us after it started. A cable failure while sending queued cycles on
// their own is answered to the holder's next scan, unlock or close, saying so.
// Cables with queue_writes = no run every scan before answering it.
//
// On the TCP port, which any local user reaches, a connection must present the shared
// token of the configuration (TOKEN, before HELLO); the server does not listen on TCP
// without one.
//
// A misbehaving connection is closed without disturbing the others: a malformed or
// oversize frame (before HELLO, anything longer than a HELLO), no HELLO within
// hello_timeout_ms, a request that started coming in and did not complete within
// frame_timeout_ms (counted while the server reads it), or replies left unread for
// stall_timeout_ms (its locks go to the next waiters). While more than
// k_max_unread_replies of a client's replies wait, its further requests are not read.
//
// Limits, so that no client can starve the others or blow the server up: the Unix
// socket and the TCP port each have connection slots of their own (k_max_unix_clients,
// k_max_tcp_clients), so TCP can never lock out local users; when a listener's slots
// are all taken, its oldest connection that has not said HELLO makes room, else the new
// one is told "too many connections" (a notice frame) and closed. Requests being
// received are held within one budget over all connections (frame_memory_mb): a request
// above k_unreserved_frame_bytes reserves its whole length before its payload is read,
// first come first served, and waits (unread, its time-out not counting) while the
// budget is taken; TCP connections together get at most half of it; a request longer
// than its connection may ever reserve is read and dropped, then answered
// TPC_OUT_OF_MEMORY. The server counts the bytes it holds for requests (payloads, bytes
// read ahead) and tells the count and its peak (SERVER_STATUS).
#pragma once

#include "cable.h"
#include "cable_worker.h"
#include "recording_backend.h"
#include "server_config.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace khjtag {

class JTAG_SERVER {
public:
    explicit JTAG_SERVER(SERVER_CONFIG config);
    ~JTAG_SERVER();
    JTAG_SERVER(const JTAG_SERVER&) = delete;
    JTAG_SERVER& operator=(const JTAG_SERVER&) = delete;

    // Creates the listeners; false with a reason when the socket cannot be served.
    bool start(std::string& error);
    // Serves until stop() is called (safe from a signal handler).
    void run();
    void stop();
    // Where clients reach the server ("unix:PATH").
    std::string address() const { return "unix:" + m_socket_path; }

private:
    using CLOCK = std::chrono::steady_clock;
    static constexpr size_t k_stage_bytes = 64 * 1024;            // client bytes read at once
    static constexpr size_t k_max_unread_replies = 4u << 20;      // reply bytes before requests wait
    static constexpr size_t k_unreserved_frame_bytes = 64 * 1024; // longer payloads reserve frame budget
    static constexpr size_t k_max_unix_clients = 256;             // connections kept on the Unix socket
    static constexpr size_t k_max_tcp_clients = 64;               // connections kept on the TCP port
    static constexpr uint64_t k_loop_job_cycles = 1u << 16;       // shorter cable jobs run in the loop

    // What the request of a connection waits for.
    enum class WAIT : uint8_t {
        NONE,  // nothing: the connection's next request is read
        QUEUE, // a lock or the lease, maybe long: a connection that goes away leaves the queue at once
        CABLE, // a cable's thread, or its turn on a busy cable: the answer comes by itself
    };

    struct CLIENT {
        uint64_t id = 0;              // connection id, never reused
        int fd = -1;                  // socket
        bool greeted = false;         // HELLO received
        std::string application;      // from HELLO
        uint32_t pid = 0;             // from HELLO
        CLOCK::time_point connected;  // when the connection was accepted
        uint8_t head[16] = {};        // frame header being read
        size_t head_size = 0;         // header bytes read
        uint32_t payload_length = 0;  // payload bytes the header announced
        std::vector<uint8_t> payload; // payload bytes received so far
        std::vector<uint8_t> held;    // bytes received but not read as requests: replies are backed up
        std::vector<uint8_t> out;     // replies not yet written
        size_t out_pos = 0;           // first unwritten byte of out
        CLOCK::time_point stalled_at = CLOCK::time_point::max(); // replies wait unread since, max: none
        WAIT waiting = WAIT::NONE;                               // what its request waits for
        bool deferred = false;        // its request runs again once its cable is ready (the payload is kept)
        bool closing = false;         // close once out is written
        bool tcp = false;             // came in on the loopback TCP listener
        bool admitted = false;        // may say HELLO: on the Unix socket at once, over TCP after the token
        size_t reserved = 0;          // frame budget held for the frame being read
        size_t skipped = 0;           // payload bytes read and dropped (a frame above the budget)
        bool discarding = false;      // the frame is longer than the budget: dropped, then answered 83
        bool awaiting_memory = false; // the frame waits for room in the frame budget
        CLOCK::time_point frame_since = CLOCK::time_point::max(); // reading the frame began or resumed
        size_t counted = 0;                                       // its bytes in m_buffered
        std::string who;             // "USER@HOST" (Unix socket peer), "127.0.0.1:PORT" (TCP peer)
        uint32_t peer_pid = 0;       // process that connected (Unix socket), 0 over TCP
        uint64_t lease = 0;          // lease this connection holds or joined (0: none)
        std::string lease_command;   // command of its lease request
        std::string lease_label;     // label of its lease request ("" when none)
        std::time_t lease_asked = 0; // when its lease request came
    };

    struct WAITER {
        uint64_t client;     // connection that waits
        uint32_t handle;     // device handle (device lock waits)
        uint32_t request_id; // request to answer
        uint16_t type;       // request type to answer
        CLOCK::time_point deadline;
    };

    struct CABLE_SLOT {
        std::unique_ptr<CABLE> cable;
        uint64_t chain_holder = 0;         // connection holding the chain lock, 0 none
        std::deque<WAITER> chain_waiters;  // first come first served
        uint32_t device_holder = 0;        // open handle holding the device lock, 0 none
        std::deque<WAITER> device_waiters; // first come first served
        uint32_t failed_handle = 0;        // handle whose queued cycles failed, 0 none
        TPC_ERROR failed_error = TPC_OK;   // that failure
        std::string failed_info;           // and its text
        RECORDING_BACKEND* recorder =
            nullptr;                          // pin recorder in front of the cable's backend (owned by cable)
        uint64_t recording_client = 0;        // connection whose recording runs (or starts), 0 none
        std::unique_ptr<CABLE_WORKER> worker; // the cable's thread (after `cable`: it ends first)
        bool busy = false;                    // a job runs on the cable's thread
        bool job_sends_queue = false;         // that job sends or may leave queued cycles
        std::function<void()> job_done;       // the server's part once the job has ended
        std::deque<std::function<void()>> next; // steps that wait for the cable, in order
        size_t job_bytes = 0;                   // request bytes the job holds (in m_buffered)
        size_t job_reserved = 0;                // frame budget the job holds
        bool job_reserved_tcp = false;          // that budget is of a TCP connection
    };

    struct LEASE {
        uint64_t id = 0;         // lease number (0 while the bench is free); never reused
        uint64_t holder = 0;     // connection holding it
        std::string token;       // lets the holder's other connections join
        std::string holder_text; // "USER@HOST (pid N, COMMAND, since HH:MM:SS)"
    };

    // One lease of the log: who held the bench, for which command, from when to when.
    struct LEASE_RECORD {
        std::string holder;  // "USER@HOST (pid N)" or "127.0.0.1:PORT"
        std::string command; // as the holder gave it
        std::string label;   // as the holder gave it ("" when none)
        std::time_t start;   // granted
        std::time_t end;     // ended (0 while held)
        uint32_t ended;      // TPC_LEASE_HELD, TPC_LEASE_RELEASED or TPC_LEASE_CLOSED
    };
    static constexpr size_t k_lease_log_size = 100; // leases the log keeps, newest last

    struct OPEN_DEVICE {
        uint64_t client;         // owner connection
        size_t cable;            // index into m_cables
        std::string application; // shown to others who find it locked
    };

    // A line of the server's log (standard error), "khjtagserver: TEXT".
    static void log_line(const std::string& text);
    // Makes the private Unix socket (refusing when another server answers on it); it
    // listens only once every listener is up.
    bool bind_unix(std::string& error);
    // Gives the socket to the configured socket_group; false with `error` set.
    bool give_socket_to_group(std::string& error);
    bool listen_tcp(std::string& error);
    void accept_clients(int listener, bool tcp);
    // Whether the client's requests may go on now: not while it closes, while too many
    // of its replies wait unread, while its request waits, nor while its frame waits for
    // budget.
    static bool takes_requests(const CLIENT& client);
    // Whether the server reads the client's socket now: its requests go on and nothing
    // it sent earlier is held back.
    static bool reads_requests(const CLIENT& client);
    // Tells a connection the server does not keep that there are too many, and closes it.
    void refuse_connection(int fd, const std::string& who, bool tcp);
    // The header is in: reserves the frame's budget, or marks it to be dropped, or queues
    // it for budget (false: its payload is not read yet).
    bool start_payload(CLIENT& client);
    // The most budget a connection may hold for one frame.
    size_t frame_limit(const CLIENT& client) const;
    // Gives the budget a frame held back, and budget to the frames that wait for it.
    void release_budget(CLIENT& client);
    void grant_budget();
    // Brings m_buffered up to date with the client's buffers.
    void account(CLIENT& client);
    void read_client(CLIENT& client);
    // Reads the requests held back while the client's replies were backed up, its
    // request waited or its frame waited for budget.
    void take_held_bytes();
    // Before the loop sleeps: takes the held bytes of every client that may go on and
    // closes the clients whose last reply is out, until neither is left (each may give
    // budget to a frame that waited, whose bytes already read then wait in `held`).
    void settle_clients();
    // Adds received bytes to the client's frame, handling each frame that completes;
    // false when the client was dropped.
    bool take_bytes(CLIENT& client, const uint8_t* data, size_t size);
    // Handles the client's frame when it is complete; false when the client was dropped.
    bool complete_frame(CLIENT& client);
    // Waits for events on `fds`, busy-polling until spin_until; ppoll()'s result.
    int wait_for_events(std::vector<pollfd>& fds, CLOCK::time_point spin_until) const;
    void write_client(CLIENT& client);
    void drop_client(uint64_t id);
    // Closes connections past their deadline: no HELLO within hello_timeout_ms, or
    // replies left unread for stall_timeout_ms.
    void expire_clients();
    // When expire_clients has something to do next (max: never).
    CLOCK::time_point next_client_deadline() const;
    void handle_frame(CLIENT& client, uint16_t type, uint32_t request_id);
    void reply(CLIENT& client, uint16_t type, uint32_t request_id, uint32_t error, const std::string& info,
               const std::vector<uint8_t>& body = {});
    void reply_to(uint64_t client_id, uint16_t type, uint32_t request_id, uint32_t error,
                  const std::string& info, const std::vector<uint8_t>& body = {});
    void expire_waiters();
    int poll_timeout_us() const; // -1: no deadline
    void grant_chain(size_t cable);
    void grant_device(size_t cable);
    // Releases the handle's device lock (its queued cycles go out before the next holder's).
    void release_device_lock(uint32_t handle);
    // Starts sending the cable's queued cycles (a job); a failure goes to the holder of now.
    void flush_queue(size_t index);
    // Notes a failure to send `holder`'s queued cycles, answered to its next call.
    void note_failure(size_t index, uint32_t holder, TPC_ERROR error, const std::string& text);
    // Sends queued cycles that waited queue_delay_us.
    void flush_due_cables();
    static CLOCK::time_point flush_deadline(const CABLE_SLOT& slot);
    // True when the handle's queued cycles are out; else the request runs again once they are.
    bool queue_sent(CLIENT& client, size_t index, uint32_t handle, uint16_t type, uint32_t request_id);

    // Cable jobs. The server touches a cable only while no job runs on it.
    // The cable is free (no job, no step waiting) and, with `others_flushed`, no other
    // cable holds queued cycles that must go out first.
    bool cable_ready(size_t index, bool others_flushed) const;
    // The request waits (its client is not read) and runs again once `cable_ready`.
    void defer(CLIENT& client, size_t index, uint16_t type, uint32_t request_id, bool others_flushed);
    void replay(uint64_t id, uint16_t type, uint32_t request_id);
    // Runs `step` now when the cable is free, else once it is, after the steps before it.
    void when_idle(size_t index, std::function<void()> step);
    // The same once, in addition, the other cables' queued cycles are out.
    void when_ready(size_t index, std::function<void()> step);
    // Runs `work` on the cable's thread, then `done` in the loop. `sends_queue`: the job
    // sends or may leave queued cycles (operations on other cables wait for it). `cycles`:
    // about how many cycles it clocks; a job of at most k_loop_job_cycles on a connected
    // cable runs in the loop itself, before start_job returns.
    void start_job(size_t index, std::function<void(CABLE&)> work, std::function<void()> done,
                   bool sends_queue, uint64_t cycles = UINT64_MAX);
    // Ends the jobs that finished (end_job): their `done`, then the steps that waited for
    // the cables.
    void finish_jobs();
    void end_job(size_t index);
    // Hands the client's request payload (and its frame budget) to the cable's job.
    std::shared_ptr<const std::vector<uint8_t>> take_payload(CLIENT& client, size_t index);
    // The next session on the cable starts with a reset (a step, in order).
    void forget_tap_state(size_t index);
    // A request is answered or handed to a job: its payload and frame budget go.
    void end_request(CLIENT& client);
    // A queued-cycle failure of `handle` not yet reported (cleared once returned).
    bool take_failure(CABLE_SLOT& slot, uint32_t handle, TPC_ERROR& error, std::string& info);
    // What a request handler checks of the chain or device handle its request names, done
    // in this order once the handle is known; each failure has its answer.
    enum CHECK : uint8_t {
        CHECK_LEASE = 1,        // the bench lease is not another's: TPC_BENCH_LEASED, the holder
        CHECK_NEW_HOLD = 2,     // nor does a lease request wait (a new lock or recording): TPC_BENCH_LEASED
        CHECK_CHAIN_FREE = 4,   // no other connection holds the chain lock: TPC_CHAIN_LOCKED_ELSEWHERE
        CHECK_DEVICE_FREE = 8,  // no other connection holds the device lock: TPC_DEVICE_LOCKED_ELSEWHERE
        CHECK_DEVICE_HELD = 16, // the handle holds the device lock: else that or TPC_DEVICE_NOT_LOCKED
    };
    // What a request names and needs.
    struct NEEDS {
        bool device = false;   // a device handle of the requester's own, else a chain
        uint32_t id = 0;       // the chain or the handle
        bool read = true;      // the request's fields were read (false: the handle is unknown)
        uint8_t checks = 0;    // CHECK_ bits
        std::string invalid{}; // a wrong argument beside the handle: TPC_INVALID_ARGUMENT with this
    };
    // Where a request goes.
    struct TARGET {
        CABLE_SLOT* slot = nullptr; // the cable; null when the request was refused (and answered)
        size_t index = 0;           // its index in m_cables
        uint32_t handle = 0;        // the device handle (0 for a chain)
    };
    // The one home of what every request handler does first: looks up the chain or the
    // handle, answers TPC_INVALID_HANDLE when it is unknown, then `invalid`, then the
    // checks; the first that fails is answered and the target's slot is null.
    TARGET request_target(CLIENT& client, uint16_t type, uint32_t request_id, const NEEDS& needs);
    std::string chain_holder_name(const CABLE_SLOT& slot) const;
    std::string device_holder_name(const CABLE_SLOT& slot) const;
    // The lease is held by another connection than `client`'s lease.
    bool leased_away(uint64_t client) const;
    // `client` gets no new lock or recording now: the lease is held by others, or a lease
    // request waits for the bench.
    bool kept_out(uint64_t client) const;
    // Who keeps `client` out: the lease's holder, else the lease request that waits.
    std::string bench_owner_text() const;
    // "USER@HOST (pid N, WHAT)" or "127.0.0.1:PORT (WHAT)": a connection as the server knows it.
    std::string describe(const CLIENT& client, const std::string& what) const;
    // What keeps `requester` from taking the lease now ("" when nothing does): the
    // holder, or a connection outside that holds a lock or records a cable.
    std::string lease_blocker(const CLIENT& requester) const;
    void grant_lease(CLIENT& client, uint32_t request_id);
    // Grants the lease to the first waiter once nothing blocks it.
    void grant_waiting_lease();
    // Ends the lease (noting how in the log), hands it to the next waiter and the locks to
    // whoever waited for it.
    void end_lease(uint32_t how);

    // Request handlers; each answers or queues a waiter.
    void on_token(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_hello(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    // Answers the request with TPC_CONNECTION_REFUSED and `why`, and closes the connection.
    void refuse(CLIENT& client, uint16_t type, uint32_t request_id, const std::string& why);
    void on_list(CLIENT& client, uint32_t request_id);
    void on_lock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_unlock_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_read_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_scan_chain(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_open(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_lock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_unlock_device(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_close(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_scan(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_record(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    // Why `client` may not record into FOLDER/NAME ("" when it may).
    static std::string recording_refusal(const CLIENT& client, const std::string& folder,
                                         const std::string& name);
    void start_recording(CLIENT& client, uint32_t request_id, size_t index, const std::string& folder,
                         const std::string& name);
    // Ends the cable's recording after sending its queued cycles (a job), then `then`
    // with whether the files are complete, and why not.
    void stop_recording(size_t index, std::function<void(bool, const std::string&)> then);
    void on_lease_acquire(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_lease_release(CLIENT& client, uint32_t request_id);
    void on_lease_join(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload);
    void on_lease_status(CLIENT& client, uint32_t request_id);
    void on_lease_log(CLIENT& client, uint32_t request_id);
    void on_server_status(CLIENT& client, uint32_t request_id);

    SERVER_CONFIG m_config;                  // from the configuration file
    std::vector<CABLE_SLOT> m_cables;        // one per configured cable
    std::map<uint64_t, CLIENT> m_clients;    // by connection id
    std::map<uint32_t, OPEN_DEVICE> m_opens; // by handle
    std::string m_socket_path;               // Unix socket in use
    int m_unix_fd = -1;                      // Unix listener
    int m_tcp_fd = -1;                       // TCP listener, -1 when off
    int m_wake_pipe[2] = {-1, -1};           // stop() wakes poll through it
    int m_job_event = -1;                    // eventfd the cables' threads tell after each job
    CLOCK::time_point m_spin_until{};        // end of the loop's busy-poll window
    std::atomic<bool> m_stop{false};         // stop requested
    uint64_t m_next_client = 1;              // next connection id
    uint32_t m_next_handle = 1;              // next open handle
    LEASE m_lease;                           // the bench lease
    std::deque<WAITER> m_lease_waiters;      // lease requests, first come first served
    uint64_t m_next_lease = 1;               // next lease number
    std::deque<LEASE_RECORD> m_lease_log;    // the last leases, oldest first
    std::string m_host;                      // this machine's name, for USER@HOST
    std::vector<uint8_t> m_stage;            // one read of client bytes (k_stage_bytes)
    size_t m_frame_budget = 0;               // bytes for frames being received (frame_memory_mb)
    size_t m_reserved = 0;                   // budget held by frames being received
    size_t m_reserved_tcp = 0;               // of that, by TCP connections (at most half the budget)
    std::deque<uint64_t> m_budget_waiters;   // connections whose frame waits for budget, in order
    size_t m_buffered = 0;                   // bytes held for requests: payloads, bytes read ahead
    size_t m_buffered_peak = 0;              // the most m_buffered has been
};

} // namespace khjtag
