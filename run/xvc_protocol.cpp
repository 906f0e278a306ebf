// XVC 1.0 commands read from a client's bytes (see header). The reader keeps what it has
// received in one buffer (grown, never cleared: received bytes fill it) and takes commands
// from its front; a command that is not
// complete yet stays there until more bytes come. Each command word is matched as the
// bytes arrive, so that a client sending garbage is told from one that is merely slow
// as soon as its bytes can no longer become a command.
#include "xvc_protocol.h"

#include "gen/gen.h"
#include "tpc/tpc_wire.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The commands: their words and the fixed bytes after the word.
struct XVC_WORD {
    const char* word;      // "getinfo:", ...
    XVC_COMMAND_KIND kind; // what it is
    size_t fixed;          // bytes of the command before any vector (word and numbers)
};
constexpr XVC_WORD k_words[] = {
    {"getinfo:", XVC_COMMAND_KIND::GETINFO, 8},
    {"settck:", XVC_COMMAND_KIND::SETTCK, 7 + 4},
    {"shift:", XVC_COMMAND_KIND::SHIFT, 6 + 4},
};

// How much of a bad command the terminal is shown.
constexpr size_t k_shown_bytes = 16;

} // namespace

std::string xvc_getinfo_answer(uint32_t max_vector_bytes) {
    return "xvcServer_v1.0:" + std::to_string(max_vector_bytes) + "\n";
}

void XVC_COMMAND_READER::compact() {
    if (m_pos > 0) {
        std::memmove(m_in.get(), m_in.get() + m_pos, m_size - m_pos);
        m_size -= m_pos;
        m_pos = 0;
    }
}

uint8_t* XVC_COMMAND_READER::space(size_t size) {
    if (m_size + size > m_capacity) {
        compact(); // only when room is short: a long shift is not moved at every receive
    }
    if (m_size + size > m_capacity) {
        // Grown without clearing: what is received overwrites it.
        const size_t capacity = std::max(m_size + size, 2 * m_capacity);
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (m_size > 0) {
            std::memcpy(grown.get(), m_in.get(), m_size);
        }
        m_in = std::move(grown);
        m_capacity = capacity;
    }
    return m_in.get() + m_size;
}

void XVC_COMMAND_READER::commit(size_t size) {
    m_size += size;
}

void XVC_COMMAND_READER::feed(const uint8_t* data, size_t size) {
    if (size > 0) {
        std::memcpy(space(size), data, size);
        commit(size);
    }
}

XVC_READ XVC_COMMAND_READER::next(XVC_COMMAND& command) {
    const uint8_t* at = m_in.get() + m_pos;
    const size_t left = m_size - m_pos;
    if (left == 0) {
        return XVC_READ::MORE;
    }
    for (const XVC_WORD& word : k_words) {
        const size_t length = std::strlen(word.word);
        if (std::memcmp(at, word.word, std::min(left, length)) != 0) {
            continue;
        }
        if (left < word.fixed) {
            return XVC_READ::MORE; // the word so far, or the word without its numbers yet
        }
        command = XVC_COMMAND{};
        command.kind = word.kind;
        size_t size = word.fixed;
        if (word.kind == XVC_COMMAND_KIND::SETTCK) {
            command.period_ns = tpc_wire_get_le32(at + length);
        } else if (word.kind == XVC_COMMAND_KIND::SHIFT) {
            command.bits = tpc_wire_get_le32(at + length);
            const size_t bytes = tpc_wire_bytes(command.bits);
            if (bytes > m_max_vector_bytes) {
                m_problem = "shift of " + std::to_string(command.bits) + " bits, more than the " +
                            std::to_string(static_cast<uint64_t>(m_max_vector_bytes) * 8) +
                            " a shift may carry (getinfo: answers " + std::to_string(m_max_vector_bytes) +
                            " bytes per vector)";
                return XVC_READ::OVERSIZED;
            }
            if (left < word.fixed + 2 * bytes) {
                return XVC_READ::MORE;
            }
            command.tms = at + word.fixed;
            command.tdi = at + word.fixed + bytes;
            size += 2 * bytes;
        }
        m_pos += size;
        return XVC_READ::COMMAND;
    }
    const std::string_view shown(reinterpret_cast<const char*>(at), std::min(left, k_shown_bytes));
    m_problem = "unknown command '" + gen_escape_control_characters(shown) +
                (left > k_shown_bytes ? "..." : "") + "' (XVC 1.0 has getinfo:, settck: and shift:)";
    return XVC_READ::MALFORMED;
}
