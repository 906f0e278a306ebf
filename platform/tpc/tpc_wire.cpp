// Wire protocol helpers shared by the JTAG client library and khjtagserver:
// little-endian header coding, payload writer and reader, sending scattered
// parts, Unix socket addresses, server addresses.
#include "tpc/tpc_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

// Byte i takes bits 8i to 8i+7 of the value, so 0x11223344 is written as 44 33 22 11.
void tpc_wire_put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t tpc_wire_get_le32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Layout of the 16 bytes: magic at 0, payload length at 4, type at 8, reserved at 10 and request
// id at 12, each little-endian; `out` must hold k_tpc_wire_header_size bytes.
void tpc_wire_encode_header(const TPC_WIRE_HEADER& header, uint8_t* out) {
    tpc_wire_put_le32(out, header.magic);
    tpc_wire_put_le32(out + 4, header.length);
    out[8] = static_cast<uint8_t>(header.type);
    out[9] = static_cast<uint8_t>(header.type >> 8);
    out[10] = static_cast<uint8_t>(header.reserved);
    out[11] = static_cast<uint8_t>(header.reserved >> 8);
    tpc_wire_put_le32(out + 12, header.request_id);
}

// Only unpacks the fields: the magic and the length are not checked here, so the caller must
// compare them with k_tpc_wire_magic and k_tpc_wire_max_payload before trusting the frame.
TPC_WIRE_HEADER tpc_wire_decode_header(const uint8_t* in) {
    TPC_WIRE_HEADER header{};
    header.magic = tpc_wire_get_le32(in);
    header.length = tpc_wire_get_le32(in + 4);
    header.type = static_cast<uint16_t>(in[8] | in[9] << 8);
    header.reserved = static_cast<uint16_t>(in[10] | in[11] << 8);
    header.request_id = tpc_wire_get_le32(in + 12);
    return header;
}

void TPC_WIRE_WRITER::put_u32(uint32_t value) {
    uint8_t bytes[4];
    tpc_wire_put_le32(bytes, value);
    m_data.insert(m_data.end(), bytes, bytes + 4);
}

// The length word states the cut size, so the reader stays in step with the bytes: a 200-byte text
// goes out as length 127 followed by its first 127 bytes.
void TPC_WIRE_WRITER::put_text(const std::string& text) {
    const size_t size = text.size() < k_tpc_wire_max_text ? text.size() : k_tpc_wire_max_text;
    put_u32(static_cast<uint32_t>(size));
    put_bytes(reinterpret_cast<const uint8_t*>(text.data()), size);
}

void TPC_WIRE_WRITER::put_bytes(const uint8_t* data, size_t size) {
    if (size > 0) {
        m_data.insert(m_data.end(), data, data + size);
    }
}

// Builds the header and payload in one buffer so that it can be sent in one piece; reserved is
// always 0 and the length is the payload alone, without the 16 header bytes.
std::vector<uint8_t> TPC_WIRE_WRITER::frame(uint16_t type, uint32_t request_id) const {
    std::vector<uint8_t> out(k_tpc_wire_header_size + m_data.size());
    const TPC_WIRE_HEADER header{k_tpc_wire_magic, static_cast<uint32_t>(m_data.size()), type, 0, request_id};
    tpc_wire_encode_header(header, out.data());
    if (!m_data.empty()) {
        std::memcpy(out.data() + k_tpc_wire_header_size, m_data.data(), m_data.size());
    }
    return out;
}

uint32_t TPC_WIRE_READER::get_u32() {
    const uint8_t* bytes = get_bytes(4);
    // A short payload gives 0 here, and the failed flag set by get_bytes stays set for every later
    // read.
    return bytes ? tpc_wire_get_le32(bytes) : 0;
}

std::string TPC_WIRE_READER::get_text() {
    const uint32_t size = get_u32();
    // A length above the cap fails the reader without consuming the text's bytes; the flag is
    // sticky, so the rest of the payload is not parsed out of step.
    if (size > k_tpc_wire_max_text) {
        m_failed = true;
        return "";
    }
    const uint8_t* bytes = get_bytes(size);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), size) : std::string();
}

const uint8_t* TPC_WIRE_READER::get_bytes(size_t size) {
    // Comparing against m_size - m_pos rather than m_pos + size cannot overflow, because m_pos
    // never passes m_size; once m_failed is set, every later read returns null.
    if (m_failed || size > m_size - m_pos) {
        m_failed = true;
        return nullptr;
    }
    const uint8_t* bytes = m_data + m_pos;
    m_pos += size;
    return bytes;
}

namespace {

using CLOCK = std::chrono::steady_clock;

// Our own peers run for microseconds at a time, and a quiet virtual machine loses its
// processor now and then for up to a few hundred microseconds; a busy program that
// gets the processor keeps it for a scheduler slice or tick, a millisecond or more.
constexpr auto k_long_yield = std::chrono::microseconds(1000);
// After a long yield busy-waits stay off for a while: 20 ms, twice as long after each
// further long yield within k_backoff_memory (up to 1.28 s), 20 ms again after a quiet
// spell. On a busy machine they stay off nearly all the time; on a quiet one a rare
// long yield costs little.
constexpr CLOCK::duration k_first_backoff = std::chrono::milliseconds(20);
// 20 ms doubled six times: 40, 80, 160, 320, 640, 1280.
constexpr CLOCK::duration k_last_backoff = std::chrono::milliseconds(1280);
constexpr CLOCK::duration k_backoff_memory = std::chrono::seconds(2);

// Thread-local, so each thread that waits on its own socket keeps its own backoff.
thread_local CLOCK::time_point t_no_spin_until{};         // busy-waits off until then
thread_local CLOCK::time_point t_last_long_yield{};       // when the last long yield ended
thread_local CLOCK::duration t_backoff = k_first_backoff; // time off after the last long yield

} // namespace

bool tpc_wire_spin_pause(CLOCK::time_point end) {
    const CLOCK::time_point before = CLOCK::now();
    if (before >= end || before < t_no_spin_until) {
        return false;
    }
    sched_yield();
    const CLOCK::time_point after = CLOCK::now();
    if (after - before < k_long_yield) {
        return true;
    }
    // Worked case: long yields at 0 s, 0.5 s and 1 s give 20, 40 and 80 ms off; a long yield 3 s
    // after the previous one goes back to 20 ms.
    t_backoff = after - t_last_long_yield > k_backoff_memory ? k_first_backoff
                                                             : std::min(2 * t_backoff, k_last_backoff);
    t_last_long_yield = after;
    t_no_spin_until = after + t_backoff;
    return false;
}

long tpc_wire_receive_spin(int fd, void* data, size_t size, uint32_t spin_us) {
    // The deadline is fixed once, so EINTR retries and pauses all count against the same spin_us
    // budget.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
    for (;;) {
        const ssize_t done = recv(fd, data, size, MSG_DONTWAIT);
        // A return of 0 passes through as well: it means the peer closed, not that nothing was
        // ready.
        if (done >= 0) {
            return static_cast<long>(done);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (!tpc_wire_spin_pause(end)) {
            errno = EAGAIN; // nothing came in time
            return -1;
        }
    }
}

// Example: parts of 10, 20 and 5 bytes with sent = 25 from first = 0 skips part 0 (15 bytes left),
// trims part 1 to its last 5 bytes and returns 1; if every byte was sent it returns count.
size_t tpc_wire_skip_sent(iovec* parts, size_t count, size_t first, size_t sent) {
    while (first < count && sent >= parts[first].iov_len) {
        sent -= parts[first].iov_len;
        ++first;
    }
    if (first < count) {
        parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + sent;
        parts[first].iov_len -= sent;
    }
    return first;
}

bool tpc_wire_unix_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating NUL; the address was zeroed first, so the
    // bytes after it stay zero.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool tpc_wire_unix_answers(const std::string& path) {
    sockaddr_un address{};
    if (!tpc_wire_unix_address(path, address)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A successful connect means something is listening; the connection is closed straight away
    // without sending a frame.
    const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

std::string tpc_wire_default_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder is used only if it is absolute and this user can write and search it; the
    // /tmp fallback folder is only named here, not created.
    if (runtime && runtime[0] == '/' && access(runtime, W_OK | X_OK) == 0) {
        return std::string(runtime) + "/khjtagserver.sock";
    }
    return "/tmp/khjtagserver-" + std::to_string(getuid()) + "/khjtagserver.sock";
}

bool tpc_wire_parse_address(const std::string& text, TPC_WIRE_ADDRESS& address) {
    // The address is reset first, so a false return never leaves parts of an earlier address.
    address = TPC_WIRE_ADDRESS{};
    if (text.empty()) {
        address.path = tpc_wire_default_socket_path();
        return true;
    }
    if (text.rfind("unix:", 0) == 0) {
        address.path = text.substr(5);
        return !address.path.empty();
    }
    if (text.rfind("tcp:", 0) != 0) {
        return false;
    }
    std::string rest = text.substr(4);
    // Splits at the last colon. Only the two loopback names are accepted, and at most five digits
    // keep strtoul in range: "tcp:localhost:2542" gives port 2542, while ports 0 and 70000 are
    // refused.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if ((host != "127.0.0.1" && host != "localhost") || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) {
        return false;
    }
    address.tcp = true;
    address.port = static_cast<uint16_t>(value);
    return true;
}

std::string tpc_wire_address_text(const TPC_WIRE_ADDRESS& address) {
    return address.tcp ? "tcp:127.0.0.1:" + std::to_string(address.port) : "unix:" + address.path;
}
