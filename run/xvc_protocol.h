// XVC 1.0 as a server reads it: the commands of one client, taken from the bytes as they
// arrive, whatever way the client's writes were cut. The server's network side
// (xvc_server.cpp) feeds what it receives and answers each command.
//
// The commands, byte for byte (numbers are 32-bit little-endian words):
//   "getinfo:"                               -> "xvcServer_v1.0:<max vector bytes>\n"
//   "settck:" PERIOD_NS                      -> the period in force, 4 bytes
//   "shift:" NBITS TMS TDI                   -> TDO
// TMS, TDI and TDO hold ceil(NBITS/8) bytes each, bit i in byte i/8 at bit i%8; TDO bit i is
// what TDO showed before the i-th rising TCK edge.
//
// Rules:
// - Bytes that cannot begin one of the three commands make the client malformed; a shift
//   whose vectors are larger than the budget the server advertises makes it oversized. Either
//   way the reader stops at that command, and the client is closed: XVC has no error reply.
// - The budget is checked on the shift's header, before its vectors arrive, so a client
//   never makes the reader hold more than one command of the budget's size and one
//   receive's worth of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class XVC_READ {
    COMMAND,   // `command` holds the next complete command
    MORE,      // the next command is not complete yet: feed more bytes
    MALFORMED, // bytes that are no command of the protocol (problem() says which)
    OVERSIZED, // a shift larger than the budget (problem() says how large)
};

enum class XVC_COMMAND_KIND { GETINFO, SETTCK, SHIFT };

// One complete command; the vectors point into the reader and stay valid until the reader
// is fed or asked for the next command.
struct XVC_COMMAND {
    XVC_COMMAND_KIND kind = XVC_COMMAND_KIND::GETINFO;
    uint32_t period_ns = 0;       // settck: the TCK period the client asks for
    uint32_t bits = 0;            // shift: TCK cycles
    const uint8_t* tms = nullptr; // shift: ceil(bits/8) bytes of TMS
    const uint8_t* tdi = nullptr; // shift: ceil(bits/8) bytes of TDI
};

class XVC_COMMAND_READER {
public:
    // `max_vector_bytes`: the most bytes a shift's TMS (and its TDI) may take, as getinfo:
    // advertises it.
    explicit XVC_COMMAND_READER(uint32_t max_vector_bytes) : m_max_vector_bytes(max_vector_bytes) {}

    // Room for `size` more bytes to receive into; commit() says how many came.
    uint8_t* space(size_t size);
    void commit(size_t size);
    // Appends received bytes (space() and commit() in one).
    void feed(const uint8_t* data, size_t size);

    // The next command, or why there is none.
    XVC_READ next(XVC_COMMAND& command);
    // What was wrong once next() said MALFORMED or OVERSIZED, for the terminal:
    // "unknown command 'hello\n' (...)", "shift of 9000000 bits (...)".
    const std::string& problem() const { return m_problem; }
    // Bytes received and not yet taken as a command.
    size_t pending() const { return m_size - m_pos; }
    uint32_t max_vector_bytes() const { return m_max_vector_bytes; }

private:
    void compact();

    uint32_t m_max_vector_bytes;     // budget of one vector
    std::unique_ptr<uint8_t[]> m_in; // bytes received; [m_pos, m_size) not yet taken
    size_t m_capacity = 0;           // bytes m_in holds
    size_t m_size = 0;               // bytes received into m_in
    size_t m_pos = 0;                // start of the next command
    std::string m_problem;           // why the client is malformed or oversized
};

// "xvcServer_v1.0:N\n": the answer to getinfo:.
std::string xvc_getinfo_answer(uint32_t max_vector_bytes);
