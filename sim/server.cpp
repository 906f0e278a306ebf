// Poll loop over the listeners and their connections, busy-polling briefly after each request.
// A cable server's answers may be held back by the configured latency: they wait in their
// connection's queue, stamped with the time they are due, and the loop sleeps no longer than
// until the first is due.
#include "server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace khsim {

namespace {

constexpr std::size_t k_read_chunk = 256 * 1024;
constexpr std::size_t k_max_pending_reply = 8 * 1024 * 1024; // stop reading a peer that does not read
constexpr std::size_t k_max_connections = 512; // more are closed at once: file descriptors stay bounded
constexpr int k_listen_backlog = 128;          // connections the kernel holds until they are taken

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One pause of the busy-poll: yields the processor; false once `end` has passed or when
// the yield took long (1 ms or more). Our own peers run for microseconds at a time and
// a quiet virtual machine loses its processor for a few hundred microseconds at most;
// a long yield means other programs keep the processors busy, so sleeping is better
// than taking turns with them and the busy-poll stays off for a while: 20 ms, twice as
// long after each further long yield within 2 s (up to 1.28 s), 20 ms again after a
// quiet spell.
bool spin_pause(std::chrono::steady_clock::time_point end) {
    using clock = std::chrono::steady_clock;
    constexpr clock::duration k_long_yield = std::chrono::microseconds(1000);
    constexpr clock::duration k_first_backoff = std::chrono::milliseconds(20);
    constexpr clock::duration k_last_backoff = std::chrono::milliseconds(1280);
    constexpr clock::duration k_backoff_memory = std::chrono::seconds(2);
    static clock::time_point no_spin_until{};
    static clock::time_point last_long_yield{};
    static clock::duration backoff = k_first_backoff;
    const clock::time_point before = clock::now();
    if (before >= end || before < no_spin_until) {
        return false;
    }
    sched_yield();
    const clock::time_point after = clock::now();
    if (after - before < k_long_yield) {
        return true;
    }
    backoff =
        after - last_long_yield > k_backoff_memory ? k_first_backoff : std::min(2 * backoff, k_last_backoff);
    last_long_yield = after;
    no_spin_until = after + backoff;
    return false;
}

} // namespace

const char* listener_name(listener_kind kind) {
    switch (kind) {
    case listener_kind::xvc_hub:
        return "xvc_hub";
    case listener_kind::xvc_dut:
        return "xvc_dut";
    case listener_kind::rbb_hub:
        return "rbb_hub";
    case listener_kind::rbb_dut:
        return "rbb_dut";
    default:
        return "control";
    }
}

struct server::connection {
    connection() = default;
    ~connection() {
        if (cable != nullptr) {
            cable->detach_client();
        }
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    void serve_cable(jtag_chain& chain) {
        cable = &chain;
        chain.attach_client();
    }

    struct delayed_answer {
        std::chrono::steady_clock::time_point due; // when it may be written
        std::string bytes;                         // the answer
    };

    int fd = -1;
    std::unique_ptr<session> s;         // protocol state
    std::string out;                    // reply bytes not yet written
    std::size_t out_pos = 0;            // written part of `out`
    std::deque<delayed_answer> delayed; // answers held back by the latency, oldest first
    bool closing = false;               // close once `delayed` and `out` are written
    jtag_chain* cable = nullptr;        // cable this connection drives (counted as its client)
};

server::server(bench& b, server_options options) : m_bench(b), m_options(options) {}

server::~server() {
    for (int fd : m_listen) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (auto& c : m_connections) {
        close(c->fd);
    }
}

bool server::open(std::string& error) {
    for (int i = 0; i < k_listener_count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        m_listen[i] = fd;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_options.ports[i]);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = std::string("cannot bind ") + listener_name(static_cast<listener_kind>(i)) +
                    " to 127.0.0.1:" + std::to_string(m_options.ports[i]) + ": " + std::strerror(errno);
            return false;
        }
        socklen_t len = sizeof addr;
        if (listen(fd, k_listen_backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || !set_nonblocking(fd)) {
            error = std::string("listen: ") + std::strerror(errno);
            return false;
        }
        m_bound[i] = ntohs(addr.sin_port);
    }
    return true;
}

bool server::write_ports_file(const std::string& path, std::string& error) const {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    for (int i = 0; i < k_listener_count; ++i) {
        std::fprintf(f, "%s=%u\n", listener_name(static_cast<listener_kind>(i)), m_bound[i]);
    }
    const bool written = std::fclose(f) == 0;
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool server::accept_on(int index) {
    const int fd = accept4(m_listen[index], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    if (m_connections.size() >= k_max_connections) {
        close(fd);
        return true;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<connection>();
    c->fd = fd;
    switch (static_cast<listener_kind>(index)) {
    case listener_kind::xvc_hub:
        c->s = std::make_unique<xvc_session>(m_bench.hub_cable(), m_options.xvc_vector_bytes);
        c->serve_cable(m_bench.hub_cable());
        break;
    case listener_kind::xvc_dut:
        c->s = std::make_unique<xvc_session>(m_bench.dut_cable(), m_options.xvc_vector_bytes);
        c->serve_cable(m_bench.dut_cable());
        break;
    case listener_kind::rbb_hub:
        c->s = std::make_unique<bitbang_session>(m_bench.hub_cable());
        c->serve_cable(m_bench.hub_cable());
        break;
    case listener_kind::rbb_dut:
        c->s = std::make_unique<bitbang_session>(m_bench.dut_cable());
        c->serve_cable(m_bench.dut_cable());
        break;
    default:
        c->s = std::make_unique<control_session>(m_bench);
        break;
    }
    m_connections.push_back(std::move(c));
    return true;
}

// Reads and answers what a connection has sent; false when it is finished.
bool server::service(connection& c, short revents) {
    if ((revents & POLLIN) != 0 && !c.closing) {
        m_read_buffer.resize(k_read_chunk);
        const ssize_t n = read(c.fd, m_read_buffer.data(), m_read_buffer.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n > 0) {
            const std::size_t before = c.out.size();
            if (!c.s->feed(m_read_buffer.data(), static_cast<std::size_t>(n), c.out)) {
                c.closing = true;
            }
            if (m_options.latency_us > 0 && c.cable != nullptr && c.out.size() > before) {
                // The answers to what came in now leave one latency later, behind those before.
                c.delayed.push_back(
                    {std::chrono::steady_clock::now() + std::chrono::microseconds(m_options.latency_us),
                     c.out.substr(before)});
                c.out.resize(before);
            }
            if (c.s->shutdown_requested()) {
                m_shutdown = true;
            }
        }
    } else if ((revents & (POLLHUP | POLLERR)) != 0 && c.out_pos == c.out.size() && c.delayed.empty()) {
        return false;
    }
    while (c.out_pos < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                break;
            }
            return false;
        }
        c.out_pos += static_cast<std::size_t>(n);
    }
    if (c.out_pos == c.out.size()) {
        c.out.clear();
        c.out_pos = 0;
        return !c.closing || !c.delayed.empty();
    }
    return true;
}

std::chrono::steady_clock::time_point server::release_due_answers() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& c : m_connections) {
        while (!c->delayed.empty() && c->delayed.front().due <= now) {
            c->out += c->delayed.front().bytes;
            c->delayed.pop_front();
        }
        if (!c->delayed.empty()) {
            next = std::min(next, c->delayed.front().due);
        }
    }
    return next;
}

int server::wait_for_events(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point until) const {
    const auto spin_end = std::min(m_spin_until, until);
    if (std::chrono::steady_clock::now() < spin_end) {
        do {
            const int ready = poll(fds.data(), fds.size(), 0);
            if (ready != 0) {
                return ready;
            }
        } while (spin_pause(spin_end));
    }
    const auto left = until - std::chrono::steady_clock::now();
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return ppoll(fds.data(), fds.size(), &timeout, nullptr);
}

void server::run(volatile const int* stop_flag) {
    std::vector<pollfd> fds;
    while (!m_shutdown && (stop_flag == nullptr || *stop_flag == 0)) {
        const auto next_answer = release_due_answers();
        fds.clear();
        for (int fd : m_listen) {
            fds.push_back({fd, POLLIN, 0});
        }
        for (const auto& c : m_connections) {
            short events = 0;
            if (!c->closing && c->out.size() - c->out_pos < k_max_pending_reply) {
                events |= POLLIN;
            }
            if (c->out_pos < c->out.size()) {
                events |= POLLOUT;
            }
            fds.push_back({c->fd, events, 0});
        }
        const auto until =
            std::min(next_answer, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        const int ready = wait_for_events(fds, until);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("khsim: poll");
            return;
        }
        if (ready > 0) {
            m_spin_until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(m_options.busy_poll_us);
        }
        for (int i = 0; i < k_listener_count; ++i) {
            // Every connection waiting is taken at once, so that a crowd of them never
            // keeps a later client in the kernel's queue.
            while ((fds[i].revents & POLLIN) != 0 && accept_on(i)) {
            }
        }
        // Connections accepted just now are not in `fds` yet; they are served on the next round.
        const std::size_t served = fds.size() - k_listener_count;
        std::vector<bool> keep(m_connections.size(), true);
        for (std::size_t k = 0; k < served; ++k) {
            const short revents = fds[k + k_listener_count].revents;
            if (revents != 0) {
                keep[k] = service(*m_connections[k], revents);
            }
        }
        for (std::size_t k = m_connections.size(); k-- > 0;) {
            if (!keep[k]) {
                close(m_connections[k]->fd);
                m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
    }
}

} // namespace khsim
