// Wire protocol between the JTAG client library and khjtagserver, shared by both.
//
// A frame is a fixed 16-byte little-endian header (magic, payload length, type,
// request id) followed by the payload. Every request of a client gets exactly one
// reply with the same request id and the type with TPC_WIRE_REPLY set; a reply
// payload starts with the error code and the error-info text. Payload fields are
// little-endian u32 values, texts (u32 length + bytes) and bit vectors (ceil(n/8)
// bytes, least significant bit first). Sizes are capped on both sides: frames above
// k_tpc_wire_max_payload are refused before any allocation.
//
// The first request of a connection is HELLO with the protocol version, the
// application name and the process id. On the server's TCP port a TOKEN request goes
// before it, with the shared secret of the server's configuration (tcp_token); a TCP
// connection without it, or with another, is refused (TPC_CONNECTION_REFUSED with the
// reason as error info) and closed. The server may also refuse a connection at once (too
// many connections): it then sends one reply frame of its own, type HELLO | REPLY with
// request id k_tpc_wire_notice_id, before it closes the connection; clients never use
// that request id.
//
// The bench lease: one connection at a time may hold the whole bench (every cable
// of the server). LEASE_ACQUIRE waits up to timeout_ms (0: answer at once) and
// returns a token; a busy answer is TPC_BENCH_LEASED with the holder as error info.
// Other connections of the holder (its own JTAG connection, the tools it starts)
// join with LEASE_JOIN and that token; every other connection waits for chain and
// device locks and is refused chain scans, opens and recordings while the lease is
// held. The lease ends with LEASE_RELEASE or when the holding connection closes. The
// server describes the holder itself (peer credentials, TCP address); the user, host
// and pid fields of LEASE_ACQUIRE are sent for older servers and not trusted.
// LEASE_LOG returns the server's log of the last leases.
//
// Also here, for both ends and for whatever else talks to khjtagserver or its
// cables: little-endian words, sending scattered parts to the end, and Unix
// socket addresses.
#pragma once

#include <sys/uio.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t k_tpc_wire_magic = 0x544A484Bu; // "KHJT"
constexpr uint32_t k_tpc_wire_version = 1;
constexpr size_t k_tpc_wire_header_size = 16;
constexpr uint32_t k_tpc_wire_max_scan_bits = 1u << 28;              // 256 Mbit per scan
constexpr uint32_t k_tpc_wire_max_payload = (1u << 26) + (1u << 16); // two full vectors + fields
constexpr uint32_t k_tpc_wire_max_text = 127;                        // names and error info
constexpr uint32_t k_tpc_wire_notice_id = 0;                         // request id of a refusal notice

enum TPC_WIRE_TYPE : uint16_t {
    TPC_WIRE_HELLO = 1,             // u32 version, text application, u32 pid -> u32 version, text server,
                                    // text version line of the server program (newer servers)
    TPC_WIRE_LIST_HARDWARE = 2,     // -> u32 count, count x hardware record
    TPC_WIRE_LOCK_CHAIN = 3,        // u32 chain, u32 timeout_ms
    TPC_WIRE_UNLOCK_CHAIN = 4,      // u32 chain
    TPC_WIRE_READ_DEVICE_CHAIN = 5, // u32 chain -> u32 count, count x (u32 idcode, u32 ir_length)
    TPC_WIRE_SCAN_DEVICE_CHAIN = 6, // u32 chain
    TPC_WIRE_OPEN_DEVICE = 7,       // u32 chain, u32 chain_type, text application -> u32 handle
    TPC_WIRE_LOCK_DEVICE = 8,       // u32 handle, u32 timeout_ms, u32 pack_style
    TPC_WIRE_UNLOCK_DEVICE = 9,     // u32 handle
    TPC_WIRE_CLOSE_DEVICE = 10,     // u32 handle
    TPC_WIRE_SCAN = 11,             // u32 handle, u32 kind, u32 nbits, u32 options, [tdi], [tms] -> [tdo]
    TPC_WIRE_LEASE_ACQUIRE = 12,    // u32 timeout_ms, text user, text host, text command, u32 pid,
                                    // [text label] -> text token
    TPC_WIRE_LEASE_RELEASE = 13,    // (nothing)
    TPC_WIRE_LEASE_JOIN = 14,       // text token
    TPC_WIRE_LEASE_STATUS = 15,     // -> u32 held, u32 waiting, text holder
    TPC_WIRE_LEASE_LOG = 16,        // -> u32 count, count x (text holder, text command, text label,
                                    //    u32 start, u32 end, u32 ended): oldest first, times in
                                    //    seconds since 1970 (end 0 while held), ended a TPC_LEASE_* value
    TPC_WIRE_TOKEN = 17,            // text token; before HELLO, required on the TCP port
    TPC_WIRE_SERVER_STATUS = 18,    // -> u32 unix connections, u32 tcp connections, u32 unix slots, u32 tcp
                                    //    slots, then u32 low + u32 high words of: buffered bytes, their
                                    //    peak, the frame budget; u32 frames waiting for budget
    TPC_WIRE_RECORD = 20,           // u32 chain, u32 action, u32 n + n bytes folder, text name -> text state
    TPC_WIRE_REPLY = 0x8000,        // set in the type of every reply
};

// Kinds of TPC_WIRE_SCAN.
enum TPC_WIRE_SCAN_KIND : uint32_t {
    TPC_WIRE_SCAN_IR = 1,       // instruction register scan of nbits
    TPC_WIRE_SCAN_DR = 2,       // data register scan of nbits
    TPC_WIRE_SCAN_SEQUENCE = 3, // raw TMS/TDI stream of nbits cycles (tms vector always present)
    TPC_WIRE_SCAN_IDLE = 4,     // nbits cycles in Run-Test/Idle
};

// Options of TPC_WIRE_SCAN.
enum : uint32_t {
    TPC_WIRE_OPT_TDI = 1,       // a tdi vector follows
    TPC_WIRE_OPT_TDI_ONES = 2,  // without a tdi vector: shift ones instead of zeros
    TPC_WIRE_OPT_TDO = 4,       // the reply carries the captured tdo vector
    TPC_WIRE_OPT_FROM_IDLE = 8, // sequences only: first move from the tracked TAP state to Run-Test/Idle
};

// Actions of TPC_WIRE_RECORD. A start names an absolute folder (at most
// k_tpc_wire_max_path bytes) and a file name; the reply names the TAP state before the
// first recorded cycle. A stop sends an empty folder and name.
enum TPC_WIRE_RECORD_ACTION : uint32_t {
    TPC_WIRE_RECORD_STOP = 0,  // complete and close the cable's recording files
    TPC_WIRE_RECORD_START = 1, // record the cable's pins into FOLDER/NAME.csv and FOLDER/NAME.vcd
};
constexpr uint32_t k_tpc_wire_max_path = 4096;

struct TPC_WIRE_HEADER {
    uint32_t magic;      // k_tpc_wire_magic
    uint32_t length;     // payload bytes after the header
    uint16_t type;       // TPC_WIRE_TYPE, with TPC_WIRE_REPLY in replies
    uint16_t reserved;   // 0
    uint32_t request_id; // echoed in the reply
};

inline size_t tpc_wire_bytes(uint64_t bits) {
    return static_cast<size_t>((bits + 7) / 8);
}

// Little-endian 32-bit words (the wire's and the XVC protocol's byte order).
void tpc_wire_put_le32(uint8_t* out, uint32_t value);
uint32_t tpc_wire_get_le32(const uint8_t* in);

void tpc_wire_encode_header(const TPC_WIRE_HEADER& header, uint8_t* out);
TPC_WIRE_HEADER tpc_wire_decode_header(const uint8_t* in);

// Builds a payload.
class TPC_WIRE_WRITER {
public:
    void put_u32(uint32_t value);
    void put_text(const std::string& text); // cut to k_tpc_wire_max_text bytes
    void put_bytes(const uint8_t* data, size_t size);
    void reserve(size_t size) { m_data.reserve(size); }
    // A frame: header with the payload length, then the payload.
    std::vector<uint8_t> frame(uint16_t type, uint32_t request_id) const;
    const std::vector<uint8_t>& data() const { return m_data; }

private:
    std::vector<uint8_t> m_data; // payload so far
};

// Reads a payload; any read past its end sets the failed flag and yields zeros.
class TPC_WIRE_READER {
public:
    TPC_WIRE_READER(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint32_t get_u32();
    std::string get_text();
    const uint8_t* get_bytes(size_t size); // null when fewer bytes are left
    bool failed() const { return m_failed; }
    bool at_end() const { return m_pos == m_size; }

private:
    const uint8_t* m_data; // payload
    size_t m_size;         // payload bytes
    size_t m_pos = 0;      // read position
    bool m_failed = false; // a read ran past the end
};

// Short busy-wait before blocking on a socket. The three processes of a scan (client,
// server, cable server) each wait a few microseconds for the next one; putting a
// waiting process to sleep and waking it costs far more than that on small machines
// and virtual CPUs, so a waiter first polls without blocking (yielding the processor
// between tries) for up to k_tpc_wire_spin_us and only then sleeps.
constexpr uint32_t k_tpc_wire_spin_us = 100;

// One pause of a busy-wait that ends at `end`: yields the processor and tells whether
// to go on. False once `end` has passed, and also when the yield took long: then other
// programs keep this processor busy, waking up costs little, and sleeping gives them
// the processor instead of taking turns with them; busy-waits of this thread then stay
// off for a while.
bool tpc_wire_spin_pause(std::chrono::steady_clock::time_point end);

// recv() without blocking, retried for up to spin_us microseconds (see
// tpc_wire_spin_pause): bytes received, 0 when the peer closed, -1 with errno (EAGAIN
// when nothing came in time; EINTR is retried).
long tpc_wire_receive_spin(int fd, void* data, size_t size, uint32_t spin_us);

// After sendmsg() sent `sent` bytes of parts[first..count): the index of the first
// part not sent whole, that part trimmed by what of it went out.
size_t tpc_wire_skip_sent(iovec* parts, size_t count, size_t first, size_t sent);

// A Unix socket address for `path`; false when the path does not fit.
bool tpc_wire_unix_address(const std::string& path, sockaddr_un& address);
// Whether a server accepts connections on the Unix socket `path` (connects and closes at once).
bool tpc_wire_unix_answers(const std::string& path);

// Server addresses: "unix:PATH" or "tcp:127.0.0.1:PORT" (loopback only).
struct TPC_WIRE_ADDRESS {
    bool tcp = false;  // loopback TCP instead of a Unix socket
    std::string path;  // Unix socket path
    uint16_t port = 0; // TCP port
};

// Parses an address text; "" gives the default Unix socket. False for a bad text.
bool tpc_wire_parse_address(const std::string& text, TPC_WIRE_ADDRESS& address);
// $XDG_RUNTIME_DIR/khjtagserver.sock, else /tmp/khjtagserver-<uid>/khjtagserver.sock.
std::string tpc_wire_default_socket_path();
std::string tpc_wire_address_text(const TPC_WIRE_ADDRESS& address);
