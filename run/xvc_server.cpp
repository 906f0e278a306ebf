// The XVC server of 'khbench xvc' (see header): one thread, one poll() over the listening
// socket and the client being served.
//
// A client's life: accepted (refused at once while another is served), the bench lease
// taken for it (waited for in short slices, so that a client that gives up while it waits
// is noticed), its cable opened and locked as every bench flow does, its recording started
// when asked, then its commands read as they arrive (xvc_protocol.h) and answered in order:
// each shift goes to the cable as one raw stream (tpc_any_sequence), the server following
// the TAP wherever the client's TMS takes it. It ends when the client closes, sends what is
// no command, stays silent past xvc_idle_timeout_s, or the JTAG server fails; everything
// taken for it is then given back in the reverse order, and a line on standard output says
// what happened. Lines about clients start with the local time and the client's address.
#include "xvc_server.h"

#include "xvc_protocol.h"

#include "cfg/site_settings.h"
#include "gen/gen.h"
#include "tpc/tpc.h"
#include "tpc/tpc_wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr uint32_t k_chain_lock_ms = 10000;
constexpr uint32_t k_device_lock_ms = 1000;
constexpr uint32_t k_lease_slice_ms = 250;   // one wait for the lease between two looks at the client
constexpr size_t k_receive_bytes = 1u << 18; // one receive from the client at most
constexpr int k_send_timeout_s = 10;         // a client that reads nothing for so long is closed
constexpr unsigned k_default_idle_s = 300;   // xvc_idle_timeout_s when it is not a number

// A socket closed with its owner.
class SOCKET {
public:
    explicit SOCKET(int fd = -1) : m_fd(fd) {}
    ~SOCKET() { reset(); }
    SOCKET(const SOCKET&) = delete;
    SOCKET& operator=(const SOCKET&) = delete;
    int fd() const { return m_fd; }
    // Hands the descriptor over to the caller.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd; // the descriptor (-1: none)
};

// "127.0.0.1:40312" or "[::1]:40312".
std::string address_text(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (host >> 24) == 127;
    }
    return address->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

// The setting xvc_idle_timeout_s (its range is checked with every setting before a command runs).
unsigned idle_timeout_s() {
    const std::string text = site_setting("xvc_idle_timeout_s");
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return k_default_idle_s;
    }
    return static_cast<unsigned>(std::stoul(text));
}

std::string jtag_failure(TPC_ERROR code) {
    return "the JTAG server failed: " + jtag_error_text(code);
}

// Opens the listening socket. RUN_OK, or the status after printing why not.
RUN_STATUS listen_on(const XVC_SERVER_SETTINGS& settings, SOCKET& listener, std::string& where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(settings.listen.c_str(), std::to_string(settings.port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        print_error("--listen " + settings.listen + ": not an IPv4 or IPv6 address (e.g. 127.0.0.1, ::1)");
        return RUN_USAGE;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, freeaddrinfo);
    if (!is_loopback(found->ai_addr) && !settings.allow_remote) {
        print_error("--listen " + settings.listen +
                    " is not a loopback address: XVC has no authentication, so anyone who reaches the "
                    "port drives the cable while the bench is leased; add --allow-remote to serve it there");
        return RUN_USAGE;
    }
    listener.reset(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (listener.fd() < 0 || setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.fd(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener.fd(), 8) != 0) {
        print_error("cannot listen on " + settings.listen + " port " + std::to_string(settings.port) + ": " +
                    std::strerror(errno));
        return RUN_FAILED;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &size);
    where = address_text(bound);
    return RUN_OK;
}

// Writes all of `data` to the client; false when it went away or read nothing for too long.
bool send_all(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Whether the peer of `fd` has closed its side (what it sent before stays readable).
bool peer_closed(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

class XVC_SERVER {
public:
    XVC_SERVER(BENCH_OPTIONS& options, const XVC_SERVER_SETTINGS& settings, const TPC_HARDWARE& cable,
               std::string record_dir)
        : m_options(options), m_settings(settings), m_cable(cable), m_record_dir(std::move(record_dir)),
          m_idle_s(idle_timeout_s()) {}
    ~XVC_SERVER() { end_client(""); }

    // Accepts and serves clients until the program is ended.
    void run(int listener);

private:
    // One line about the client at `who`, with the time.
    void say(const std::string& who, const std::string& what) const;
    // Accepts a connection; serves it when no client is being served, else refuses it.
    void accept_client(int listener);
    // Takes the lease for the new client (unless held), opens the cable and starts the
    // recording; false after closing the client with a line saying why.
    bool start_client();
    // Takes in what the client sent and answers every complete command; false when the
    // client is to be closed (m_end_reason says why, "" when it left).
    bool serve_input();
    bool answer(const XVC_COMMAND& command, std::string& reply);
    // Gives back the cable, the recording and the lease of the client and closes it;
    // `reason` ("" = it left) goes on the line that says so. Before the client got the
    // cable, `reason` is the whole line ("refused: ...").
    void end_client(const std::string& reason);
    std::string cable_text() const {
        return std::string(m_settings.dut ? "the DUT cable '" : "the hub cable '") + m_cable.hardware_name +
               "'";
    }

    BENCH_OPTIONS& m_options;              // the bench options (--wait)
    const XVC_SERVER_SETTINGS& m_settings; // what to serve
    TPC_HARDWARE m_cable;                  // the cable served
    std::string m_record_dir;              // absolute --record-jtag folder ("" = none)
    unsigned m_idle_s;                     // xvc_idle_timeout_s

    // The client being served.
    SOCKET m_client;                              // its connection (-1: none)
    std::string m_who;                            // its address
    std::unique_ptr<XVC_COMMAND_READER> m_reader; // its commands
    TPC_LEASE* m_lease = nullptr;                 // the lease taken for it (null with --hold)
    TPC_OPEN* m_device = nullptr;                 // the cable's chain, opened and locked for it
    std::string m_recording;                      // its recording's name ("hub-1"; "" = none)
    std::string m_start_state;                    // TAP state its recording starts in
    uint64_t m_shifts = 0;                        // shifts answered
    uint64_t m_cycles = 0;                        // TCK cycles clocked for it
    CLOCK::time_point m_last_input;               // when it last sent anything
    std::string m_end_reason;                     // why serve_input() ended it
    std::vector<uint8_t> m_tdo;                   // TDO of the last shift
    unsigned m_recordings = 0;                    // clients recorded so far
};

void XVC_SERVER::say(const std::string& who, const std::string& what) const {
    std::printf("%s %s %s\n", gen_time_text(std::time(nullptr), "%H:%M:%S").c_str(), who.c_str(),
                gen_escape_control_characters(what).c_str());
    std::fflush(stdout);
}

void XVC_SERVER::run(int listener) {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {m_client.fd(), POLLIN, 0}};
        int timeout_ms = -1;
        if (m_client.fd() >= 0) {
            const auto idle_end = m_last_input + std::chrono::seconds(m_idle_s);
            timeout_ms = static_cast<int>(std::max<int64_t>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - CLOCK::now()).count() + 1));
        }
        const int ready = ::poll(fds, m_client.fd() >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (m_client.fd() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!serve_input()) {
                end_client(m_end_reason);
            }
        } else if (m_client.fd() >= 0 && CLOCK::now() >= m_last_input + std::chrono::seconds(m_idle_s)) {
            end_client("silent for " + std::to_string(m_idle_s) + " s (xvc_idle_timeout_s)");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            accept_client(listener);
        }
    }
}

void XVC_SERVER::accept_client(int listener) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    SOCKET accepted(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    if (accepted.fd() < 0) {
        return; // gone before it was accepted
    }
    const std::string who = address_text(peer);
    if (m_client.fd() >= 0) {
        // Closed before any answer. What it sent already is read first, so that the close is
        // an orderly end of the connection rather than a reset.
        char ignored[4096];
        for (int i = 0; i < 16 && ::recv(accepted.fd(), ignored, sizeof ignored, MSG_DONTWAIT) > 0; ++i) {
        }
        ::shutdown(accepted.fd(), SHUT_RDWR);
        say(who, "refused: " + m_who + " is being served (one client at a time)");
        return;
    }
    const int on = 1;
    setsockopt(accepted.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval send_timeout{k_send_timeout_s, 0};
    setsockopt(accepted.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    m_client.reset(accepted.release());
    m_who = who;
    m_reader = std::make_unique<XVC_COMMAND_READER>(k_xvc_max_vector_bytes);
    m_shifts = 0;
    m_cycles = 0;
    m_end_reason.clear();
    if (start_client()) {
        m_last_input = CLOCK::now();
    }
}

bool XVC_SERVER::start_client() {
    if (!m_settings.hold) {
        const std::string command = m_options.command;
        TPC_ERROR result = tpc_acquire_lease_with_label(command.c_str(), m_who.c_str(), 0, &m_lease);
        if (result == TPC_BENCH_LEASED && m_options.wait_s != 0) {
            say(m_who, std::string("waits for the bench, held by ") + tpc_get_error_info());
            const bool forever = m_options.wait_s < 0;
            const auto deadline = CLOCK::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(
                                                     std::max(m_options.wait_s, 0.0) * 1000.0, 4.0e9)));
            while (result == TPC_BENCH_LEASED && (forever || CLOCK::now() < deadline)) {
                if (peer_closed(m_client.fd())) {
                    end_client("left while it waited for the bench");
                    return false;
                }
                const int64_t left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CLOCK::now()).count();
                const uint32_t slice =
                    forever ? k_lease_slice_ms
                            : static_cast<uint32_t>(std::clamp<int64_t>(left, 0, k_lease_slice_ms));
                result = tpc_acquire_lease_with_label(command.c_str(), m_who.c_str(), slice, &m_lease);
            }
        }
        if (result == TPC_BENCH_LEASED) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", m_options.wait_s);
            end_client((m_options.wait_s == 0 ? std::string("refused: the bench is busy, held by ")
                                              : "refused: the bench is still busy after " +
                                                    std::string(seconds) + " s, held by ") +
                       tpc_get_error_info());
            return false;
        }
        if (result != TPC_OK) {
            m_lease = nullptr;
            end_client("refused: the bench cannot be reached: " + jtag_error_text(result));
            return false;
        }
    }
    if (!m_record_dir.empty()) {
        const std::string name =
            std::string(m_settings.dut ? "dut-" : "hub-") + std::to_string(m_recordings + 1);
        char state[8] = {};
        const TPC_ERROR result =
            tpc_start_jtag_recording(m_cable.chain, m_record_dir.c_str(), name.c_str(), state);
        if (result != TPC_OK) {
            end_client("refused: its recording cannot start: " + jtag_error_text(result));
            return false;
        }
        ++m_recordings;
        m_recording = name;
        m_start_state = state;
    }
    TPC_ERROR result = tpc_lock_chain(m_cable.chain, k_chain_lock_ms);
    if (result == TPC_OK) {
        result = tpc_open_entire_device_chain(m_cable.chain, &m_device, TPC_CHAIN_TYPE_JTAG, "khbench xvc");
        tpc_unlock_chain(m_cable.chain);
        if (result != TPC_OK) {
            m_device = nullptr;
        }
    }
    if (result == TPC_OK) {
        result = tpc_lock(m_device, k_device_lock_ms, TPC_PACK_LSB_FIRST);
    }
    if (result != TPC_OK) {
        end_client("refused: " + cable_text() + " cannot be opened: " + jtag_error_text(result));
        return false;
    }
    say(m_who,
        "connected: it drives " + cable_text() + (m_settings.hold ? "" : "; the bench is leased to it"));
    return true;
}

bool XVC_SERVER::serve_input() {
    uint8_t* space = m_reader->space(k_receive_bytes);
    const ssize_t received = ::recv(m_client.fd(), space, k_receive_bytes, MSG_DONTWAIT);
    m_reader->commit(received > 0 ? static_cast<size_t>(received) : 0);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return true;
        }
        m_end_reason = std::string("its connection failed: ") + std::strerror(errno);
        return false;
    }
    if (received == 0) {
        m_end_reason.clear();
        if (m_reader->pending() > 0) {
            m_end_reason = "left in the middle of a command (" + std::to_string(m_reader->pending()) +
                           " bytes of it came)";
        }
        return false;
    }
    m_last_input = CLOCK::now();
    std::string reply;
    XVC_COMMAND command;
    for (;;) {
        const XVC_READ read = m_reader->next(command);
        if (read == XVC_READ::MORE) {
            break;
        }
        if (read != XVC_READ::COMMAND) {
            send_all(m_client.fd(), reply); // the answers to the commands before it
            m_end_reason = m_reader->problem();
            return false;
        }
        if (!answer(command, reply)) {
            send_all(m_client.fd(), reply);
            return false;
        }
    }
    if (!send_all(m_client.fd(), reply)) {
        m_end_reason = "it does not read its answers";
        return false;
    }
    return true;
}

bool XVC_SERVER::answer(const XVC_COMMAND& command, std::string& reply) {
    switch (command.kind) {
    case XVC_COMMAND_KIND::GETINFO:
        reply += xvc_getinfo_answer(m_reader->max_vector_bytes());
        return true;
    case XVC_COMMAND_KIND::SETTCK: {
        // khjtagserver sets a cable's TCK from its configuration; the answer is the period in
        // force, or the one asked for when the cable runs at any period it is given.
        uint32_t period = command.period_ns;
        if (m_cable.max_tck_hz > 0) {
            period = static_cast<uint32_t>(std::lround(1e9 / m_cable.max_tck_hz));
        }
        uint8_t word[4];
        tpc_wire_put_le32(word, period);
        reply.append(reinterpret_cast<const char*>(word), 4);
        return true;
    }
    case XVC_COMMAND_KIND::SHIFT:
        break;
    }
    const size_t bytes = tpc_wire_bytes(command.bits);
    m_tdo.assign(bytes, 0);
    if (command.bits > 0) {
        const TPC_ERROR result =
            tpc_any_sequence(m_device, command.bits, command.tdi, command.tms, m_tdo.data());
        if (result != TPC_OK) {
            m_end_reason = jtag_failure(result);
            return false;
        }
    }
    reply.append(reinterpret_cast<const char*>(m_tdo.data()), bytes);
    ++m_shifts;
    m_cycles += command.bits;
    return true;
}

void XVC_SERVER::end_client(const std::string& reason) {
    if (m_client.fd() < 0) {
        return;
    }
    const bool served = m_device != nullptr;
    if (m_device) {
        tpc_unlock(m_device);
        tpc_close_device(m_device);
        m_device = nullptr;
    }
    std::string recorded;
    if (!m_recording.empty()) {
        const std::string files = m_record_dir + "/" + m_recording;
        const std::string start =
            m_start_state == "RST" || m_start_state.empty() ? "" : " --start " + m_start_state;
        recorded = tpc_stop_jtag_recording(m_cable.chain) == TPC_OK
                       ? "; recorded into " + files + ".csv and " + files + ".vcd (decode: khbench trace " +
                             files + ".csv" + start + ")"
                       : "; its recording is incomplete: " + std::string(tpc_get_error_info());
        m_recording.clear();
    }
    if (m_lease) {
        tpc_release_lease(m_lease);
        m_lease = nullptr;
    }
    m_client.reset();
    m_reader.reset();
    const std::string counts = std::to_string(m_shifts) + (m_shifts == 1 ? " shift" : " shifts") + " (" +
                               std::to_string(m_cycles) + " TCK cycles)";
    const std::string released = m_settings.hold ? "" : ", the bench released";
    if (!served) {
        say(m_who, reason + recorded); // it never got the cable: the reason says what happened
    } else if (reason.empty()) {
        say(m_who, "left after " + counts + released + recorded);
    } else {
        say(m_who, "closed: " + reason + "; after " + counts + released + recorded);
    }
}

} // namespace

RUN_STATUS serve_xvc(BENCH_OPTIONS& options, const XVC_SERVER_SETTINGS& settings) {
    std::string record_dir;
    if (!settings.record_dir.empty()) {
        std::error_code failed;
        record_dir = std::filesystem::absolute(settings.record_dir, failed).lexically_normal().string();
        if (record_dir.size() > 1 && record_dir.back() == '/') {
            record_dir.pop_back();
        }
        std::filesystem::create_directories(record_dir, failed);
        if (failed || !std::filesystem::is_directory(record_dir)) {
            print_error(settings.record_dir + ": cannot be used as the recording folder");
            return RUN_USAGE;
        }
    }
    SOCKET listener;
    std::string where;
    if (const RUN_STATUS listening = listen_on(settings, listener, where); listening != RUN_OK) {
        return listening;
    }
    BENCH_SESSION session;
    if (const RUN_STATUS opened = open_lab(options, session); opened != RUN_OK) {
        return opened;
    }
    std::vector<TPC_HARDWARE> cables;
    if (!reach_server(cables)) {
        return RUN_BENCH;
    }
    const std::string name = chosen_cable(options, settings.dut);
    const bool is_id =
        !name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos;
    TPC_HARDWARE cable{};
    const TPC_ERROR found = is_id ? tpc_find_hardware(static_cast<uint32_t>(std::stoul(name)), &cable, 5000)
                                  : tpc_find_hardware(name.c_str(), &cable, 5000);
    if (found != TPC_OK) {
        print_error(found == TPC_MULTIPLE_HARDWARE ? "more than one cable matches '" + name + "' (" +
                                                         cable_origin(options, settings.dut) + ")"
                                                   : cable_not_found_text(options, settings.dut));
        return RUN_FAILED;
    }
    if (settings.hold) {
        options.lease_label = "serving " + where;
        if (const RUN_STATUS taken = take_lease(options, session); taken != RUN_OK) {
            return taken;
        }
    }
    const size_t colon = where.rfind(':');
    std::string host = where.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    std::printf(
        "khbench xvc: serving %s over XVC 1.0 at %s: give the XVC client host %s, port %s\n",
        (std::string(settings.dut ? "the DUT cable '" : "the hub cable '") + cable.hardware_name + "'")
            .c_str(),
        where.c_str(), host.c_str(), where.substr(colon + 1).c_str());
    std::printf(settings.hold
                    ? "khbench xvc: the bench is held from now on (--hold); Ctrl-C ends\n"
                    : "khbench xvc: the bench is leased to each client while it is connected; Ctrl-C "
                      "ends\n");
    std::fflush(stdout);
    XVC_SERVER server(options, settings, cable, record_dir);
    server.run(listener.fd());
    return RUN_OK;
}
