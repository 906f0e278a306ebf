// XVC 1.0 backend. On connect it sends "getinfo:" (answer "xvcServer_v1.0:<n>\n",
// n = largest vector in bytes) and, when a frequency is configured, "settck:". A
// stream is cut into as few "shift:" commands as the budget allows: by default each
// command carries at most n/2 bytes of TMS and n/2 of TDI, so it fits whether the
// cable server counts n per vector or for both vectors together; a cable known to
// count per vector (xvc_budget = per_vector) gets n bytes of each. Pieces are cut on byte
// boundaries so that vectors are never re-aligned; a command goes out with one
// sendmsg() straight from the caller's vectors. The answer is awaited with a short
// busy-wait before the blocking receive (a simulated or local cable answers within
// microseconds). Any I/O failure closes the connection; the next shift reconnects.
#include "xvc_backend.h"

#include "tpc/tpc_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace khjtag {

namespace {

constexpr int k_io_timeout_s = 10;
constexpr uint32_t k_max_vector_bytes = 16u << 20; // ignore larger claims

// A blocking socket connected to `entry`, or -1; never waits longer than the I/O time-out.
int connect_with_timeout(const addrinfo* entry) {
    const int fd =
        socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
    if (fd < 0) {
        return -1;
    }
    bool connected = connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        connected = poll(&wait, 1, k_io_timeout_s * 1000) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    if (!connected) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

XVC_BACKEND::XVC_BACKEND(std::string address, uint32_t tck_hz, bool budget_per_vector, uint32_t spin_us)
    : m_address(std::move(address)), m_tck_hz(tck_hz), m_budget_per_vector(budget_per_vector),
      m_spin_us(spin_us) {}

XVC_BACKEND::~XVC_BACKEND() {
    disconnect();
}

CABLE_CAPABILITIES XVC_BACKEND::capabilities() const {
    CABLE_CAPABILITIES caps;
    caps.max_shift_bits = static_cast<uint64_t>(m_vector_bytes) * 8;
    caps.tck_hz = m_actual_tck_hz;
    return caps;
}

TPC_ERROR XVC_BACKEND::fail(TPC_ERROR code, const std::string& reason) {
    m_error = "cable server " + m_address + ": " + reason;
    disconnect();
    return code;
}

void XVC_BACKEND::disconnect() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_vector_bytes = 0;
    m_io_timeout_s = 0;
}

bool XVC_BACKEND::send_all(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t done = send(m_fd, data, size, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

bool XVC_BACKEND::receive_all(uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t done = m_spin_us > 0 ? tpc_wire_receive_spin(m_fd, data, size, m_spin_us) : -1;
        if (done < 0 && (m_spin_us == 0 || errno == EAGAIN || errno == EWOULDBLOCK)) {
            done = recv(m_fd, data, size, 0); // blocks up to the socket's receive time-out
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// Sends all of `parts`, continuing after partial writes.
bool XVC_BACKEND::send_parts(iovec* parts, size_t count) {
    size_t first = 0;
    while (first < count) {
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = count - first;
        const ssize_t done = sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        first = tpc_wire_skip_sent(parts, count, first, static_cast<size_t>(done));
    }
    return true;
}

TPC_ERROR XVC_BACKEND::connect_cable() {
    const size_t colon = m_address.rfind(':');
    const std::string host = m_address.substr(0, colon);
    const std::string port = m_address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "address cannot be resolved");
    }
    for (addrinfo* entry = found; entry && m_fd < 0; entry = entry->ai_next) {
        m_fd = connect_with_timeout(entry);
    }
    freeaddrinfo(found);
    if (m_fd < 0) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "connection refused or timed out");
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_io_timeout(k_io_timeout_s);

    static const char k_getinfo[] = "getinfo:";
    if (!send_all(reinterpret_cast<const uint8_t*>(k_getinfo), sizeof k_getinfo - 1)) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "getinfo not accepted");
    }
    std::string info;
    for (char c = 0; info.size() < 64;) {
        if (!receive_all(reinterpret_cast<uint8_t*>(&c), 1)) {
            return fail(TPC_HARDWARE_UNAVAILABLE, "no answer to getinfo");
        }
        if (c == '\n') {
            break;
        }
        info += c;
    }
    static const std::string k_prefix = "xvcServer_v1.0:";
    const std::string size = info.rfind(k_prefix, 0) == 0 ? info.substr(k_prefix.size()) : "";
    if (size.empty() || size.size() > 10 || size.find_first_not_of("0123456789") != std::string::npos) {
        return fail(TPC_NOT_RESPONDING, "unexpected getinfo answer '" + info + "'");
    }
    const uint64_t bytes = std::stoull(size);
    if (bytes < 2) {
        return fail(TPC_NOT_RESPONDING, "vector budget too small");
    }
    const uint64_t usable = std::min<uint64_t>(bytes, k_max_vector_bytes);
    m_vector_bytes = static_cast<uint32_t>(m_budget_per_vector ? usable : usable / 2);

    if (m_tck_hz > 0) {
        uint8_t command[11] = {'s', 'e', 't', 't', 'c', 'k', ':'};
        tpc_wire_put_le32(command + 7, static_cast<uint32_t>(1000000000ull / m_tck_hz));
        uint8_t answer[4];
        if (!send_all(command, sizeof command) || !receive_all(answer, sizeof answer)) {
            return fail(TPC_HARDWARE_UNAVAILABLE, "settck failed");
        }
        const uint32_t period = static_cast<uint32_t>(answer[0] | answer[1] << 8 | answer[2] << 16) |
                                static_cast<uint32_t>(answer[3]) << 24;
        m_actual_tck_hz = period ? static_cast<uint32_t>(1000000000ull / period) : 0;
    }
    return TPC_OK;
}

TPC_ERROR XVC_BACKEND::shift_piece(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint32_t nbits) {
    const size_t bytes = (nbits + 7) / 8;
    uint8_t head[10] = {'s', 'h', 'i', 'f', 't', ':'};
    tpc_wire_put_le32(head + 6, nbits);
    if (!tdi && m_zeros.size() < bytes) {
        m_zeros.assign(bytes, 0);
    }
    iovec parts[3] = {{head, sizeof head},
                      {const_cast<uint8_t*>(tms), bytes},
                      {const_cast<uint8_t*>(tdi ? tdi : m_zeros.data()), bytes}};
    ++m_shift_commands;
    // Slow cables need time for long pieces: allow at least 100 kHz.
    set_io_timeout(k_io_timeout_s + static_cast<int>(nbits / 100000));
    if (!send_parts(parts, 3)) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "shift not accepted");
    }
    // Without a tdo buffer the answer still has to be read.
    if (!tdo && m_discard.size() < bytes) {
        m_discard.resize(bytes);
    }
    if (!receive_all(tdo ? tdo : m_discard.data(), bytes)) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "no answer to shift");
    }
    return TPC_OK;
}

void XVC_BACKEND::set_io_timeout(int seconds) {
    if (seconds == m_io_timeout_s) {
        return;
    }
    const timeval timeout{seconds, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    m_io_timeout_s = seconds;
}

TPC_ERROR XVC_BACKEND::prepare(bool& fresh) {
    fresh = m_fd < 0;
    return fresh ? connect_cable() : TPC_OK;
}

TPC_ERROR XVC_BACKEND::shift(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, uint64_t nbits) {
    if (m_fd < 0) {
        return fail(TPC_HARDWARE_UNAVAILABLE, "not connected");
    }
    const uint64_t piece_bits = static_cast<uint64_t>(m_vector_bytes) * 8;
    for (uint64_t done = 0; done < nbits;) {
        const uint32_t bits = static_cast<uint32_t>(std::min(piece_bits, nbits - done));
        const size_t at = done / 8;
        const TPC_ERROR result =
            shift_piece(tms + at, tdi ? tdi + at : nullptr, tdo ? tdo + at : nullptr, bits);
        if (result != TPC_OK) {
            return result;
        }
        done += bits;
    }
    return TPC_OK;
}

} // namespace khjtag
