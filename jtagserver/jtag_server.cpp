// khjtagserver core: one poll() loop over the listeners, a wake pipe and every client
// connection. Frames are read without blocking, a small request with one recv(), into
// a header buffer and a payload buffer that grows with the bytes that arrive, never
// with what a header announces (oversize or malformed frames close the connection
// before anything is allocated). A client whose replies back up, whose request waits,
// or whose frame waits for budget is not read; the bytes of it already received wait in
// its `held` buffer, and are taken before the loop sleeps again once it may go on
// (nothing on its socket would wake poll() for them). Lock requests that must wait are
// kept in per-cable queues with their deadlines; poll() sleeps until the nearest
// deadline, a connection's (HELLO, a frame being read, replies left unread) included.
// Work that reaches a cable runs as a job (jtag_server_cables.cpp); each reply is built
// in place and sent with one send(). After any activity the loop busy-polls for
// busy_poll_us before it sleeps again, so that a client's next request is picked up
// without a wake-up.
#include "jtag_server.h"

#include "khbench_version.h"

#include "tpc/tpc_wire.h"
#include "xvc_backend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace khjtag {

namespace {

// Upper bound of one recv() straight into a long payload; the payload buffer therefore grows by at
// most this much per call, besides the doubling in read_client.
constexpr size_t k_read_chunk = 1 << 20;
// A client that has not said HELLO may send no frame with a longer payload: take_bytes closes the
// connection on the header alone, before start_payload reserves anything.
constexpr size_t k_hello_max_payload = 1024; // longest frame before HELLO: version, a name, a pid

// Makes sure the per-user folder of the default socket is ours and private.
bool prepare_private_folder(const std::string& socket_path, std::string& error) {
    // The folder is what comes before the last '/', so "a/b/sock" gives "a/b". Only the default
    // socket path is checked; a configured path is used as given.
    const std::string folder = socket_path.substr(0, socket_path.rfind('/'));
    if (folder.empty() || socket_path != tpc_wire_default_socket_path()) {
        return true;
    }
    // The result is ignored on purpose: an existing folder is fine, and the lstat below decides in
    // every case.
    mkdir(folder.c_str(), 0700);
    // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. The folder must
    // belong to this user and carry no group or other permission bits.
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        error = folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

// Removes a stale socket file; refuses when a server answers on it or it is no socket.
bool clear_socket_path(const std::string& path, std::string& error) {
    // When lstat fails there is nothing to clear, and bind reports any real problem. A file that
    // is not a socket is never unlinked.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return true;
    }
    if (!S_ISSOCK(info.st_mode)) {
        error = path + " exists and is not a socket";
        return false;
    }
    // A socket file that still answers belongs to a running server; only one that does not is
    // taken as stale and removed.
    if (tpc_wire_unix_answers(path)) {
        error = "another server is listening on " + path;
        return false;
    }
    unlink(path.c_str());
    return true;
}

// "127.0.0.1:PORT": a TCP peer.
std::string peer_text(const sockaddr_in& peer) {
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

// The name of user `uid`, else the number.
std::string user_name(uid_t uid) {
    // getpwuid_r writes into the caller's 4096-byte buffer. If that buffer is too small or the
    // user is unknown, the uid is given as a number, e.g. "1000".
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// Builds one cable's entry of the LIST_HARDWARE reply, in wire order. The configured id is written
// twice, once as the chain handle and once as the persistent id.
std::vector<uint8_t> hardware_record(const CABLE& cable, const std::string& server_name) {
    TPC_WIRE_WRITER writer;
    writer.put_u32(cable.config().id); // chain handle
    writer.put_u32(cable.config().id); // persistent id
    writer.put_text(cable.config().name);
    writer.put_text(cable.config().port);
    writer.put_text(server_name);
    writer.put_u32(cable.config().tck_hz);
    return writer.data();
}

} // namespace

// Every log line goes to standard error with the server's name in front.
void JTAG_SERVER::log_line(const std::string& text) {
    std::fprintf(stderr, "khjtagserver: %s\n", text.c_str());
}

// Each configured cable gets an XVC backend wrapped in a recording backend, labelled "name
// [port]". The raw recorder pointer is taken before ownership moves into the CABLE, which keeps
// the object alive as long as the slot lives. Worker threads are created later, in start().
JTAG_SERVER::JTAG_SERVER(SERVER_CONFIG config) : m_config(std::move(config)) {
    for (const CABLE_CONFIG& cable : m_config.cables) {
        CABLE_SLOT slot;
        auto xvc = std::make_unique<XVC_BACKEND>(cable.address, cable.tck_hz, cable.xvc_budget_per_vector,
                                                 m_config.busy_poll_us);
        auto recorder =
            std::make_unique<RECORDING_BACKEND>(std::move(xvc), cable.name + " [" + cable.port + "]");
        slot.recorder = recorder.get();
        slot.cable = std::make_unique<CABLE>(cable, std::move(recorder));
        m_cables.push_back(std::move(slot));
    }
}

JTAG_SERVER::~JTAG_SERVER() {
    for (CABLE_SLOT& slot : m_cables) {
        slot.worker.reset(); // after its running job, before anything the job may touch
    }
    // Closed only after every worker is gone, because each worker writes to this eventfd when a
    // job ends.
    if (m_job_event >= 0) {
        close(m_job_event);
    }
    for (auto& entry : m_clients) {
        close(entry.second.fd);
    }
    if (m_unix_fd >= 0) {
        close(m_unix_fd);
        // The socket file is removed only when a socket was made, so a server that failed before
        // that never deletes a path it did not create.
        unlink(m_socket_path.c_str());
    }
    if (m_tcp_fd >= 0) {
        close(m_tcp_fd);
    }
    for (int fd : m_wake_pipe) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool JTAG_SERVER::bind_unix(std::string& error) {
    // An empty socket_path in the configuration means the default per-user path, which
    // prepare_private_folder then checks.
    m_socket_path = m_config.socket_path.empty() ? tpc_wire_default_socket_path() : m_config.socket_path;
    sockaddr_un addr{};
    // This fails when the path does not fit a Unix socket address; the message tells the path is
    // too long.
    if (!tpc_wire_unix_address(m_socket_path, addr)) {
        error = "socket path too long: " + m_socket_path;
        return false;
    }
    if (!prepare_private_folder(m_socket_path, error) || !clear_socket_path(m_socket_path, error)) {
        return false;
    }
    m_unix_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // With umask 077 the socket file is created without group or other permissions. The old mask
    // is put back right after bind.
    const mode_t old_mask = umask(077); // the socket is born 0600, never briefly open
    const bool bound =
        m_unix_fd >= 0 && bind(m_unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    umask(old_mask);
    // The group and the mode are set only after a successful bind, so a wider socket_mode applies
    // only after the file exists. An error text already set by give_socket_to_group is kept;
    // otherwise the message is built from errno.
    if (!bound || !give_socket_to_group(error) || chmod(m_socket_path.c_str(), m_config.socket_mode) != 0) {
        if (error.empty()) {
            error = "cannot listen on " + m_socket_path + ": " + std::strerror(errno);
        }
        return false;
    }
    return true;
}

bool JTAG_SERVER::give_socket_to_group(std::string& error) {
    // With no socket_group the socket keeps the server's own group.
    if (m_config.socket_group.empty()) {
        return true;
    }
    const group* entry = getgrnam(m_config.socket_group.c_str());
    if (entry == nullptr) {
        error = "socket_group '" + m_config.socket_group + "': no such group";
        return false;
    }
    // A uid of -1 leaves the owner unchanged, so only the group changes. chown to a group needs
    // the server to be a member of it, as the message says.
    if (chown(m_socket_path.c_str(), static_cast<uid_t>(-1), entry->gr_gid) != 0) {
        error = "cannot give " + m_socket_path + " to group " + m_config.socket_group + ": " +
                std::strerror(errno) + " (the server must run as a member of that group)";
        return false;
    }
    return true;
}

bool JTAG_SERVER::listen_tcp(std::string& error) {
    // A port of 0 turns TCP off.
    if (m_config.tcp_port == 0) {
        return true;
    }
    if (m_config.tcp_token.empty()) {
        error = "tcp_port " + std::to_string(m_config.tcp_port) +
                " needs tcp_token: any local user can reach a TCP port, so the server listens on it only "
                "for clients that present that shared token";
        return false;
    }
    m_tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // SO_REUSEADDR lets a restarted server bind the port while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(m_tcp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_config.tcp_port);
    // Bound to the loopback address only, so the TCP port is reachable from this host alone.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_tcp_fd < 0 || bind(m_tcp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_tcp_fd, 64) != 0) {
        error =
            "cannot listen on 127.0.0.1:" + std::to_string(m_config.tcp_port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool JTAG_SERVER::start(std::string& error) {
    // m_stage is the receive buffer that read_client shares among all clients for small requests.
    m_stage.resize(k_stage_bytes);
    // frame_memory_mb is turned into bytes, e.g. 64 gives 67108864. Payloads above
    // k_unreserved_frame_bytes are reserved against this total.
    m_frame_budget = static_cast<size_t>(m_config.frame_memory_mb) << 20;
    char host[256] = {};
    // gethostname is given one byte less than the zeroed buffer, so the name always ends with a
    // NUL even if it is cut short.
    m_host = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "localhost";
    // Non-blocking, so stop() never blocks when it writes to the pipe.
    if (pipe2(m_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create the wake pipe";
        return false;
    }
    // A counting eventfd that all workers share. It must exist before the workers are created,
    // because they write to it after each job.
    m_job_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_job_event < 0) {
        error = std::string("cannot create the cables' event: ") + std::strerror(errno);
        return false;
    }
    for (CABLE_SLOT& slot : m_cables) {
        slot.worker = std::make_unique<CABLE_WORKER>(*slot.cable, m_job_event, m_config.busy_poll_us);
    }
    // Clients and the lab's start-up wait for the Unix socket to answer: it listens last,
    // once the TCP port does too (a bound socket that does not listen refuses connections).
    if (!bind_unix(error) || !listen_tcp(error)) {
        return false;
    }
    // The Unix socket starts listening only after the TCP port, so a client that waits for it
    // finds the whole server ready.
    if (listen(m_unix_fd, 64) != 0) {
        error = "cannot listen on " + m_socket_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void JTAG_SERVER::stop() {
    // The loop checks m_stop at the top of each round. The byte written to the pipe makes a
    // sleeping ppoll() return, so the loop reaches that check.
    m_stop = true;
    const char byte = 0;
    if (m_wake_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t ignored = write(m_wake_pipe[1], &byte, 1);
    }
}

int JTAG_SERVER::poll_timeout_us() const {
    // The nearest of every client time-out, the flush deadline of each idle cable with queued
    // cycles, and each lock-request and lease-request deadline.
    CLOCK::time_point nearest = next_client_deadline();
    for (const CABLE_SLOT& slot : m_cables) {
        if (!slot.busy && slot.cable->has_queued()) {
            nearest = std::min(nearest, flush_deadline(slot));
        }
        for (const WAITER& waiter : slot.chain_waiters) {
            nearest = std::min(nearest, waiter.deadline);
        }
        for (const WAITER& waiter : slot.device_waiters) {
            nearest = std::min(nearest, waiter.deadline);
        }
    }
    for (const WAITER& waiter : m_lease_waiters) {
        nearest = std::min(nearest, waiter.deadline);
    }
    // With no deadline at all, -1 tells ppoll() to wait until an event comes.
    if (nearest == CLOCK::time_point::max()) {
        return -1;
    }
    // One microsecond is added because duration_cast rounds down and a wake just before the
    // deadline would find nothing due. For example 2500.4 µs becomes 2500, then 2501.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(nearest - CLOCK::now()).count() + 1;
    // A deadline already past gives 0. The upper cap of 60 s keeps the value within an int.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000000));
}

int JTAG_SERVER::wait_for_events(std::vector<pollfd>& fds, CLOCK::time_point spin_until) const {
    // Busy-poll while a client is active: its next request usually follows within
    // microseconds, and waking a sleeping process costs more than that.
    const int timeout_us = poll_timeout_us();
    // Spinning stops at the earlier of spin_until and the nearest deadline, so busy-polling never
    // delays a time-out.
    const CLOCK::time_point now = CLOCK::now();
    const CLOCK::time_point spin_end =
        timeout_us < 0 ? spin_until : std::min(spin_until, now + std::chrono::microseconds(timeout_us));
    if (now < spin_end) {
        static const timespec k_no_wait{0, 0};
        do {
            // A zero timeout makes ppoll() only check the descriptors and return at once.
            const int ready = ppoll(fds.data(), fds.size(), &k_no_wait, nullptr);
            if (ready != 0) {
                return ready;
            }
        } while (tpc_wire_spin_pause(spin_end));
    }
    // The timeout is worked out again because the spinning has used up part of it.
    const int left_us = poll_timeout_us();
    // Microseconds are split into seconds and nanoseconds, e.g. 2500001 becomes {2, 500001000}.
    const timespec timeout{left_us / 1000000, (left_us % 1000000) * 1000L};
    return ppoll(fds.data(), fds.size(), left_us < 0 ? nullptr : &timeout, nullptr);
}

void JTAG_SERVER::run() {
    log_line("serving " + std::to_string(m_cables.size()) + " cable(s) on " + address() +
             (m_tcp_fd >= 0 ? " and tcp:127.0.0.1:" + std::to_string(m_config.tcp_port) : ""));
    // The order is fixed: fds[0] is the wake pipe, fds[1] the job eventfd, fds[2] the Unix
    // listener, fds[3] the TCP listener when there is one, then one entry per client. ids[k] names
    // the client of the entry at first_client + k.
    std::vector<pollfd> fds;   // wake pipe, the cables' event, listeners, clients
    std::vector<uint64_t> ids; // client of each entry after the listeners
    while (!m_stop) {
        fds.clear();
        fds.push_back(pollfd{m_wake_pipe[0], POLLIN, 0});
        fds.push_back(pollfd{m_job_event, POLLIN, 0});
        fds.push_back(pollfd{m_unix_fd, POLLIN, 0});
        if (m_tcp_fd >= 0) {
            fds.push_back(pollfd{m_tcp_fd, POLLIN, 0});
        }
        ids.clear();
        // A client is watched for reading only while reads_requests allows it, and for writing
        // only while replies remain unsent.
        for (auto& [id, client] : m_clients) {
            // A connection that waits in a queue is watched for going away, as one that is read.
            const short events = static_cast<short>((reads_requests(client) ? POLLIN : 0) |
                                                    (client.waiting == WAIT::QUEUE ? POLLRDHUP : 0) |
                                                    (client.out_pos < client.out.size() ? POLLOUT : 0));
            fds.push_back(pollfd{client.fd, events, 0});
            ids.push_back(id);
        }
        const int ready = wait_for_events(fds, m_spin_until);
        if (ready > 0) {
            // Only a round with events extends the busy-poll window, so an idle server goes back
            // to sleeping in ppoll().
            m_spin_until = CLOCK::now() + std::chrono::microseconds(m_config.busy_poll_us);
        }
        // EINTR just ends the round; the housekeeping below still runs.
        if (ready < 0 && errno != EINTR) {
            log_line(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t jobs = 0;
            // Reading an eventfd returns its count and resets it to zero. The count itself is not
            // used, because finish_jobs asks each worker whether it finished.
            [[maybe_unused]] const ssize_t read_jobs = read(m_job_event, &jobs, sizeof jobs);
        }
        // Runs in every round, even one woken only by a time-out, so a job whose event was read
        // earlier is never missed.
        finish_jobs();
        if (ready > 0) {
            const size_t first_client = m_tcp_fd >= 0 ? 4 : 3;
            for (size_t i = 2; i < first_client; ++i) {
                if (fds[i].revents & POLLIN) {
                    // The descriptor tells which listener it is, so a new client is marked as TCP
                    // or Unix.
                    accept_clients(fds[i].fd, fds[i].fd == m_tcp_fd);
                }
            }
            for (size_t i = first_client; i < fds.size(); ++i) {
                // A client is looked up again by id, since work done earlier in this round, such
                // as making room in accept_clients, may already have dropped it.
                const auto found = m_clients.find(ids[i - first_client]);
                if (found == m_clients.end() || fds[i].revents == 0) {
                    continue;
                }
                CLIENT& client = found->second;
                // Pending replies are sent first, so a client that was closing and has now taken
                // its replies can be dropped in settle_clients.
                if (fds[i].revents & POLLOUT) {
                    write_client(client);
                }
                if ((fds[i].events & POLLIN) == 0 && (fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP))) {
                    drop_client(client.id); // gone while its replies were backed up or it waited
                } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    // A hang-up or error on a client being read also lands here: recv() then
                    // returns 0 or fails, and read_client drops the client.
                    read_client(client); // may drop the client
                }
            }
        }
        // These steps follow a fixed order each round: time-outs first, then queued cable cycles
        // that are due, then the lease, and finally held bytes and closing connections.
        expire_waiters();
        expire_clients();
        flush_due_cables();
        grant_waiting_lease(); // locks the first lease request waited for may have gone
        settle_clients();
    }
    log_line("stopped");
}

void JTAG_SERVER::settle_clients() {
    // Whatever gave budget back in this round (a connection closed by a time-out, a job
    // that ended, a request answered) may have let a frame that waited for it go on,
    // and the bytes of it read so far wait in `held` with nothing on the socket to wake
    // poll(); taking them, or closing a connection, may give budget back again.
    const auto held_ready = [](const auto& entry) {
        // A client with held bytes that may take requests again; settle_clients keeps going while
        // one is left.
        return !entry.second.held.empty() && takes_requests(entry.second);
    };
    do {
        take_held_bytes();
        // The iterator is moved on before drop_client, which erases the entry.
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            // A connection marked closing is dropped once its last reply has been sent.
            // write_client clears the output after a send error, so a broken client also counts as
            // done.
            const bool done = it->second.closing && it->second.out_pos >= it->second.out.size();
            const uint64_t id = it->first;
            ++it;
            if (done) {
                drop_client(id);
            }
        }
    } while (std::any_of(m_clients.begin(), m_clients.end(), held_ready));
}

void JTAG_SERVER::accept_clients(int listener, bool tcp) {
    // The listener is non-blocking, so accept4 fails once no connection is pending, which ends the
    // loop.
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int fd = accept4(listener, tcp ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                               tcp ? &peer_size : nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // Each listener has slots of its own: TCP connections never take the Unix socket's.
        size_t taken = 0;
        uint64_t silent = 0; // the oldest connection of this listener that has not said HELLO
        // While counting this listener's connections, silent becomes the first connection met that
        // has not greeted, and stays unchanged after that.
        for (const auto& [id, other] : m_clients) {
            if (other.tcp == tcp) {
                ++taken;
                silent = silent == 0 && !other.greeted ? id : silent;
            }
        }
        if (taken >= (tcp ? k_max_tcp_clients : k_max_unix_clients)) {
            // A full listener refuses the newcomer only when every one of its connections has said
            // HELLO. Otherwise a silent connection is closed to make room, so connections that
            // never greet cannot take all the slots.
            if (silent == 0) {
                refuse_connection(fd, tcp ? peer_text(peer) : "the Unix socket", tcp);
                continue;
            }
            log_line(std::string("too many ") + (tcp ? "TCP" : "Unix socket") + " connections: connection " +
                     std::to_string(silent) + ", which has not said HELLO, closed");
            drop_client(silent);
        }
        CLIENT client;
        client.id = m_next_client++;
        client.fd = fd;
        client.tcp = tcp;
        // Unix clients are admitted at once. A TCP client must first send a TOKEN frame that
        // matches tcp_token; handle_frame refuses its HELLO until then.
        client.admitted = !tcp;
        client.connected = CLOCK::now();
        // Who connected, as the kernel tells it: the peer's user and process on the Unix
        // socket, its address over TCP. Nothing the client says about itself is needed.
        if (tcp) {
            client.who = peer_text(peer);
        } else {
            ucred credentials{};
            socklen_t size = sizeof credentials;
            // SO_PEERCRED gives the uid and pid of the peer process as the kernel saw it at
            // connect time.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
                client.who = user_name(credentials.uid) + "@" + m_host;
                client.peer_pid = static_cast<uint32_t>(credentials.pid);
            } else {
                client.who = "?@" + m_host;
            }
        }
        m_clients.emplace(client.id, std::move(client));
    }
}

void JTAG_SERVER::refuse_connection(int fd, const std::string& who, bool tcp) {
    log_line(std::string("too many ") + (tcp ? "TCP" : "Unix socket") + " connections (" +
             std::to_string(tcp ? k_max_tcp_clients : k_max_unix_clients) + "): connection from " + who +
             " refused");
    // The notice goes out before the close; what the client sent so far is read first, so
    // that the close is a plain end of the stream and the notice stays readable.
    static const std::string k_reason = "too many connections";
    // Same layout as a reply built by reply(): header, error code, length of the text, the text
    // itself. It is marked as the reply to a HELLO with the notice request id.
    std::vector<uint8_t> notice(k_tpc_wire_header_size + 8 + k_reason.size());
    tpc_wire_encode_header(TPC_WIRE_HEADER{k_tpc_wire_magic, static_cast<uint32_t>(8 + k_reason.size()),
                                           TPC_WIRE_HELLO | TPC_WIRE_REPLY, 0, k_tpc_wire_notice_id},
                           notice.data());
    tpc_wire_put_le32(notice.data() + k_tpc_wire_header_size, TPC_CONNECTION_REFUSED);
    tpc_wire_put_le32(notice.data() + k_tpc_wire_header_size + 4, static_cast<uint32_t>(k_reason.size()));
    std::memcpy(notice.data() + k_tpc_wire_header_size + 8, k_reason.data(), k_reason.size());
    // One non-blocking attempt. A refused client gets no buffer and no second try.
    [[maybe_unused]] const ssize_t sent = send(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Shutting down the writing side sends the end of stream after the notice, while the socket
    // can still read.
    shutdown(fd, SHUT_WR);
    uint8_t drained[4096];
    // At most 16 reads of 4096 bytes, so a client that keeps sending cannot hold the loop. Closing
    // a TCP socket that has unread bytes sends a reset, which could destroy the notice before the
    // client reads it.
    for (int i = 0; i < 16 && recv(fd, drained, sizeof drained, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

bool JTAG_SERVER::takes_requests(const CLIENT& client) {
    // A client may go on with requests only when it is not closing, does not wait for frame
    // budget, has no request waiting for an answer, and has no more than k_max_unread_replies
    // bytes of replies unread.
    return !client.closing && !client.awaiting_memory && client.waiting == WAIT::NONE &&
           client.out.size() - client.out_pos <= k_max_unread_replies;
}

bool JTAG_SERVER::reads_requests(const CLIENT& client) {
    // Held bytes come before anything new on the socket, so the socket is not read while any are
    // held; this keeps the client's bytes in order.
    return takes_requests(client) && client.held.empty();
}

size_t JTAG_SERVER::frame_limit(const CLIENT& client) const {
    // A TCP frame may use at most half the budget, which matches the TCP share that grant_budget
    // enforces.
    return client.tcp ? m_frame_budget / 2 : m_frame_budget;
}

bool JTAG_SERVER::start_payload(CLIENT& client) {
    // Returns false only when the frame must wait for budget; take_bytes then holds the bytes that
    // follow.
    client.skipped = 0;
    // Small payloads need no budget. Reserving their whole length up front is bounded by
    // k_unreserved_frame_bytes, so a header alone cannot force a large allocation.
    if (client.payload_length <= k_unreserved_frame_bytes) {
        client.payload.reserve(client.payload_length);
        return true;
    }
    if (client.payload_length > frame_limit(client)) {
        client.discarding = true; // read and dropped, then answered: the budget can never hold it
        return true;
    }
    // The frame joins the budget queue. grant_budget may grant it at once, and in that case
    // reading goes on without a pause.
    client.awaiting_memory = true;
    m_budget_waiters.push_back(client.id);
    grant_budget();
    return !client.awaiting_memory;
}

void JTAG_SERVER::grant_budget() {
    // First come first served among the Unix socket's frames and among the TCP port's;
    // a TCP frame that does not fit never holds up one of the Unix socket.
    bool tcp_blocked = false;
    for (auto it = m_budget_waiters.begin(); it != m_budget_waiters.end();) {
        const auto found = m_clients.find(*it);
        if (found == m_clients.end()) {
            it = m_budget_waiters.erase(it);
            continue;
        }
        CLIENT& client = found->second;
        const size_t length = client.payload_length;
        const bool fits = m_reserved + length <= m_frame_budget &&
                          (!client.tcp || m_reserved_tcp + length <= m_frame_budget / 2);
        // A Unix frame that does not fit stops the whole pass, so no frame queued after it (Unix
        // or TCP) gets budget before it does.
        if (!fits || (client.tcp && tcp_blocked)) {
            if (!client.tcp) {
                return;
            }
            tcp_blocked = true;
            ++it;
            continue;
        }
        client.reserved = length;
        m_reserved += length;
        m_reserved_tcp += client.tcp ? length : 0;
        client.awaiting_memory = false;
        // The frame's read time-out starts now, the moment its reading may go on.
        client.frame_since = CLOCK::now();
        it = m_budget_waiters.erase(it);
    }
}

void JTAG_SERVER::release_budget(CLIENT& client) {
    // Frames that never reserved anything, the small ones, give nothing back.
    if (client.reserved == 0) {
        return;
    }
    m_reserved -= client.reserved;
    m_reserved_tcp -= client.tcp ? client.reserved : 0;
    client.reserved = 0;
    // The freed budget may let waiting frames go on. Their bytes are in `held` and are taken by
    // settle_clients.
    grant_budget();
}

void JTAG_SERVER::account(CLIENT& client) {
    // The memory counted for a client is the capacity (not the size) of its payload and held
    // buffers.
    const size_t held = client.payload.capacity() + client.held.capacity();
    // Only the change since this client was last counted is applied. For example, counted 4096 and
    // now 8192 adds 4096 to m_buffered.
    m_buffered = m_buffered - client.counted + held;
    client.counted = held;
    m_buffered_peak = std::max(m_buffered_peak, m_buffered);
}

void JTAG_SERVER::read_client(CLIENT& client) {
    const uint64_t id = client.id;
    while (reads_requests(client)) {
        // The rest of a long payload goes straight into it; everything else (a whole
        // small request, header and payload) comes in with one recv() into m_stage.
        const size_t missing = client.head_size == sizeof client.head
                                   ? client.payload_length - client.payload.size() - client.skipped
                                   : 0;
        // A payload being discarded is always read through m_stage, so it never gets a buffer of
        // its own.
        const bool direct = missing >= k_stage_bytes && !client.discarding;
        const size_t filled = client.payload.size();
        uint8_t* target = m_stage.data();
        size_t wanted = m_stage.size();
        if (direct) {
            // The buffer grows with what arrives, never past the frame's length (its reservation).
            wanted = std::min(missing, k_read_chunk);
            if (filled + wanted > client.payload.capacity()) {
                // The capacity at least doubles, but never beyond the frame's length. For example,
                // a 10 MiB payload read in 1 MiB chunks grows to 1, 2, 4, 8 and then 10 MiB.
                client.payload.reserve(std::min<size_t>(
                    client.payload_length, std::max(filled + wanted, 2 * client.payload.capacity())));
            }
            client.payload.resize(filled + wanted);
            target = client.payload.data() + filled;
        }
        const ssize_t got = recv(client.fd, target, wanted, 0);
        if (direct) {
            // The buffer is cut back to the bytes actually received; after a failed recv it
            // returns to its old size.
            client.payload.resize(filled + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            account(client);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // 0 means the client closed the connection; any other error left means it is broken.
        if (got <= 0) {
            drop_client(id); // closed by the client or broken
            return;
        }
        if (direct) {
            // false means the frame's request dropped the client.
            if (!complete_frame(client)) {
                return;
            }
        } else if (!take_bytes(client, m_stage.data(), static_cast<size_t>(got))) {
            return;
        }
        // A short read means the socket had no more bytes, so no further recv() is tried.
        if (static_cast<size_t>(got) < wanted) {
            return; // nothing more waiting now; poll() tells when there is
        }
    }
}

void JTAG_SERVER::take_held_bytes() {
    // The ids are collected first, because take_bytes may drop clients, and erasing from the map
    // during the loop would break it.
    std::vector<uint64_t> ready;
    for (const auto& [id, client] : m_clients) {
        if (!client.held.empty() && takes_requests(client)) {
            ready.push_back(id);
        }
    }
    for (const uint64_t id : ready) {
        const auto found = m_clients.find(id);
        if (found == m_clients.end()) {
            continue;
        }
        std::vector<uint8_t> bytes;
        // Swapping the bytes out empties `held`, so take_bytes can fill it again with whatever it
        // still cannot take.
        bytes.swap(found->second.held);
        if (take_bytes(found->second, bytes.data(),
                       bytes.size())) { // may hold some again, or drop the client
            account(found->second);
        }
    }
}

bool JTAG_SERVER::take_bytes(CLIENT& client, const uint8_t* data, size_t size) {
    const auto frame_done = [&client] {
        // The header is complete and the whole payload has arrived, none of it waiting for budget.
        return client.head_size == sizeof client.head && !client.awaiting_memory &&
               client.payload.size() + client.skipped == client.payload_length;
    };
    // The loop also runs with no bytes left when a frame is already complete. That covers a header
    // whose payload length is 0: the frame is handled at once.
    while (size > 0 || frame_done()) {
        if (client.awaiting_memory) {
            client.held.assign(data, data + size); // read once the frame has its budget
            return true;
        }
        if (client.head_size < sizeof client.head) {
            // Only one request is taken at a time. The next frame is not even started until the
            // current one is answered and the unread replies are back within their limit.
            if (client.out.size() - client.out_pos > k_max_unread_replies || client.waiting != WAIT::NONE) {
                // Read once the client has read its replies, or once its request is answered.
                client.held.assign(data, data + size);
                return true;
            }
            // The frame's read time starts with its first header byte.
            if (client.frame_since == CLOCK::time_point::max()) {
                client.frame_since = CLOCK::now();
            }
            const size_t part = std::min(size, sizeof client.head - client.head_size);
            std::memcpy(client.head + client.head_size, data, part);
            client.head_size += part;
            data += part;
            size -= part;
            if (client.head_size < sizeof client.head) {
                return true;
            }
            const TPC_WIRE_HEADER header = tpc_wire_decode_header(client.head);
            // The frame is rejected on its header alone when it: has the wrong magic; is longer
            // than the protocol allows; is longer than a pre-HELLO frame may be; has the reply bit
            // set (which only the server sends); or comes after the connection was marked closing.
            if (header.magic != k_tpc_wire_magic || header.length > k_tpc_wire_max_payload ||
                (!client.greeted && header.length > k_hello_max_payload) || (header.type & TPC_WIRE_REPLY) ||
                client.closing) {
                log_line("client " + std::to_string(client.id) + " sent a bad frame; connection closed");
                drop_client(client.id);
                return false;
            }
            client.payload_length = header.length;
            client.payload.clear();
            if (!start_payload(client)) {
                // The next pass through the loop finds awaiting_memory set and holds the rest of
                // the bytes.
                continue; // waits for budget: the rest is held
            }
        }
        // Only the current frame's remaining bytes are taken; anything after them is the next
        // frame's header, handled on the next pass.
        const size_t part = std::min(size, client.payload_length - client.payload.size() - client.skipped);
        if (part > 0 && client.discarding) {
            client.skipped += part;
        } else if (part > 0) {
            client.payload.insert(client.payload.end(), data, data + part);
        }
        data += part;
        size -= part;
        if (!complete_frame(client)) {
            return false;
        }
    }
    return true;
}

bool JTAG_SERVER::complete_frame(CLIENT& client) {
    // An incomplete frame or one waiting for budget is left as it is; true means the client still
    // exists.
    if (client.head_size < sizeof client.head || client.awaiting_memory ||
        client.payload.size() + client.skipped < client.payload_length) {
        return true;
    }
    account(client);
    const uint64_t id = client.id;
    const TPC_WIRE_HEADER header = tpc_wire_decode_header(client.head);
    // The header state is reset before the request is handled, so a reply or a deferral starts
    // from a clean frame state.
    client.head_size = 0;
    client.frame_since = CLOCK::time_point::max();
    if (client.discarding) {
        // The limit is given in MiB, e.g. a 64 MiB budget gives 64 over the Unix socket and 32
        // over TCP.
        reply(client, header.type, header.request_id, TPC_OUT_OF_MEMORY,
              "request of " + std::to_string(client.payload_length) + " bytes: above the " +
                  std::to_string(frame_limit(client) >> 20) + " MiB this server holds for one" +
                  (client.tcp ? " over TCP" : ""));
        client.discarding = false;
        client.skipped = 0;
    } else {
        handle_frame(client, header.type, header.request_id);
        if (m_clients.find(id) == m_clients.end()) {
            return false;
        }
        if (client.deferred) {
            return true; // runs again once its cable is ready, with this payload
        }
    }
    end_request(client);
    return true;
}

void JTAG_SERVER::end_request(CLIENT& client) {
    client.payload_length = 0;
    client.payload.clear();
    // A buffer above the unreserved size is freed; swapping it with an empty vector is what
    // actually gives the capacity back.
    if (client.payload.capacity() > k_unreserved_frame_bytes) {
        std::vector<uint8_t>().swap(client.payload); // a long scan's buffer is not kept
    }
    release_budget(client);
    account(client);
}

void JTAG_SERVER::write_client(CLIENT& client) {
    // MSG_NOSIGNAL makes a closed peer give an error rather than SIGPIPE.
    bool progress = false;
    while (client.out_pos < client.out.size()) {
        const ssize_t done = send(client.fd, client.out.data() + client.out_pos,
                                  client.out.size() - client.out_pos, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The stall time-out counts from the last send that made progress. A client that takes
            // some of its replies gets a fresh stall time.
            if (progress || client.stalled_at == CLOCK::time_point::max()) {
                client.stalled_at = CLOCK::now(); // the client stopped taking its replies now
            }
            return;
        }
        if (done <= 0) {
            // A failed send marks the client closing and throws its output away, so settle_clients
            // drops it.
            client.closing = true;
            client.out.clear();
            client.out_pos = 0;
            return;
        }
        client.out_pos += static_cast<size_t>(done);
        progress = true;
    }
    client.out.clear();
    client.out_pos = 0;
    client.stalled_at = CLOCK::time_point::max();
}

void JTAG_SERVER::reply(CLIENT& client, uint16_t type, uint32_t request_id, uint32_t error,
                        const std::string& info, const std::vector<uint8_t>& body) {
    // Any answer ends the wait of the connection's one request.
    client.waiting = WAIT::NONE;
    // The frame is built in place at the end of the output buffer: header, error code,
    // error info (u32 length + text) and the body.
    const size_t info_size = std::min<size_t>(info.size(), k_tpc_wire_max_text);
    // For example, the text "wrong token" with no body gives a length of 8 + 11 = 19 after the
    // header.
    const size_t length = 8 + info_size + body.size();
    // The frame is appended after any replies not yet sent, so replies go out in the order they
    // were made.
    const size_t at = client.out.size();
    client.out.resize(at + k_tpc_wire_header_size + length);
    uint8_t* frame = client.out.data() + at;
    tpc_wire_encode_header(TPC_WIRE_HEADER{k_tpc_wire_magic, static_cast<uint32_t>(length),
                                           static_cast<uint16_t>(type | TPC_WIRE_REPLY), 0, request_id},
                           frame);
    uint8_t* field = frame + k_tpc_wire_header_size;
    tpc_wire_put_le32(field, error);
    tpc_wire_put_le32(field + 4, static_cast<uint32_t>(info_size));
    std::memcpy(field + 8, info.data(), info_size);
    if (!body.empty()) {
        std::memcpy(field + 8 + info_size, body.data(), body.size());
    }
    // Sending starts at once; whatever the socket does not take waits for POLLOUT.
    write_client(client);
}

void JTAG_SERVER::reply_to(uint64_t client_id, uint16_t type, uint32_t request_id, uint32_t error,
                           const std::string& info, const std::vector<uint8_t>& body) {
    // The client may have gone since its request was queued; in that case nothing is sent.
    const auto found = m_clients.find(client_id);
    if (found != m_clients.end()) {
        reply(found->second, type, request_id, error, info, body);
    }
}

void JTAG_SERVER::drop_client(uint64_t id) {
    const auto found = m_clients.find(id);
    if (found == m_clients.end()) {
        return;
    }
    CLIENT& client = found->second;
    if (client.greeted) {
        log_line("client " + client.application + " (pid " + std::to_string(client.pid) + ") disconnected");
    }
    // The fd is closed and the client's counted memory is given back before the entry is erased.
    close(client.fd);
    m_buffered -= client.counted;
    // Copied because `client` refers into the map entry erased on the next line.
    const size_t reserved = client.reserved;
    const bool tcp = client.tcp;
    m_clients.erase(found);
    if (reserved > 0) {
        m_reserved -= reserved;
        m_reserved_tcp -= tcp ? reserved : 0;
        grant_budget();
    }
    // The client is taken out of every queue before locks are released. Otherwise grant_chain
    // below could hand the chain to a request of this very client.
    std::erase(m_budget_waiters, id);
    for (CABLE_SLOT& slot : m_cables) {
        std::erase_if(slot.chain_waiters, [id](const WAITER& w) { return w.client == id; });
        std::erase_if(slot.device_waiters, [id](const WAITER& w) { return w.client == id; });
    }
    std::erase_if(m_lease_waiters, [id](const WAITER& w) { return w.client == id; });
    if (m_lease.holder == id) {
        log_line("bench lease of " + m_lease.holder_text + " ended with its connection");
        end_lease(TPC_LEASE_CLOSED);
    }
    for (auto it = m_opens.begin(); it != m_opens.end();) {
        // The iterator is moved on before the entry it pointed to is erased.
        const uint32_t handle = it->first;
        const bool owned = it->second.client == id;
        ++it;
        if (owned) {
            const size_t cable = m_opens[handle].cable;
            release_device_lock(handle);
            m_opens.erase(handle);
            // failed_handle pointed at this handle; nobody is left who could be told of the
            // failure.
            if (m_cables[cable].failed_handle == handle) {
                m_cables[cable].failed_handle = 0; // nobody is left to be told
            }
        }
    }
    for (size_t i = 0; i < m_cables.size(); ++i) {
        if (m_cables[i].recording_client == id) {
            // Recording is stopped with a callback that does nothing, since no one is left to
            // answer.
            stop_recording(i, [](bool, const std::string&) {}); // a failure is logged
        }
    }
    for (size_t i = 0; i < m_cables.size(); ++i) {
        if (m_cables[i].chain_holder == id) {
            // The chain is released last, after all of this client's requests are gone, and handed
            // to the next waiter.
            m_cables[i].chain_holder = 0;
            grant_chain(i);
        }
    }
}

void JTAG_SERVER::expire_waiters() {
    // Each queue keeps its order. A request whose deadline has come (deadline <= now) gets its
    // refusal, and the rest stay.
    const CLOCK::time_point now = CLOCK::now();
    for (CABLE_SLOT& slot : m_cables) {
        std::deque<WAITER> kept;
        for (const WAITER& waiter : slot.chain_waiters) {
            // A client kept out by the bench lease is told who holds the bench instead of who
            // holds the chain.
            if (waiter.deadline <= now && kept_out(waiter.client)) {
                reply_to(waiter.client, waiter.type, waiter.request_id, TPC_BENCH_LEASED, bench_owner_text());
            } else if (waiter.deadline <= now) {
                reply_to(waiter.client, waiter.type, waiter.request_id, TPC_CHAIN_IN_USE,
                         chain_holder_name(slot));
            } else {
                kept.push_back(waiter);
            }
        }
        slot.chain_waiters.swap(kept);
        kept.clear();
        for (const WAITER& waiter : slot.device_waiters) {
            if (waiter.deadline <= now && kept_out(waiter.client)) {
                reply_to(waiter.client, waiter.type, waiter.request_id, TPC_BENCH_LEASED, bench_owner_text());
            } else if (waiter.deadline <= now) {
                reply_to(waiter.client, waiter.type, waiter.request_id, TPC_DEVICE_IN_USE,
                         device_holder_name(slot));
            } else {
                kept.push_back(waiter);
            }
        }
        slot.device_waiters.swap(kept);
    }
    std::deque<WAITER> kept;
    for (const WAITER& waiter : m_lease_waiters) {
        const auto found = m_clients.find(waiter.client);
        // A lease request whose client is gone is dropped without a reply; neither branch keeps
        // it.
        if (waiter.deadline <= now && found != m_clients.end()) {
            const std::string blocker = lease_blocker(found->second);
            // lease_blocker gives what stops this client in particular; an empty result falls back
            // to the bench owner.
            reply_to(waiter.client, waiter.type, waiter.request_id, TPC_BENCH_LEASED,
                     blocker.empty() ? bench_owner_text() : blocker);
        } else if (waiter.deadline > now) {
            kept.push_back(waiter);
        }
    }
    m_lease_waiters.swap(kept);
}

JTAG_SERVER::CLOCK::time_point JTAG_SERVER::next_client_deadline() const {
    // Covers three time-outs for each client: HELLO, replies left unread, and a frame being read.
    // The frame time-out counts only while the server reads that client.
    CLOCK::time_point nearest = CLOCK::time_point::max();
    for (const auto& [id, client] : m_clients) {
        if (!client.greeted) {
            nearest =
                std::min(nearest, client.connected + std::chrono::milliseconds(m_config.hello_timeout_ms));
        }
        if (client.stalled_at != CLOCK::time_point::max()) {
            nearest =
                std::min(nearest, client.stalled_at + std::chrono::milliseconds(m_config.stall_timeout_ms));
        }
        if (client.frame_since != CLOCK::time_point::max() && reads_requests(client)) {
            nearest =
                std::min(nearest, client.frame_since + std::chrono::milliseconds(m_config.frame_timeout_ms));
        }
    }
    return nearest;
}

void JTAG_SERVER::expire_clients() {
    const CLOCK::time_point now = CLOCK::now();
    std::vector<uint64_t> expired;
    for (auto& [id, client] : m_clients) {
        if (client.frame_since != CLOCK::time_point::max() && !reads_requests(client)) {
            client.frame_since = now; // a frame's time counts only while the server reads it
        }
        // At most one time-out is logged per client in a round, checked in the order HELLO, frame,
        // replies.
        if (!client.greeted &&
            now >= client.connected + std::chrono::milliseconds(m_config.hello_timeout_ms)) {
            log_line("connection " + std::to_string(id) + " sent no HELLO within " +
                     std::to_string(m_config.hello_timeout_ms) + " ms; closed");
            expired.push_back(id);
        } else if (client.frame_since != CLOCK::time_point::max() && reads_requests(client) &&
                   now >= client.frame_since + std::chrono::milliseconds(m_config.frame_timeout_ms)) {
            log_line("connection " + std::to_string(id) + " (" + client.who + ") sent " +
                     std::to_string(client.payload.size() + client.skipped) + " of the " +
                     std::to_string(client.payload_length) + " bytes of a request and not the rest within " +
                     std::to_string(m_config.frame_timeout_ms) + " ms; closed");
            expired.push_back(id);
        } else if (client.stalled_at != CLOCK::time_point::max() &&
                   now >= client.stalled_at + std::chrono::milliseconds(m_config.stall_timeout_ms)) {
            log_line("client " + client.application + " (pid " + std::to_string(client.pid) +
                     ") left its replies unread for " + std::to_string(m_config.stall_timeout_ms) +
                     " ms; connection closed");
            expired.push_back(id);
        }
    }
    // Dropped after the loop, because drop_client erases from m_clients.
    for (const uint64_t id : expired) {
        drop_client(id);
    }
}

void JTAG_SERVER::handle_frame(CLIENT& client, uint16_t type, uint32_t request_id) {
    const std::vector<uint8_t>& payload = client.payload;
    // Before HELLO only TOKEN and HELLO are taken. After HELLO, TOKEN falls to the default branch
    // as an unknown type.
    if (!client.greeted && type == TPC_WIRE_TOKEN) {
        on_token(client, request_id, payload);
        return;
    }
    if (!client.greeted && type != TPC_WIRE_HELLO) {
        reply(client, type, request_id, TPC_PROTOCOL_ERROR, "HELLO expected");
        client.closing = true;
        return;
    }
    // Only TCP connections are not admitted from the start (accept_clients), so this refuses a TCP
    // HELLO sent without a matching token.
    if (!client.admitted) {
        log_line("connection " + std::to_string(client.id) + " from " + client.who +
                 " said HELLO without the token; closed");
        refuse(client, type, request_id, "its TCP port needs the server's token (tcp_token) before HELLO");
        return;
    }
    switch (type) {
    case TPC_WIRE_HELLO:
        on_hello(client, request_id, payload);
        return;
    case TPC_WIRE_LIST_HARDWARE:
        on_list(client, request_id);
        return;
    case TPC_WIRE_LOCK_CHAIN:
        on_lock_chain(client, request_id, payload);
        return;
    case TPC_WIRE_UNLOCK_CHAIN:
        on_unlock_chain(client, request_id, payload);
        return;
    case TPC_WIRE_READ_DEVICE_CHAIN:
        on_read_chain(client, request_id, payload);
        return;
    case TPC_WIRE_SCAN_DEVICE_CHAIN:
        on_scan_chain(client, request_id, payload);
        return;
    case TPC_WIRE_OPEN_DEVICE:
        on_open(client, request_id, payload);
        return;
    case TPC_WIRE_LOCK_DEVICE:
        on_lock_device(client, request_id, payload);
        return;
    case TPC_WIRE_UNLOCK_DEVICE:
        on_unlock_device(client, request_id, payload);
        return;
    case TPC_WIRE_CLOSE_DEVICE:
        on_close(client, request_id, payload);
        return;
    case TPC_WIRE_SCAN:
        on_scan(client, request_id, payload);
        return;
    case TPC_WIRE_RECORD:
        on_record(client, request_id, payload);
        return;
    case TPC_WIRE_LEASE_ACQUIRE:
        on_lease_acquire(client, request_id, payload);
        return;
    case TPC_WIRE_LEASE_RELEASE:
        on_lease_release(client, request_id);
        return;
    case TPC_WIRE_LEASE_JOIN:
        on_lease_join(client, request_id, payload);
        return;
    case TPC_WIRE_LEASE_STATUS:
        on_lease_status(client, request_id);
        return;
    case TPC_WIRE_LEASE_LOG:
        on_lease_log(client, request_id);
        return;
    case TPC_WIRE_SERVER_STATUS:
        on_server_status(client, request_id);
        return;
    default:
        reply(client, type, request_id, TPC_PROTOCOL_ERROR, "unknown request type " + std::to_string(type));
        return;
    }
}

void JTAG_SERVER::refuse(CLIENT& client, uint16_t type, uint32_t request_id, const std::string& why) {
    // The reply goes out first; settle_clients drops the connection once it has been sent.
    reply(client, type, request_id, TPC_CONNECTION_REFUSED, why);
    client.closing = true;
}

namespace {

// Compares a presented secret with the configured one in a time that does not tell how
// much of it matched.
bool same_secret(const std::string& presented, const std::string& secret) {
    // Lengths that differ set the result to 1 from the start.
    unsigned difference = presented.size() == secret.size() ? 0u : 1u;
    // The loop runs over the whole presented length, whatever matches, and takes the secret's
    // bytes modulo its size so it never reads past the end. For example, the secret "ab" against
    // "abc" compares 'c' with 'a'. An empty secret never matches.
    for (size_t i = 0; i < presented.size() && !secret.empty(); ++i) {
        difference |= static_cast<unsigned>(presented[i] ^ secret[i % secret.size()]);
    }
    return difference == 0 && !secret.empty();
}

} // namespace

void JTAG_SERVER::on_token(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const std::string token = reader.get_text();
    // The payload must hold one text and nothing after it.
    if (reader.failed() || !reader.at_end() || !same_secret(token, m_config.tcp_token)) {
        log_line("connection " + std::to_string(client.id) + " from " + client.who +
                 " presented a wrong token; closed");
        refuse(client, TPC_WIRE_TOKEN, request_id,
               m_config.tcp_token.empty() ? "this server takes no token" : "wrong token");
        return;
    }
    client.admitted = true;
    reply(client, TPC_WIRE_TOKEN, request_id, TPC_OK, "");
}

void JTAG_SERVER::on_hello(CLIENT& client, uint32_t request_id, const std::vector<uint8_t>& payload) {
    TPC_WIRE_READER reader(payload.data(), payload.size());
    const uint32_t version = reader.get_u32();
    const std::string application = reader.get_text();
    const uint32_t pid = reader.get_u32();
    // A second HELLO from a client that has already greeted is also refused, and the connection
    // closes.
    if (reader.failed() || client.greeted || version != k_tpc_wire_version) {
        reply(client, TPC_WIRE_HELLO, request_id, TPC_PROTOCOL_ERROR,
              "protocol version " + std::to_string(version) + " not supported (server speaks " +
                  std::to_string(k_tpc_wire_version) + ")");
        client.closing = true;
        return;
    }
    client.greeted = true;
    client.application = application;
    client.pid = pid;
    log_line("client " + application + " (pid " + std::to_string(pid) + ") connected");
    // The reply gives the server's protocol version, its configured name and its version line.
    TPC_WIRE_WRITER body;
    body.put_u32(k_tpc_wire_version);
    body.put_text(m_config.server_name);
    body.put_text(khbench_version_line("khjtagserver"));
    reply(client, TPC_WIRE_HELLO, request_id, TPC_OK, "", body.data());
}

void JTAG_SERVER::on_server_status(CLIENT& client, uint32_t request_id) {
    uint32_t tcp = 0;
    for (const auto& entry : m_clients) {
        tcp += entry.second.tcp ? 1 : 0;
    }
    TPC_WIRE_WRITER body;
    // The Unix count is the total minus the TCP count.
    body.put_u32(static_cast<uint32_t>(m_clients.size()) - tcp);
    body.put_u32(tcp);
    body.put_u32(static_cast<uint32_t>(k_max_unix_clients));
    body.put_u32(static_cast<uint32_t>(k_max_tcp_clients));
    for (const uint64_t value : {uint64_t{m_buffered}, uint64_t{m_buffered_peak}, uint64_t{m_frame_budget}}) {
        // Each 64-bit value goes as two u32: low half first, then high. For example, 5 GiB
        // (0x140000000) goes as 0x40000000 and then 1.
        body.put_u32(static_cast<uint32_t>(value));
        body.put_u32(static_cast<uint32_t>(value >> 32));
    }
    body.put_u32(static_cast<uint32_t>(m_budget_waiters.size()));
    reply(client, TPC_WIRE_SERVER_STATUS, request_id, TPC_OK, "", body.data());
}

void JTAG_SERVER::on_list(CLIENT& client, uint32_t request_id) {
    TPC_WIRE_WRITER body;
    // The cable count comes first, then one record per cable in m_cables order.
    body.put_u32(static_cast<uint32_t>(m_cables.size()));
    for (const CABLE_SLOT& slot : m_cables) {
        const std::vector<uint8_t> record = hardware_record(*slot.cable, m_config.server_name);
        body.put_bytes(record.data(), record.size());
    }
    reply(client, TPC_WIRE_LIST_HARDWARE, request_id, TPC_OK, "", body.data());
}

} // namespace khjtag
