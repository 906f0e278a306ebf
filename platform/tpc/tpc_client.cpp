// JTAG client library: each tpc_* call becomes one request on the process's single
// connection to khjtagserver and waits for the matching reply.
//
// The connection is opened on first use from the "jtag_server" site setting (default:
// the per-user Unix socket), greeted with HELLO, and kept until an I/O failure, a
// protocol fault or tpc_disconnect. A connect failure is TPC_NET_DOWN at once (a Unix
// socket whose queue of new connections is full is asked again for up to 2 s); a
// server that closes the connection or stays silent past the call's deadline gives
// TPC_SERVER_NOT_RUNNING and the connection is dropped (the server then releases its
// locks). Device handles remember the connection they were opened on, so a handle
// from a lost connection is refused instead of touching another session. A forked
// child never reuses its parent's connection. When the environment carries a bench
// lease token, a new connection joins that lease right after HELLO.
//
// A bench lease is held by a connection of its own (tpc_acquire_lease), so that no
// loss of the JTAG connection ends it; it ends when that connection closes.
//
// A request goes out with one sendmsg() (header and payload without copying). Its
// reply is awaited with a short busy-wait before poll() (tpc_wire_receive_spin, for
// the "jtag_busy_poll_us" setting): the answer to a register scan comes within
// microseconds, and being put to sleep and woken again costs more than that. A small
// reply comes in with one recv().
#include "tpc/tpc.h"

#include "cfg/site_settings.h"
#include "tpc/tpc_bits.h"
#include "tpc/tpc_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct TPC_OPEN {
    uint32_t handle;     // server's handle of the open device chain
    uint64_t generation; // connection the handle belongs to
};

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr uint32_t k_connect_timeout_ms = 2000;
constexpr uint32_t k_reply_margin_ms = 5000; // added to lock time-outs
constexpr uint32_t k_scan_base_timeout_ms = 30000;
constexpr size_t k_reply_buffer_bytes = 64 * 1024; // first read of a reply
constexpr size_t k_reply_buffer_keep = 1 << 20;    // larger reply buffers are released after use

thread_local std::string t_error_info;        // text of the last error of this thread
thread_local std::string t_error_advice;      // what to do about it ("" when nothing to say)
thread_local TPC_ERROR t_error_code = TPC_OK; // code of the last call answered or failed

TPC_ERROR fail(TPC_ERROR code, const std::string& info, const std::string& advice = "") {
    t_error_info = info;
    t_error_advice = advice;
    t_error_code = code;
    return code;
}

// Why a connection could not be opened, and what to do: by errno of connect().
struct CONNECT_FAILURE {
    int error;          // errno
    const char* reason; // what failed
    const char* advice; // what to do
};
const CONNECT_FAILURE k_connect_failures[] = {
    {ENOENT, "no such socket",
     "start khjtagserver with this socket in its configuration, or set jtag_server to the socket it serves"},
    {ENOTDIR, "no such socket",
     "start khjtagserver with this socket in its configuration, or set jtag_server to the socket it serves"},
    {EACCES, "permission denied",
     "this user may not open the socket: join the group its server names in socket_group (with socket_mode "
     "0660), or run as the server's user"},
    {EPERM, "permission denied",
     "this user may not open the socket: join the group its server names in socket_group (with socket_mode "
     "0660), or run as the server's user"},
    {ECONNREFUSED, "connection refused",
     "no khjtagserver listens there (one that stopped may have left its socket file behind): start "
     "khjtagserver"},
    {ETIMEDOUT, "time-out",
     "the server did not take the connection within 2 s: it is overloaded or hung; "
     "check its log or restart it"},
    {EAGAIN, "time-out",
     "the server's queue of new connections is full: it is overloaded or hung; check its "
     "log or restart it"},
    {ENAMETOOLONG, "the socket path is too long", "choose a socket path of at most 107 characters"},
};

// "unix:/path (jtag_server, from /etc/khbench/site.ini line 4)": the address and where it was set.
std::string address_and_origin(const std::string& address) {
    return address + " (jtag_server, from " + site_setting_origin("jtag_server") + ")";
}

int remaining_ms(CLOCK::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CLOCK::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

// Waits until fd is ready for `events`; false on time-out or error.
bool wait_fd(int fd, short events, CLOCK::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = poll(&entry, 1, remaining_ms(deadline));
        if (result > 0) {
            return true;
        }
        if (result == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Sends a frame header and its payload as one message, without copying the payload.
bool send_frame(int fd, const uint8_t* head, const std::vector<uint8_t>& payload,
                CLOCK::time_point deadline) {
    iovec parts[2] = {{const_cast<uint8_t*>(head), k_tpc_wire_header_size},
                      {const_cast<uint8_t*>(payload.data()), payload.size()}};
    size_t first = 0;
    const size_t count = payload.empty() ? 1 : 2;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = count - first;
        const ssize_t done = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline)) {
            continue;
        }
        if (done < 0) {
            return false;
        }
        first = tpc_wire_skip_sent(parts, count, first, static_cast<size_t>(done));
    }
    return true;
}

// The "jtag_busy_poll_us" setting: 0 to 10000, else the default.
uint32_t busy_poll_setting() {
    const std::string text = site_setting("jtag_busy_poll_us");
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > 10000) {
        return k_tpc_wire_spin_us;
    }
    return static_cast<uint32_t>(std::stoul(text));
}

// Receives at least one and at most `size` bytes: a short busy-wait of spin_us first
// (replies to small requests come within microseconds), then poll() until the deadline.
// Bytes received, 0 when the server closed the connection, -1 on error or time-out.
long receive_some(int fd, uint8_t* data, size_t size, uint32_t spin_us, CLOCK::time_point deadline) {
    for (;;) {
        const long done = tpc_wire_receive_spin(fd, data, size, spin_us); // one try when spin_us is 0
        if (done >= 0) {
            return done;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_fd(fd, POLLIN, deadline)) {
            return -1;
        }
    }
}

bool read_all(int fd, uint8_t* data, size_t size, uint32_t spin_us, CLOCK::time_point deadline) {
    while (size > 0) {
        const long done = receive_some(fd, data, size, spin_us, deadline);
        if (done <= 0) {
            return false; // closed by the server, error or time-out
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

int open_socket(const TPC_WIRE_ADDRESS& address) {
    const int fd = socket(address.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int result;
    if (address.tcp) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(address.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        result = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_un addr{};
        if (!tpc_wire_unix_address(address.path, addr)) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        // A full queue of new connections is a server that has not come round to accepting
        // yet (a burst of clients, a loaded machine): asked again until the time-out.
        const auto deadline = CLOCK::now() + std::chrono::milliseconds(k_connect_timeout_ms);
        while ((result = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
               errno == EAGAIN && CLOCK::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (result != 0 && errno == EINPROGRESS) {
        int error = 0;
        socklen_t size = sizeof error;
        if (!wait_fd(fd, POLLOUT, CLOCK::now() + std::chrono::milliseconds(k_connect_timeout_ms))) {
            errno = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            result = 0;
        } else {
            errno = error;
        }
    }
    if (result != 0) {
        const int why = errno; // what the caller reports, whatever close() does
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

std::string own_application_name() {
    char name[64] = {};
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t size = read(fd, name, sizeof name - 1);
        close(fd);
        if (size > 0) {
            name[size] = '\0';
            std::string text(name);
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            return text;
        }
    }
    return "unknown";
}

// A connection to the server: the one of this process's JTAG calls, or the one that
// holds a bench lease.
class CONNECTION {
public:
    // `joins_lease`: after HELLO, join the lease whose token is in the environment.
    explicit CONNECTION(bool joins_lease) : m_joins_lease(joins_lease) {}
    ~CONNECTION() {
        if (m_fd >= 0 && m_pid == getpid()) {
            close(m_fd);
        }
    }
    CONNECTION(const CONNECTION&) = delete;
    CONNECTION& operator=(const CONNECTION&) = delete;

    // Sends one request and waits up to wait_ms for its reply; the reply payload
    // after the error code and info lands in `reply`.
    // `generation` (when given) receives the connection the reply came from.
    TPC_ERROR call(uint16_t type, const TPC_WIRE_WRITER& request, uint32_t wait_ms,
                   std::vector<uint8_t>& reply, uint64_t* generation = nullptr) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const TPC_ERROR connected = ensure_connected();
        if (connected != TPC_OK) {
            return connected;
        }
        const TPC_ERROR result = exchange(type, request, wait_ms, reply);
        if (generation) {
            *generation = m_generation;
        }
        return result;
    }

    // The server's protocol version and program version line, connecting first.
    TPC_ERROR server_version(uint32_t& protocol, std::string& version) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        const TPC_ERROR connected = ensure_connected();
        protocol = m_server_protocol;
        version = m_server_version;
        return connected;
    }

    uint64_t generation() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        forget_if_forked();
        return m_generation;
    }

    // The socket while connected, -1 otherwise.
    int descriptor() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_fd;
    }

    void disconnect() {
        const std::lock_guard<std::mutex> guard(m_mutex);
        forget_if_forked();
        drop();
    }

    // Joins the lease of `token` when connected (a new connection joins by itself).
    void join_lease(const std::string& token) {
        const std::lock_guard<std::mutex> guard(m_mutex);
        forget_if_forked();
        if (m_fd >= 0) {
            send_join(token);
        }
    }

private:
    void drop() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        ++m_generation;
    }

    void forget_if_forked() {
        if (m_fd >= 0 && m_pid != getpid()) {
            drop(); // closes only the child's copy; the parent's session stays intact
        }
    }

    TPC_ERROR ensure_connected() {
        forget_if_forked();
        if (m_fd >= 0) {
            return TPC_OK;
        }
        const std::string text = site_setting("jtag_server");
        TPC_WIRE_ADDRESS address;
        if (!tpc_wire_parse_address(text, address)) {
            return fail(TPC_NET_DOWN,
                        "'" + text + "' is not a JTAG server address (jtag_server, from " +
                            site_setting_origin("jtag_server") + ")",
                        "write jtag_server as unix:PATH or tcp:127.0.0.1:PORT");
        }
        const std::string where = address_and_origin(tpc_wire_address_text(address));
        m_fd = open_socket(address);
        if (m_fd < 0) {
            const int why = errno;
            for (const CONNECT_FAILURE& failure : k_connect_failures) {
                if (failure.error == why) {
                    return fail(TPC_NET_DOWN,
                                "cannot reach the JTAG server at " + where + ": " + failure.reason,
                                failure.advice);
                }
            }
            return fail(TPC_NET_DOWN, "cannot reach the JTAG server at " + where + ": " + std::strerror(why),
                        "check that khjtagserver runs and serves this address");
        }
        m_pid = getpid();
        m_spin_us = busy_poll_setting();
        std::vector<uint8_t> reply;
        const uint32_t wait_ms = k_connect_timeout_ms + k_reply_margin_ms;
        TPC_ERROR result = TPC_OK;
        // The TCP port wants the shared token before HELLO; the Unix socket's permissions do its work.
        if (const std::string token = site_setting("jtag_server_token"); address.tcp && !token.empty()) {
            TPC_WIRE_WRITER presented;
            presented.put_text(token);
            result = exchange(TPC_WIRE_TOKEN, presented, wait_ms, reply);
        }
        if (result == TPC_OK) {
            TPC_WIRE_WRITER hello;
            hello.put_u32(k_tpc_wire_version);
            hello.put_text(own_application_name());
            hello.put_u32(static_cast<uint32_t>(m_pid));
            result = exchange(TPC_WIRE_HELLO, hello, wait_ms, reply);
        }
        if (result == TPC_CONNECTION_REFUSED) {
            drop();
            const bool token = t_error_info.find("token") != std::string::npos;
            return fail(TPC_CONNECTION_REFUSED,
                        "cannot reach the JTAG server at " + where +
                            ": the JTAG server refused the connection: " + t_error_info,
                        token ? "set jtag_server_token to the tcp_token of the server's configuration, or "
                                "reach the server through its Unix socket"
                              : "the server keeps no more connections: wait for other programs to end, or "
                                "find in the server's log which program holds so many");
        }
        if (result == TPC_PROTOCOL_ERROR) {
            drop();
            return fail(TPC_PROTOCOL_ERROR,
                        "the JTAG server at " + where + " speaks another protocol: " + t_error_info,
                        "install the same version of khbench and khjtagserver (each has --version)");
        }
        if (result != TPC_OK) {
            drop();
            const bool silent = t_error_info == "no answer from the JTAG server";
            return fail(TPC_NET_DOWN,
                        "the JTAG server at " + where +
                            (silent ? " took the connection but did not answer within " +
                                          std::to_string(wait_ms / 1000) + " s"
                                    : " closed the connection at once: " + t_error_info),
                        "the server is overloaded or hung: check its log or restart it");
        }
        // The server's protocol version and name, then (from version 0.1 on) its program's version line.
        TPC_WIRE_READER reader(reply.data(), reply.size());
        m_server_protocol = reader.get_u32();
        reader.get_text();
        m_server_version = reader.at_end() ? "" : reader.get_text();
        const char* token = std::getenv(k_tpc_lease_environment);
        if (m_joins_lease && token && *token) {
            send_join(token);
        }
        return TPC_OK;
    }

    // Joins a lease; a lease that has ended meanwhile leaves the connection outside any.
    void send_join(const std::string& token) {
        TPC_WIRE_WRITER join;
        join.put_text(token);
        std::vector<uint8_t> reply;
        exchange(TPC_WIRE_LEASE_JOIN, join, k_connect_timeout_ms + k_reply_margin_ms, reply);
        t_error_info.clear();
    }

    TPC_ERROR lost(TPC_ERROR code, const std::string& info) {
        drop();
        return fail(code, info);
    }

    // One request and its reply. The request goes out in one sendmsg(); the reply is
    // read into m_in, normally header and payload with a single recv().
    TPC_ERROR exchange(uint16_t type, const TPC_WIRE_WRITER& request, uint32_t wait_ms,
                       std::vector<uint8_t>& reply) {
        if (++m_request_id == k_tpc_wire_notice_id) {
            ++m_request_id; // that id belongs to the server's refusal notice
        }
        const uint32_t id = m_request_id;
        const auto deadline = CLOCK::now() + std::chrono::milliseconds(wait_ms);
        uint8_t head[k_tpc_wire_header_size];
        tpc_wire_encode_header(
            TPC_WIRE_HEADER{k_tpc_wire_magic, static_cast<uint32_t>(request.data().size()), type, 0, id},
            head);
        if (!send_frame(m_fd, head, request.data(), deadline)) {
            return lost(TPC_SERVER_NOT_RUNNING, "connection to the JTAG server lost");
        }
        if (m_in.size() < k_reply_buffer_bytes) {
            m_in.resize(k_reply_buffer_bytes);
        }
        size_t have = 0;
        while (have < k_tpc_wire_header_size) {
            const long got = receive_some(m_fd, m_in.data() + have, m_in.size() - have, m_spin_us, deadline);
            if (got <= 0) {
                return lost(TPC_SERVER_NOT_RUNNING, remaining_ms(deadline) == 0
                                                        ? "no answer from the JTAG server"
                                                        : "connection to the JTAG server lost");
            }
            have += static_cast<size_t>(got);
        }
        const TPC_WIRE_HEADER header = tpc_wire_decode_header(m_in.data());
        const size_t total = k_tpc_wire_header_size + header.length;
        // One request is outstanding, so the server never sends more than its reply, or the
        // notice of a refused connection in its place.
        const bool notice =
            header.request_id == k_tpc_wire_notice_id && header.type == (TPC_WIRE_HELLO | TPC_WIRE_REPLY);
        if (header.magic != k_tpc_wire_magic ||
            (!notice && (header.type != (type | TPC_WIRE_REPLY) || header.request_id != id)) ||
            header.length > k_tpc_wire_max_payload || header.length < 8 || have > total) {
            return lost(TPC_PROTOCOL_ERROR, "malformed reply from the JTAG server");
        }
        if (m_in.size() < total) {
            m_in.resize(total);
        }
        if (!read_all(m_fd, m_in.data() + have, total - have, m_spin_us, deadline)) {
            return lost(TPC_SERVER_NOT_RUNNING, "connection to the JTAG server lost");
        }
        TPC_WIRE_READER reader(m_in.data() + k_tpc_wire_header_size, header.length);
        const TPC_ERROR error = reader.get_u32();
        const std::string info = reader.get_text();
        if (reader.failed()) {
            return lost(TPC_PROTOCOL_ERROR, "malformed reply from the JTAG server");
        }
        const size_t used = k_tpc_wire_header_size + 8 + info.size(); // header, error code, text
        reply.assign(m_in.begin() + static_cast<std::ptrdiff_t>(used),
                     m_in.begin() + static_cast<std::ptrdiff_t>(total));
        if (m_in.size() > k_reply_buffer_keep) {
            std::vector<uint8_t>().swap(m_in); // do not hold on to the buffer of a long scan
        }
        t_error_info = info;
        t_error_advice.clear();
        t_error_code = error;
        return error;
    }

    std::mutex m_mutex;             // one request at a time
    int m_fd = -1;                  // socket, -1 while not connected
    pid_t m_pid = 0;                // process that opened m_fd
    uint64_t m_generation = 1;      // changes whenever the connection is dropped
    uint32_t m_request_id = 0;      // last request id
    std::vector<uint8_t> m_in;      // reply being read
    uint32_t m_spin_us = 0;         // busy-wait for a reply ("jtag_busy_poll_us")
    uint32_t m_server_protocol = 0; // protocol version of the server's HELLO reply
    std::string m_server_version;   // the server program's version line ("" when not sent)
    bool m_joins_lease;             // joins the environment's lease after HELLO
};

CONNECTION& connection() {
    static CONNECTION instance(true);
    return instance;
}

TPC_ERROR call(uint16_t type, const TPC_WIRE_WRITER& request, uint32_t wait_ms, std::vector<uint8_t>& reply) {
    return connection().call(type, request, wait_ms, reply);
}

TPC_ERROR call(uint16_t type, const TPC_WIRE_WRITER& request, uint32_t wait_ms) {
    std::vector<uint8_t> reply;
    return call(type, request, wait_ms, reply);
}

uint32_t lock_wait_ms(uint32_t timeout_ms) {
    return timeout_ms > UINT32_MAX - k_reply_margin_ms ? UINT32_MAX : timeout_ms + k_reply_margin_ms;
}

// Long scans on slow cables take their time: allow 10 us per bit (100 kHz).
uint32_t scan_wait_ms(uint32_t nbits) {
    return k_scan_base_timeout_ms + nbits / 100;
}

void copy_text(char* out, const std::string& text) {
    const size_t size = text.size() < TPC_NAME_SIZE - 1 ? text.size() : TPC_NAME_SIZE - 1;
    std::memcpy(out, text.data(), size);
    out[size] = '\0';
}

// Reads the list of cables the server offers.
TPC_ERROR list_hardware(std::vector<TPC_HARDWARE>& list, uint32_t timeout_ms) {
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_LIST_HARDWARE, TPC_WIRE_WRITER{}, timeout_ms, reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const uint32_t count = reader.get_u32();
    for (uint32_t i = 0; i < count && !reader.failed(); ++i) {
        TPC_HARDWARE hardware{};
        hardware.chain = reader.get_u32();
        hardware.persistent_id = reader.get_u32();
        copy_text(hardware.hardware_name, reader.get_text());
        copy_text(hardware.port_name, reader.get_text());
        copy_text(hardware.server_name, reader.get_text());
        hardware.max_tck_hz = reader.get_u32();
        list.push_back(hardware);
    }
    return reader.failed() ? fail(TPC_PROTOCOL_ERROR, "malformed cable list") : TPC_OK;
}

bool name_matches(const TPC_HARDWARE& hardware, const std::string& name) {
    const std::string display = std::string(hardware.hardware_name) + " [" + hardware.port_name + "]";
    return name == hardware.hardware_name || (hardware.port_name[0] && name == hardware.port_name) ||
           name == display;
}

// Checks a device handle against the current connection.
TPC_ERROR check_open(const TPC_OPEN* device) {
    if (!device) {
        return fail(TPC_INVALID_ARGUMENT, "no device handle");
    }
    if (device->generation != connection().generation()) {
        return fail(TPC_SERVER_NOT_RUNNING, "the device was opened on a lost connection to the JTAG server");
    }
    return TPC_OK;
}

TPC_ERROR handle_call(uint16_t type, const TPC_OPEN* device) {
    const TPC_ERROR checked = check_open(device);
    if (checked != TPC_OK) {
        return checked;
    }
    TPC_WIRE_WRITER request;
    request.put_u32(device->handle);
    return call(type, request, k_scan_base_timeout_ms);
}

// One scan request; tdo (when wanted) receives the whole captured vector.
TPC_ERROR scan(const TPC_OPEN* device, uint32_t kind, uint32_t nbits, uint32_t options, const uint8_t* tdi,
               const uint8_t* tms, std::vector<uint8_t>* tdo) {
    const TPC_ERROR checked = check_open(device);
    if (checked != TPC_OK) {
        return checked;
    }
    if (nbits > k_tpc_wire_max_scan_bits) {
        return fail(TPC_OUT_OF_MEMORY,
                    "scan of " + std::to_string(nbits) + " bits is above the server's limit");
    }
    const size_t bytes = tpc_wire_bytes(nbits);
    TPC_WIRE_WRITER request;
    request.reserve(16 + (tdi ? bytes : 0) + (tms ? bytes : 0));
    request.put_u32(device->handle);
    request.put_u32(kind);
    request.put_u32(nbits);
    request.put_u32(options | (tdi ? uint32_t{TPC_WIRE_OPT_TDI} : 0u) |
                    (tdo ? uint32_t{TPC_WIRE_OPT_TDO} : 0u));
    if (tdi) {
        request.put_bytes(tdi, bytes);
    }
    if (tms) {
        request.put_bytes(tms, bytes);
    }
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_SCAN, request, scan_wait_ms(nbits), reply);
    if (result != TPC_OK || !tdo) {
        return result;
    }
    if (reply.size() != bytes) {
        return fail(TPC_PROTOCOL_ERROR, "captured vector of the wrong size");
    }
    *tdo = std::move(reply);
    return TPC_OK;
}

// Stores `count` bits of `from` starting at `offset` into out, clearing the unused top bits.
void store_captured(uint8_t* out, const std::vector<uint8_t>& from, uint32_t offset, uint32_t count) {
    const size_t bytes = tpc_wire_bytes(count);
    if (offset == 0) {
        std::memcpy(out, from.data(), bytes);
    } else {
        std::memset(out, 0, bytes);
        tpc_copy_bits(out, 0, from.data(), offset, count);
    }
    if (count % 8 != 0) {
        out[bytes - 1] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
    }
}

bool valid_scan_flags(uint32_t flags) {
    return (flags & ~static_cast<uint32_t>(TPC_SCAN_END_IN_IDLE)) == 0;
}

} // namespace

TPC_ERROR tpc_get_hardware_list(TPC_HARDWARE* hardware, uint32_t* count, uint32_t timeout_ms) {
    if (!count || (!hardware && *count > 0)) {
        return fail(TPC_INVALID_ARGUMENT, "no cable list buffer");
    }
    std::vector<TPC_HARDWARE> list;
    const TPC_ERROR result = list_hardware(list, timeout_ms);
    if (result != TPC_OK) {
        return result;
    }
    const uint32_t capacity = *count;
    *count = static_cast<uint32_t>(list.size());
    if (list.size() > capacity) {
        return fail(TPC_BUFFER_TOO_SMALL, "");
    }
    std::copy(list.begin(), list.end(), hardware);
    return TPC_OK;
}

TPC_ERROR tpc_find_hardware(uint32_t persistent_id, TPC_HARDWARE* hardware, uint32_t timeout_ms) {
    if (!hardware) {
        return fail(TPC_INVALID_ARGUMENT, "no hardware record");
    }
    std::vector<TPC_HARDWARE> list;
    const TPC_ERROR result = list_hardware(list, timeout_ms);
    if (result != TPC_OK) {
        return result;
    }
    for (const TPC_HARDWARE& entry : list) {
        if (entry.persistent_id == persistent_id) {
            *hardware = entry;
            return TPC_OK;
        }
    }
    return fail(TPC_HARDWARE_NOT_FOUND, "no cable with id " + std::to_string(persistent_id));
}

TPC_ERROR tpc_find_hardware(const char* name, TPC_HARDWARE* hardware, uint32_t timeout_ms) {
    if (!name || !hardware) {
        return fail(TPC_INVALID_ARGUMENT, "no cable name or hardware record");
    }
    std::vector<TPC_HARDWARE> list;
    const TPC_ERROR result = list_hardware(list, timeout_ms);
    if (result != TPC_OK) {
        return result;
    }
    uint32_t matches = 0;
    for (const TPC_HARDWARE& entry : list) {
        if (name_matches(entry, name)) {
            if (matches == 0) {
                *hardware = entry;
            }
            ++matches;
        }
    }
    if (matches == 0) {
        return fail(TPC_HARDWARE_NOT_FOUND, std::string("no cable named ") + name);
    }
    return matches == 1 ? fail(TPC_OK, "") : fail(TPC_MULTIPLE_HARDWARE, name);
}

TPC_ERROR tpc_lock_chain(TPC_CHAIN chain, uint32_t timeout_ms) {
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    request.put_u32(timeout_ms);
    return call(TPC_WIRE_LOCK_CHAIN, request, lock_wait_ms(timeout_ms));
}

TPC_ERROR tpc_unlock_chain(TPC_CHAIN chain) {
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    return call(TPC_WIRE_UNLOCK_CHAIN, request, k_scan_base_timeout_ms);
}

TPC_ERROR tpc_read_device_chain(TPC_CHAIN chain, uint32_t* count, TPC_DEVICE* devices, bool with_ids) {
    if (!count) {
        return fail(TPC_INVALID_ARGUMENT, "no device count");
    }
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_READ_DEVICE_CHAIN, request, k_scan_base_timeout_ms, reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const uint32_t found = reader.get_u32();
    std::vector<TPC_DEVICE> list;
    for (uint32_t i = 0; i < found && !reader.failed(); ++i) {
        TPC_DEVICE device{};
        device.idcode = reader.get_u32();
        device.ir_length = reader.get_u32();
        if (!with_ids) {
            device.idcode = 0;
        }
        list.push_back(device);
    }
    if (reader.failed()) {
        return fail(TPC_PROTOCOL_ERROR, "malformed device list");
    }
    const uint32_t capacity = devices ? *count : 0;
    *count = found;
    if (found > capacity) {
        return fail(TPC_BUFFER_TOO_SMALL, "");
    }
    std::copy(list.begin(), list.end(), devices);
    return TPC_OK;
}

TPC_ERROR tpc_scan_device_chain(TPC_CHAIN chain) {
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    return call(TPC_WIRE_SCAN_DEVICE_CHAIN, request, k_scan_base_timeout_ms);
}

TPC_ERROR tpc_open_entire_device_chain(TPC_CHAIN chain, TPC_OPEN** device, uint32_t chain_type,
                                       const char* application_name) {
    if (!device || !application_name) {
        return fail(TPC_INVALID_ARGUMENT, "no device handle or application name");
    }
    *device = nullptr;
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    request.put_u32(chain_type);
    request.put_text(application_name);
    std::vector<uint8_t> reply;
    uint64_t generation = 0;
    const TPC_ERROR result =
        connection().call(TPC_WIRE_OPEN_DEVICE, request, k_scan_base_timeout_ms, reply, &generation);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const uint32_t handle = reader.get_u32();
    if (reader.failed()) {
        return fail(TPC_PROTOCOL_ERROR, "malformed open reply");
    }
    *device = new TPC_OPEN{handle, generation};
    return TPC_OK;
}

TPC_ERROR tpc_lock(TPC_OPEN* device, uint32_t timeout_ms, uint32_t pack_style) {
    const TPC_ERROR checked = check_open(device);
    if (checked != TPC_OK) {
        return checked;
    }
    TPC_WIRE_WRITER request;
    request.put_u32(device->handle);
    request.put_u32(timeout_ms);
    request.put_u32(pack_style);
    return call(TPC_WIRE_LOCK_DEVICE, request, lock_wait_ms(timeout_ms));
}

TPC_ERROR tpc_unlock(TPC_OPEN* device) {
    return handle_call(TPC_WIRE_UNLOCK_DEVICE, device);
}

TPC_ERROR tpc_close_device(TPC_OPEN* device) {
    if (!device) {
        return fail(TPC_INVALID_ARGUMENT, "no device handle");
    }
    TPC_ERROR result = TPC_OK;
    if (device->generation == connection().generation()) {
        result = handle_call(TPC_WIRE_CLOSE_DEVICE, device);
    }
    delete device;
    return result;
}

TPC_ERROR tpc_access_ir(TPC_OPEN* device, uint32_t length, const uint8_t* tdi, uint8_t* tdo, uint32_t flags) {
    if (length == 0 || !valid_scan_flags(flags)) {
        return fail(TPC_INVALID_ARGUMENT, "bad instruction scan length or flags");
    }
    std::vector<uint8_t> captured;
    const TPC_ERROR result =
        scan(device, TPC_WIRE_SCAN_IR, length, tdi ? 0u : uint32_t{TPC_WIRE_OPT_TDI_ONES}, tdi, nullptr,
             tdo ? &captured : nullptr);
    if (result == TPC_OK && tdo) {
        store_captured(tdo, captured, 0, length);
    }
    return result;
}

TPC_ERROR tpc_access_dr(TPC_OPEN* device, uint32_t length, uint32_t flags, uint32_t write_offset,
                        uint32_t write_length, const uint8_t* tdi, uint32_t read_offset, uint32_t read_length,
                        uint8_t* tdo) {
    const bool writes = write_length > 0;
    const bool reads = read_length > 0;
    if (length == 0 || !valid_scan_flags(flags) || (writes && !tdi) || (reads && !tdo) ||
        write_offset > length || write_length > length - write_offset || read_offset > length ||
        read_length > length - read_offset) {
        return fail(TPC_INVALID_ARGUMENT, "bad data scan window, buffers or flags");
    }
    std::vector<uint8_t> placed;
    const uint8_t* stream = nullptr;
    if (writes && write_offset == 0 && write_length == length) {
        stream = tdi;
    } else if (writes) {
        placed.assign(tpc_wire_bytes(length), 0);
        tpc_copy_bits(placed.data(), write_offset, tdi, 0, write_length);
        stream = placed.data();
    }
    std::vector<uint8_t> captured;
    const TPC_ERROR result =
        scan(device, TPC_WIRE_SCAN_DR, length, 0, stream, nullptr, reads ? &captured : nullptr);
    if (result == TPC_OK && reads) {
        store_captured(tdo, captured, read_offset, read_length);
    }
    return result;
}

namespace {

TPC_ERROR any_sequence(TPC_OPEN* device, uint32_t options, uint32_t tck_count, const uint8_t* tdi,
                       const uint8_t* tms, uint8_t* tdo) {
    if (!tms || tck_count == 0) {
        return fail(TPC_INVALID_ARGUMENT, "a sequence needs TMS bits");
    }
    std::vector<uint8_t> captured;
    const TPC_ERROR result =
        scan(device, TPC_WIRE_SCAN_SEQUENCE, tck_count, options, tdi, tms, tdo ? &captured : nullptr);
    if (result == TPC_OK && tdo) {
        store_captured(tdo, captured, 0, tck_count);
    }
    return result;
}

} // namespace

TPC_ERROR tpc_any_sequence(TPC_OPEN* device, uint32_t tck_count, const uint8_t* tdi, const uint8_t* tms,
                           uint8_t* tdo) {
    return any_sequence(device, 0, tck_count, tdi, tms, tdo);
}

TPC_ERROR tpc_any_sequence_from_idle(TPC_OPEN* device, uint32_t tck_count, const uint8_t* tdi,
                                     const uint8_t* tms, uint8_t* tdo) {
    return any_sequence(device, TPC_WIRE_OPT_FROM_IDLE, tck_count, tdi, tms, tdo);
}

TPC_ERROR tpc_run_test_idle(TPC_OPEN* device, uint32_t cycles) {
    return scan(device, TPC_WIRE_SCAN_IDLE, cycles, 0, nullptr, nullptr, nullptr);
}

TPC_ERROR tpc_start_jtag_recording(TPC_CHAIN chain, const char* folder, const char* name, char* start_state) {
    if (!folder || !name || std::strlen(folder) > k_tpc_wire_max_path ||
        std::strlen(name) > k_tpc_wire_max_text) {
        return fail(TPC_INVALID_ARGUMENT, "no folder or name, or one too long");
    }
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    request.put_u32(TPC_WIRE_RECORD_START);
    request.put_u32(static_cast<uint32_t>(std::strlen(folder)));
    request.put_bytes(reinterpret_cast<const uint8_t*>(folder), std::strlen(folder));
    request.put_text(name);
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_RECORD, request, k_scan_base_timeout_ms, reply);
    if (result != TPC_OK || !start_state) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const std::string state = reader.get_text();
    if (reader.failed() || state.size() > 7) {
        return fail(TPC_PROTOCOL_ERROR, "malformed recording reply");
    }
    std::memcpy(start_state, state.c_str(), state.size() + 1);
    return TPC_OK;
}

TPC_ERROR tpc_stop_jtag_recording(TPC_CHAIN chain) {
    TPC_WIRE_WRITER request;
    request.put_u32(chain);
    request.put_u32(TPC_WIRE_RECORD_STOP);
    request.put_u32(0);
    request.put_text("");
    return call(TPC_WIRE_RECORD, request, k_scan_base_timeout_ms);
}

// An environment variable as it was before the lease set it.
struct SAVED_VARIABLE {
    const char* name;                 // variable
    std::optional<std::string> value; // its value then (none: unset)
};

struct TPC_LEASE {
    std::unique_ptr<CONNECTION> own;   // the connection that holds the lease (null: joined a parent's)
    std::vector<SAVED_VARIABLE> saved; // the environment the lease changed, as it was
};

namespace {

std::string user_name() {
    for (const char* name : {"USER", "LOGNAME"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return value;
        }
    }
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_name ? entry->pw_name : std::to_string(geteuid());
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

} // namespace

TPC_ERROR tpc_acquire_lease(const char* command, uint32_t timeout_ms, TPC_LEASE** lease) {
    return tpc_acquire_lease_with_label(command, nullptr, timeout_ms, lease);
}

TPC_ERROR tpc_acquire_lease_with_label(const char* command, const char* label, uint32_t timeout_ms,
                                       TPC_LEASE** lease) {
    if (!command || !lease) {
        return fail(TPC_INVALID_ARGUMENT, "no command or lease handle");
    }
    *lease = nullptr;
    // A program started by a lease holder works inside that lease.
    const char* inherited = std::getenv(k_tpc_lease_environment);
    if (inherited && *inherited) {
        TPC_WIRE_WRITER join;
        join.put_text(inherited);
        const TPC_ERROR joined = call(TPC_WIRE_LEASE_JOIN, join, k_scan_base_timeout_ms);
        if (joined == TPC_OK) {
            *lease = new TPC_LEASE{};
            return TPC_OK;
        }
        if (joined != TPC_INVALID_HANDLE) {
            return joined;
        }
        unsetenv(k_tpc_lease_environment); // that lease has ended
    }
    auto own = std::make_unique<CONNECTION>(false);
    TPC_WIRE_WRITER request;
    request.put_u32(timeout_ms);
    request.put_text(user_name());
    request.put_text(host_name());
    request.put_text(command);
    request.put_u32(static_cast<uint32_t>(getpid()));
    if (label && *label) {
        request.put_text(label);
    }
    std::vector<uint8_t> reply;
    const TPC_ERROR result = own->call(TPC_WIRE_LEASE_ACQUIRE, request, lock_wait_ms(timeout_ms), reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const std::string token = reader.get_text();
    if (reader.failed() || token.empty()) {
        return fail(TPC_PROTOCOL_ERROR, "malformed lease reply");
    }
    // The programs this process starts work inside the lease: they get its token, and the
    // server's TCP token as the setting's environment variable (KHBENCH_<KEY>).
    std::vector<SAVED_VARIABLE> saved;
    const struct {
        const char* name; // environment variable
        const char* key;  // site setting it sets ("" for the lease's own)
    } k_exported[] = {{k_tpc_lease_environment, ""}, {"KHBENCH_JTAG_SERVER_TOKEN", "jtag_server_token"}};
    for (const auto& variable : k_exported) {
        const std::string value = *variable.key ? site_setting(variable.key) : token;
        if (value.empty()) {
            continue;
        }
        const char* before = std::getenv(variable.name);
        saved.push_back(
            SAVED_VARIABLE{variable.name, before ? std::optional<std::string>(before) : std::nullopt});
        setenv(variable.name, value.c_str(), 1);
    }
    connection().join_lease(token);
    *lease = new TPC_LEASE{std::move(own), std::move(saved)};
    return TPC_OK;
}

TPC_ERROR tpc_release_lease(TPC_LEASE* lease) {
    if (!lease) {
        return fail(TPC_INVALID_ARGUMENT, "no lease handle");
    }
    TPC_ERROR result = TPC_OK;
    if (lease->own) {
        std::vector<uint8_t> reply;
        result = lease->own->call(TPC_WIRE_LEASE_RELEASE, TPC_WIRE_WRITER{}, k_connect_timeout_ms, reply);
        for (const SAVED_VARIABLE& variable : lease->saved) {
            if (variable.value) {
                setenv(variable.name, variable.value->c_str(), 1);
            } else {
                unsetenv(variable.name);
            }
        }
    }
    delete lease; // closes the lease's connection: the lease ends with it in any case
    return result;
}

int tpc_lease_descriptor(TPC_LEASE* lease) {
    return lease && lease->own ? lease->own->descriptor() : -1;
}

TPC_ERROR tpc_get_lease_status(TPC_LEASE_STATUS* status, uint32_t timeout_ms) {
    if (!status) {
        return fail(TPC_INVALID_ARGUMENT, "no lease status record");
    }
    *status = TPC_LEASE_STATUS{};
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_LEASE_STATUS, TPC_WIRE_WRITER{}, timeout_ms, reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    status->held = reader.get_u32();
    status->waiting = reader.get_u32();
    copy_text(status->holder, reader.get_text());
    return reader.failed() ? fail(TPC_PROTOCOL_ERROR, "malformed lease status") : TPC_OK;
}

TPC_ERROR tpc_get_lease_log(TPC_LEASE_LOG_ENTRY* entries, uint32_t* count, uint32_t timeout_ms) {
    if (!count || (!entries && *count > 0)) {
        return fail(TPC_INVALID_ARGUMENT, "no lease log buffer");
    }
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_LEASE_LOG, TPC_WIRE_WRITER{}, timeout_ms, reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    const uint32_t found = reader.get_u32();
    std::vector<TPC_LEASE_LOG_ENTRY> list;
    for (uint32_t i = 0; i < found && !reader.failed(); ++i) {
        TPC_LEASE_LOG_ENTRY entry{};
        copy_text(entry.holder, reader.get_text());
        copy_text(entry.command, reader.get_text());
        copy_text(entry.label, reader.get_text());
        entry.start = reader.get_u32();
        entry.end = reader.get_u32();
        entry.ended = reader.get_u32();
        list.push_back(entry);
    }
    if (reader.failed()) {
        return fail(TPC_PROTOCOL_ERROR, "malformed lease log");
    }
    const uint32_t capacity = *count;
    *count = found;
    if (found > capacity) {
        return fail(TPC_BUFFER_TOO_SMALL, "");
    }
    std::copy(list.begin(), list.end(), entries);
    return TPC_OK;
}

TPC_ERROR tpc_get_server_status(TPC_SERVER_STATUS* status, uint32_t timeout_ms) {
    if (!status) {
        return fail(TPC_INVALID_ARGUMENT, "no server status record");
    }
    *status = TPC_SERVER_STATUS{};
    std::vector<uint8_t> reply;
    const TPC_ERROR result = call(TPC_WIRE_SERVER_STATUS, TPC_WIRE_WRITER{}, timeout_ms, reply);
    if (result != TPC_OK) {
        return result;
    }
    TPC_WIRE_READER reader(reply.data(), reply.size());
    status->unix_connections = reader.get_u32();
    status->tcp_connections = reader.get_u32();
    status->unix_slots = reader.get_u32();
    status->tcp_slots = reader.get_u32();
    for (uint64_t* value : {&status->buffered_bytes, &status->peak_buffered_bytes, &status->frame_budget}) {
        const uint64_t low = reader.get_u32();
        *value = low | static_cast<uint64_t>(reader.get_u32()) << 32;
    }
    status->waiting_for_budget = reader.get_u32();
    return reader.failed() ? fail(TPC_PROTOCOL_ERROR, "malformed server status") : TPC_OK;
}

const char* tpc_get_error_info() {
    return t_error_info.c_str();
}

const char* tpc_get_error_advice() {
    return t_error_advice.c_str();
}

TPC_ERROR tpc_get_last_error() {
    return t_error_code;
}

const char* tpc_get_error_text(TPC_ERROR code) {
    static const struct {
        TPC_ERROR code;   // error code
        const char* text; // its meaning
    } k_texts[] = {
        {TPC_OK, "success"},
        {TPC_MULTIPLE_HARDWARE, "more than one cable matches the name"},
        {TPC_NOT_RESPONDING, "the cable answered nothing usable"},
        {TPC_HARDWARE_NOT_FOUND, "no cable with that id or name"},
        {TPC_INVALID_ARGUMENT, "an argument the call cannot take"},
        {TPC_UNKNOWN_HARDWARE, "the cable's backend is of an unknown kind"},
        {TPC_INVALID_HANDLE, "a chain or device handle the server does not know"},
        {TPC_CHAIN_IN_USE, "another connection held the chain lock past the time-out"},
        {TPC_CHAIN_NOT_LOCKED, "the call needs this connection's chain lock"},
        {TPC_CHAIN_UNSCANNED, "the chain has not been scanned yet"},
        {TPC_DEVICE_IN_USE, "another application held the device lock past the time-out"},
        {TPC_BUFFER_TOO_SMALL, "the device array is too small"},
        {TPC_DEVICE_NOT_LOCKED, "scans need this connection's device lock"},
        {TPC_DEVICE_LOCKED_ELSEWHERE, "another application holds the device lock"},
        {TPC_ABORTED, "the call was abandoned by its caller"},
        {TPC_NET_DOWN, "no JTAG server at the configured address"},
        {TPC_SERVER_NOT_RUNNING, "the JTAG server went away or stopped answering"},
        {TPC_OUT_OF_MEMORY, "the JTAG server cannot hold the request"},
        {TPC_PROTOCOL_ERROR, "the JTAG server speaks another protocol version or sent garbage"},
        {TPC_PORT_IN_USE, "the cable's port is busy with another user"},
        {TPC_HARDWARE_UNAVAILABLE, "the JTAG server cannot reach the cable"},
        {TPC_BAD_JTAG_CHAIN, "the chain is broken or its length does not match"},
        {TPC_CHAIN_LOCKED_ELSEWHERE, "another connection holds the chain lock"},
        {TPC_RECORDING_FAILED, "the JTAG server cannot create or write the recording files"},
        {TPC_BENCH_LEASED, "another user holds the bench lease"},
        {TPC_CONNECTION_REFUSED, "the JTAG server refused the connection"},
    };
    for (const auto& entry : k_texts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "an error this client does not know";
}

TPC_ERROR tpc_get_server_version(uint32_t* protocol_version, char* version, uint32_t size) {
    if (!protocol_version || (!version && size > 0)) {
        return fail(TPC_INVALID_ARGUMENT, "no version buffer");
    }
    uint32_t protocol = 0;
    std::string text;
    const TPC_ERROR result = connection().server_version(protocol, text);
    *protocol_version = protocol;
    if (size > 0) {
        const size_t length = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(version, text.data(), length);
        version[length] = '\0';
    }
    return result;
}

void tpc_disconnect() {
    connection().disconnect();
}
