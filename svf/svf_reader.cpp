// SVF_READER: the statement reader. One table names the statements and the reader
// of each; the words and states have tables of their own. Characters come from a
// block of the file (peek/take count the lines); comments are skipped with memchr,
// and hex values are decoded in a loop over the block.
//
// A value is stored while it is read as 4-bit digits in reading order, leading
// zeros left out (so a value padded with zeros costs nothing, and one that grows
// beyond its scan is refused as soon as it does); at its ')' the digits are turned
// round in place into the least-significant-bit-first vector of the scan.
#include "svf_reader.h"

#include "svf.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace {

// Each refill in peek reads up to this many bytes into m_block. read_value and the comment skipper
// scan straight across a block, so a refill happens only when one of them runs out of bytes.
constexpr size_t k_block_size = 1 << 18;
// read_word refuses a word as soon as it would grow past this length, which bounds m_word whatever
// the file holds.
constexpr size_t k_max_word = 64; // longest word of a statement (names, numbers)
// The longest RUNTEST that read_runtest accepts has ten words: state, count TCK, time SEC, MAXIMUM
// time SEC, ENDSTATE state. More than this many words is refused while they are collected, and any
// fewer extra words are refused later as out of place.
constexpr size_t k_max_runtest_words = 12;

// One row of k_commands, the table that both next() and svf_command_name search.
struct COMMAND_ROW {
    const char* name;    // as written (upper case)
    SVF_COMMAND command; // what it is
};

// Names are compared with the upper-cased word from read_word, so "sdr" also finds SDR. The names
// are all distinct, so at most one row matches.
constexpr COMMAND_ROW k_commands[] = {
    {"ENDDR", SVF_COMMAND::ENDDR},   {"ENDIR", SVF_COMMAND::ENDIR},     {"FREQUENCY", SVF_COMMAND::FREQUENCY},
    {"HDR", SVF_COMMAND::HDR},       {"HIR", SVF_COMMAND::HIR},         {"PIO", SVF_COMMAND::PIO},
    {"PIOMAP", SVF_COMMAND::PIOMAP}, {"RUNTEST", SVF_COMMAND::RUNTEST}, {"SDR", SVF_COMMAND::SDR},
    {"SIR", SVF_COMMAND::SIR},       {"STATE", SVF_COMMAND::STATE},     {"TDR", SVF_COMMAND::TDR},
    {"TIR", SVF_COMMAND::TIR},       {"TRST", SVF_COMMAND::TRST},
};

// SVF names of the TAP states, in TPC_TAP_STATE order.
constexpr const char* k_state_names[TPC_TAP_STATE_COUNT] = {
    "RESET",    "IDLE",     "DRSELECT",  "DRCAPTURE", "DRSHIFT", "DREXIT1", "DRPAUSE", "DREXIT2",
    "DRUPDATE", "IRSELECT", "IRCAPTURE", "IRSHIFT",   "IREXIT1", "IRPAUSE", "IREXIT2", "IRUPDATE"};

// Values of hex digits, 0xFF for other characters.
constexpr auto k_hex_value = [] {
    // The table is value-initialized and then filled, so every byte that is not a hex digit maps
    // to 0xFF, the marker that read_value tests for.
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0');
    }
    // Each upper-case letter also sets its lower-case partner, 'a' - 'A' positions higher, so both
    // cases decode to the same value.
    for (int c = 'A'; c <= 'F'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'A' + 10);
        table[c + 'a' - 'A'] = static_cast<uint8_t>(c - 'A' + 10);
    }
    return table;
}();

// Letters, digits, '.', '+' and '-' keep a real number such as 1.0E+03 in one word. '(', ')' and
// ';' are not word characters, so they end a word.
bool is_word_char(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-' || c == '_';
}

// Form feed and vertical tab count as blanks too, so they separate words like spaces do.
bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A linear search in which the index of the matching name becomes the TPC_TAP_STATE value, so it
// relies on k_state_names keeping enum order. `state` is written only when a name matches.
bool state_of(std::string_view word, TPC_TAP_STATE& state) {
    for (int i = 0; i < TPC_TAP_STATE_COUNT; ++i) {
        if (word == k_state_names[i]) {
            state = static_cast<TPC_TAP_STATE>(i);
            return true;
        }
    }
    return false;
}

// A whole number written as digits, or as a real number with no fraction ("1.0E+03").
bool parse_count(std::string_view word, uint64_t& value) {
    // The word is tried first as plain unsigned digits. "1.0E+03" stops at '.', so end falls short
    // of the word's end and the real form is tried next.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error == std::errc() && end == word.data() + word.size()) {
        return true;
    }
    // !(real >= 0) refuses negatives and NaN. Keeping real at or below 9.0e15 keeps it under 2^53,
    // where every whole double is exact, so the cast below loses nothing. The floor test refuses
    // fractions such as "2.5".
    double real = 0;
    const auto [real_end, real_error] = std::from_chars(word.data(), word.data() + word.size(), real);
    if (real_error != std::errc() || real_end != word.data() + word.size() || !(real >= 0) || real > 9.0e15 ||
        std::floor(real) != real) {
        return false;
    }
    value = static_cast<uint64_t>(real);
    return true;
}

// A non-negative real number ("1E-3", "50021E-6", "2.5").
bool parse_real(std::string_view word, double& value) {
    // The whole word must parse. NaN fails value >= 0 and isfinite refuses infinity. Zero passes,
    // so read_frequency refuses zero itself.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size() && value >= 0 && std::isfinite(value);
}

// Turns `digits` hex digits, stored in reading order two to a byte (the first in the
// low half), round into the bytes of their value, least significant bit first.
void digits_to_bits(std::vector<uint8_t>& bytes, uint64_t digits) {
    const size_t count = bytes.size(); // (digits + 1) / 2; an odd count leaves the last high half 0
    // Example with the digits "ABC": stored as [0xBA, 0x0C], reversed to [0x0C, 0xBA], nibbles
    // swapped to [0xC0, 0xAB], and the odd shift below gives [0xBC, 0x0A], which is 0xABC with the
    // least significant byte first. With the even "ABCD", the swap alone ends at [0xCD, 0xAB].
    std::reverse(bytes.begin(), bytes.end());
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>((byte >> 4) | (byte << 4));
    }
    if (digits % 2 != 0) {
        // The zero half that completed the last byte is now the value's lowest digit.
        for (size_t i = 0; i < count; ++i) {
            // Each byte moves its high half down and takes the low half of the next byte as its
            // new high half. The last byte takes zero.
            const uint8_t next = i + 1 < count ? bytes[i + 1] : 0;
            bytes[i] = static_cast<uint8_t>((bytes[i] >> 4) | (next << 4));
        }
    }
}

} // namespace

// A linear search of k_commands. A value that no row names gives "?".
const char* svf_command_name(SVF_COMMAND command) {
    for (const COMMAND_ROW& row : k_commands) {
        if (row.command == command) {
            return row.name;
        }
    }
    return "?";
}

// Values at or past the count give "?" instead of indexing past the table.
const char* svf_state_name(TPC_TAP_STATE state) {
    return state < TPC_TAP_STATE_COUNT ? k_state_names[state] : "?";
}

// Reset, Run-Test/Idle, Pause-DR and Pause-IR. read_states and read_runtest refuse any other end
// state, and their messages name exactly these four.
bool svf_is_stable_state(TPC_TAP_STATE state) {
    return state == TPC_TAP_RST || state == TPC_TAP_RTI || state == TPC_TAP_PDR || state == TPC_TAP_PIR;
}

// The block is left uninitialized because only the m_filled bytes that fread writes are ever read.
// If the open fails, m_error is set at once, so next() returns false on its first call.
SVF_READER::SVF_READER(const std::string& path, bool keep_values)
    : m_path(path), m_file(std::fopen(path.c_str(), "rb")), m_keep_values(keep_values),
      m_block(std::make_unique_for_overwrite<char[]>(k_block_size)) {
    if (!m_file) {
        m_error = path + ": cannot be opened for reading: " + std::strerror(errno);
        return;
    }
    struct stat info {};
    // The size is taken only for a regular file. For a pipe or a device, m_size keeps its initial
    // value.
    if (::fstat(::fileno(m_file.get()), &info) == 0 && S_ISREG(info.st_mode)) {
        m_size = static_cast<uint64_t>(info.st_size);
    }
}

SVF_READER::~SVF_READER() = default;

std::string SVF_READER::where(uint64_t line) const {
    return m_path + ":" + std::to_string(line) + ": ";
}

bool SVF_READER::fail(const std::string& what) {
    return fail_at(m_line, what);
}

// Only the first error is kept; later failures leave m_error alone. It always returns false, so
// readers can write return fail(...).
bool SVF_READER::fail_at(uint64_t line, const std::string& what) {
    if (m_error.empty()) {
        m_error = where(line) + what;
    }
    return false;
}

// Refills the block when it is used up. m_consumed grows by the block just passed before that
// block is overwritten, so the offset of the current character is m_consumed plus m_position.
// m_at_end makes end of file sticky, so fread is not called again once it has returned 0.
int SVF_READER::peek() {
    if (m_position == m_filled) {
        if (m_at_end || !m_file) {
            return -1;
        }
        m_consumed += m_filled;
        m_position = 0;
        m_filled = std::fread(m_block.get(), 1, k_block_size, m_file.get());
        if (m_filled == 0) {
            m_at_end = true;
            if (std::ferror(m_file.get())) {
                fail("the file cannot be read");
            }
            return -1;
        }
    }
    // The byte goes through unsigned char so bytes above 0x7F stay positive and never look like
    // the -1 end marker.
    return static_cast<unsigned char>(m_block[m_position]);
}

// Valid only after peek() has returned a character. Every newline that passes through here
// advances m_line, which is why the comment skipper stops on the '\n' rather than past it.
void SVF_READER::take() {
    m_line += m_block[m_position] == '\n';
    ++m_position;
}

void SVF_READER::skip_space() {
    for (;;) {
        const int c = peek();
        if (is_blank(c)) {
            take();
            continue;
        }
        bool comment = c == '!';
        if (c == '/') {
            // "//" starts a comment; a lone '/' is left for the caller to refuse.
            if (m_position + 1 < m_filled) {
                comment = m_block[m_position + 1] == '/';
            } else {
                take();
                if (peek() != '/') {
                    fail("'/' is no part of a statement (comments start with '!' or \"//\")");
                    return;
                }
                comment = true;
            }
        }
        if (!comment) {
            return;
        }
        // The rest of the line, block by block.
        for (;;) {
            // peek refills an exhausted block. At end of file, the comment simply ends the input.
            if (peek() < 0) {
                return;
            }
            const char* begin = m_block.get() + m_position;
            // memchr searches only the filled part of the block. m_position is left on the '\n',
            // so the outer loop takes it as a blank and counts the line.
            const void* newline = std::memchr(begin, '\n', m_filled - m_position);
            if (newline != nullptr) {
                m_position += static_cast<size_t>(static_cast<const char*>(newline) - begin);
                break;
            }
            // With no newline in this block, the whole rest of it is comment, and the next peek
            // loads the following block.
            m_position = m_filled;
        }
    }
}

// Returns false without setting an error when the next character cannot start a word. The caller
// writes the message, since it knows what was expected.
bool SVF_READER::read_word() {
    skip_space();
    if (!m_error.empty() || !is_word_char(peek())) {
        return false;
    }
    m_word.clear();
    // The line of the word's first character is kept for messages about the word, because m_line
    // may move on before they are written.
    m_word_line = m_line;
    for (int c = peek(); is_word_char(c); c = peek()) {
        if (m_word.size() == k_max_word) {
            return fail("a word longer than " + std::to_string(k_max_word) + " characters");
        }
        // Upper-casing lets keywords, states and HZ match whatever case the file uses.
        m_word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        take();
    }
    return true;
}

bool SVF_READER::expect_word(const char* what) {
    if (read_word()) {
        return true;
    }
    if (!m_error.empty()) {
        return false;
    }
    const int c = peek();
    if (c < 0) {
        // peek returns -1 both at the real end and after a read error. The read error was already
        // recorded first, and fail_at keeps only that first error.
        return fail(std::string("the file ends where ") + what + " should follow");
    }
    return fail(std::string("'") + static_cast<char>(c) + "' where " + what + " should follow");
}

// A word found where ';' belongs is read whole first, so the message can quote all of it and not
// only its first character.
bool SVF_READER::expect_end(const char* after) {
    skip_space();
    if (!m_error.empty()) {
        return false;
    }
    const int c = peek();
    if (c == ';') {
        take();
        return true;
    }
    if (c < 0) {
        return fail(std::string("the file ends without the ';' that ends ") + after);
    }
    if (is_word_char(c)) {
        read_word();
        return fail("'" + m_word + "' where the ';' that ends " + after + " should follow");
    }
    return fail(std::string("'") + static_cast<char>(c) + "' where the ';' that ends " + after +
                " should follow");
}

// Returns false both at the end of the file and on an error; callers tell the two apart by whether
// error() is empty. A lone ';' is an empty statement and is skipped by the loop. Every other path
// returns from inside the loop.
bool SVF_READER::next(SVF_STATEMENT& statement) {
    while (m_error.empty()) {
        skip_space();
        if (!m_error.empty()) {
            return false;
        }
        const int c = peek();
        if (c < 0) {
            return false;
        }
        if (c == ';') {
            take();
            continue;
        }
        // read_word fails without an error only when c cannot start a word, such as '(', so the
        // message quotes c.
        if (!read_word()) {
            return m_error.empty()
                       ? fail(std::string("'") + static_cast<char>(c) + "' cannot start a statement")
                       : false;
        }
        statement.line = m_word_line;
        const COMMAND_ROW* row = nullptr;
        for (const COMMAND_ROW& candidate : k_commands) {
            if (m_word == candidate.name) {
                row = &candidate;
            }
        }
        if (row == nullptr) {
            return fail_at(m_word_line, "unknown statement '" + m_word + "'");
        }
        statement.command = row->command;
        // Each reader consumes its statement up to and including the ';' that ends it.
        switch (row->command) {
        case SVF_COMMAND::SIR:
        case SVF_COMMAND::SDR:
        case SVF_COMMAND::HIR:
        case SVF_COMMAND::HDR:
        case SVF_COMMAND::TIR:
        case SVF_COMMAND::TDR:
            return read_scan(statement);
        case SVF_COMMAND::ENDIR:
        case SVF_COMMAND::ENDDR:
        case SVF_COMMAND::STATE:
            return read_states(statement);
        case SVF_COMMAND::RUNTEST:
            return read_runtest(statement);
        case SVF_COMMAND::FREQUENCY:
            return read_frequency(statement);
        case SVF_COMMAND::TRST:
            return read_trst(statement);
        case SVF_COMMAND::PIO:
        case SVF_COMMAND::PIOMAP:
            return fail_at(m_word_line,
                           std::string(row->name) +
                               " is not supported: the bench's cables have no parallel test pins");
        }
    }
    return false;
}

bool SVF_READER::read_scan(SVF_STATEMENT& statement) {
    const char* command = svf_command_name(statement.command);
    if (!expect_word("the scan length")) {
        return false;
    }
    uint64_t length = 0;
    // The scan length must be plain digits: unlike a RUNTEST count, a length such as "1E3" is
    // refused.
    const auto [end, error] = std::from_chars(m_word.data(), m_word.data() + m_word.size(), length);
    if (error != std::errc() || end != m_word.data() + m_word.size()) {
        return fail_at(m_word_line,
                       std::string(command) + ": the length '" + m_word + "' is not a whole number");
    }
    if (length > k_svf_max_scan_bits) {
        return fail_at(m_word_line, std::string(command) + " " + m_word + ": longer than the " +
                                        std::to_string(k_svf_max_scan_bits) + " bits a scan may have");
    }
    statement.length = length;
    SVF_VALUE* values[] = {&statement.tdi, &statement.tdo, &statement.mask, &statement.smask};
    // All four values are cleared first because the same statement object is passed to next()
    // again and again. A value absent from this scan must not keep the bits of an earlier one.
    for (SVF_VALUE* value : values) {
        value->given = false;
        value->bits.clear();
    }
    // The values may come in any order, each at most once, until ';'.
    for (;;) {
        skip_space();
        if (!m_error.empty()) {
            return false;
        }
        const int c = peek();
        if (c == ';') {
            take();
            return true;
        }
        if (c < 0) {
            return fail_at(statement.line, std::string("the file ends inside this ") + command +
                                               " statement (a ';' is missing)");
        }
        if (!read_word()) {
            return m_error.empty() ? fail(std::string("'") + static_cast<char>(c) +
                                          "' where TDI, TDO, MASK, SMASK or ';' should follow")
                                   : false;
        }
        static constexpr const char* k_value_names[] = {"TDI", "TDO", "MASK", "SMASK"};
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (m_word == k_value_names[i]) {
                index = i;
            }
        }
        if (index < 0) {
            return fail_at(m_word_line, std::string(command) + ": '" + m_word +
                                            "' where TDI, TDO, MASK, SMASK or ';' should follow");
        }
        const std::string name = m_word;
        if (values[index]->given) {
            return fail_at(m_word_line, std::string(command) + ": " + name + " is given twice");
        }
        skip_space();
        if (!m_error.empty()) {
            return false;
        }
        if (peek() != '(') {
            return fail(std::string(command) + ": '(' should follow " + name);
        }
        take();
        if (!read_value(*values[index], length, name, command)) {
            return false;
        }
    }
}

// Reads from just after the '(' through the ')'. Digits are stored only when m_keep_values is set.
// Otherwise they are only counted, so sizes are still checked but no bytes are kept.
bool SVF_READER::read_value(SVF_VALUE& value, uint64_t length, const std::string& name, const char* command) {
    value.given = true;
    // Example: a length of 6 gives room for 2 digits, and a length of 8 also gives 2. A length of
    // 0 gives 0, so any nonzero digit fails.
    const uint64_t room = (length + 3) / 4; // digits the length holds
    // The line of the '(' is kept so that a missing ')' is reported where the value opened.
    const uint64_t value_line = m_line;
    uint64_t significant = 0; // digits from the first one that is not 0
    unsigned first = 0;       // that digit
    std::vector<uint8_t>& bytes = value.bits;
    bytes.clear();
    for (;;) {
        if (peek() < 0) {
            return m_error.empty() ? fail_at(value_line, std::string("the file ends inside the ") + name +
                                                             " value of " + command + " (a ')' is missing)")
                                   : false;
        }
        // The inner loop walks raw block pointers and bypasses take(). It therefore counts
        // newlines itself and writes m_position back before any failure or refill.
        const char* p = m_block.get() + m_position;
        const char* const end = m_block.get() + m_filled;
        for (; p != end; ++p) {
            const uint8_t digit = k_hex_value[static_cast<unsigned char>(*p)];
            if (digit != 0xFF) {
                // Leading zeros are skipped before counting, so "0000FF" in an 8-bit scan counts
                // two digits and fits.
                if (significant == 0) {
                    if (digit == 0) {
                        continue;
                    }
                    first = digit;
                }
                // Fails at the first digit past room, so an overlong value is refused without
                // reading the rest of it.
                if (++significant > room) {
                    m_position = static_cast<size_t>(p - m_block.get());
                    return fail(std::string(command) + " " + std::to_string(length) + ": the " + name +
                                " value does not fit in " + std::to_string(length) + " bits");
                }
                if (m_keep_values) {
                    // Odd-numbered digits (1st, 3rd and so on) open a new byte in its low half,
                    // and even-numbered ones fill that byte's high half. This gives the
                    // reading-order layout that digits_to_bits expects.
                    if (significant % 2 != 0) {
                        bytes.push_back(digit);
                    } else {
                        bytes.back() = static_cast<uint8_t>(bytes.back() | digit << 4);
                    }
                }
                continue;
            }
            if (*p == '\n') {
                ++m_line;
            } else if (*p == ')') {
                break;
            } else if (!is_blank(*p)) {
                m_position = static_cast<size_t>(p - m_block.get());
                const char shown = *p;
                return fail(std::string(command) + ": '" + std::string(1, shown) + "' in the " + name +
                            " value is not a hex digit");
            }
        }
        // Either the block is used up (p == end), and the outer loop refills it through peek, or p
        // stands on the ')'.
        m_position = static_cast<size_t>(p - m_block.get());
        if (p != end) {
            take(); // ')'
            break;
        }
    }
    // When the digit count equals room, the first digit is the top digit, and only length % 4 of
    // its bits exist. Example: with length 6 and top_bits 2, "3F" passes since 3 < 4, but "4F"
    // fails. A length that is a multiple of 4 gives top_bits 0, and every digit fits.
    const unsigned top_bits = static_cast<unsigned>(length % 4);
    if (significant == room && top_bits != 0 && first >= (1u << top_bits)) {
        return fail(std::string(command) + " " + std::to_string(length) + ": the " + name +
                    " value does not fit in " + std::to_string(length) + " bits");
    }
    if (m_keep_values) {
        digits_to_bits(bytes, significant);
        // The bytes are zero-padded to the whole bytes of the scan. An all-zero value left no
        // digits and becomes all zero bytes here.
        bytes.resize(static_cast<size_t>((length + 7) / 8), 0);
    }
    return true;
}

bool SVF_READER::read_states(SVF_STATEMENT& statement) {
    const char* command = svf_command_name(statement.command);
    statement.states.clear();
    for (;;) {
        skip_space();
        if (!m_error.empty()) {
            return false;
        }
        const int c = peek();
        if (c == ';') {
            take();
            break;
        }
        if (c < 0) {
            return fail_at(statement.line, std::string("the file ends inside this ") + command +
                                               " statement (a ';' is missing)");
        }
        if (!read_word()) {
            return m_error.empty()
                       ? fail(std::string("'") + static_cast<char>(c) + "' where a TAP state should follow")
                       : false;
        }
        TPC_TAP_STATE state = TPC_TAP_RST;
        if (!state_of(m_word, state)) {
            return fail_at(m_word_line, std::string(command) + ": '" + m_word + "' is not a TAP state");
        }
        // The path is capped at four times the number of TAP states, which bounds the vector.
        if (statement.states.size() == TPC_TAP_STATE_COUNT * 4) {
            return fail_at(m_word_line, std::string(command) + ": a path of more than " +
                                            std::to_string(TPC_TAP_STATE_COUNT * 4) + " states");
        }
        statement.states.push_back(state);
    }
    if (statement.states.empty()) {
        return fail_at(statement.line, std::string(command) + " names no state");
    }
    // ENDIR and ENDDR name exactly one state. STATE may give a whole path, but its last state must
    // be stable.
    if (statement.command != SVF_COMMAND::STATE && statement.states.size() != 1) {
        return fail_at(statement.line, std::string(command) + " takes one state");
    }
    // Only the last state of a path is checked; the states before it may be any TAP states.
    if (!svf_is_stable_state(statement.states.back())) {
        return fail_at(statement.line, std::string(command) + ": " + svf_state_name(statement.states.back()) +
                                           " is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)");
    }
    return true;
}

// Works in two passes. First every word up to ';' is collected with its line. Then the words are
// matched in a fixed order: run state, count with TCK or SCK, minimum time with SEC and an
// optional MAXIMUM, then ENDSTATE. Example: "RUNTEST IDLE 100 TCK 1E-3 SEC ENDSTATE IDLE;" sets
// every part except the maximum.
bool SVF_READER::read_runtest(SVF_STATEMENT& statement) {
    // Every flag is reset because the statement object is reused. The value fields are not reset;
    // only their flags tell whether a value was given.
    statement.has_run_state = statement.has_count = statement.system_clock = false;
    statement.has_min_time = statement.has_max_time = statement.has_end_state = false;
    std::string words[k_max_runtest_words];
    uint64_t lines[k_max_runtest_words] = {};
    size_t count = 0;
    for (;;) {
        skip_space();
        if (!m_error.empty()) {
            return false;
        }
        const int c = peek();
        if (c == ';') {
            take();
            break;
        }
        if (c < 0) {
            return fail_at(statement.line, "the file ends inside this RUNTEST statement (a ';' is missing)");
        }
        if (!read_word()) {
            return m_error.empty()
                       ? fail(std::string("'") + static_cast<char>(c) + "' in a RUNTEST statement")
                       : false;
        }
        if (count == k_max_runtest_words) {
            return fail_at(m_word_line, "RUNTEST: too many words");
        }
        lines[count] = m_word_line;
        words[count++] = m_word;
    }
    size_t i = 0;
    // Captures i by reference, so a problem is reported on the line of the word being examined, or
    // on the statement's line once the words have run out.
    const auto problem = [&](const std::string& what) {
        return fail_at(i < count ? lines[i] : statement.line, "RUNTEST: " + what);
    };
    if (i < count && state_of(words[i], statement.run_state)) {
        statement.has_run_state = true;
        if (!svf_is_stable_state(statement.run_state)) {
            return problem(words[i] + " is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)");
        }
        ++i;
    }
    // A count is recognized by looking one word ahead for TCK or SCK, so a number followed by SEC
    // falls through to the time.
    if (i + 1 < count && (words[i + 1] == "TCK" || words[i + 1] == "SCK")) {
        if (!parse_count(words[i], statement.run_count)) {
            return problem("the clock count '" + words[i] + "' is not a whole number");
        }
        statement.has_count = true;
        statement.system_clock = words[i + 1] == "SCK";
        i += 2;
    }
    if (i + 1 < count && words[i + 1] == "SEC") {
        if (!parse_real(words[i], statement.min_time)) {
            return problem("the time '" + words[i] + "' is not a number of seconds");
        }
        statement.has_min_time = true;
        i += 2;
        if (i < count && words[i] == "MAXIMUM") {
            if (i + 2 >= count || words[i + 2] != "SEC" || !parse_real(words[i + 1], statement.max_time)) {
                return problem("MAXIMUM must be followed by a time in seconds (MAXIMUM 1E-3 SEC)");
            }
            statement.has_max_time = true;
            i += 3;
        }
    }
    // A run state or ENDSTATE alone is not enough; RUNTEST needs at least one of the two measures.
    if (!statement.has_count && !statement.has_min_time) {
        return problem("a clock count (100 TCK) or a minimum time (1E-3 SEC) must be given");
    }
    if (i < count && words[i] == "ENDSTATE") {
        if (i + 1 >= count || !state_of(words[i + 1], statement.end_state)) {
            return problem("ENDSTATE must be followed by a TAP state");
        }
        if (!svf_is_stable_state(statement.end_state)) {
            return fail_at(lines[i + 1], "RUNTEST: " + words[i + 1] +
                                             " is not a stable state (RESET, IDLE, DRPAUSE or IRPAUSE)");
        }
        statement.has_end_state = true;
        i += 2;
    }
    // Any word the parts above did not consume is refused, including a part given a second time.
    if (i < count) {
        return problem("'" + words[i] + "' is out of place");
    }
    return true;
}

// "FREQUENCY;" with no value is accepted and leaves has_frequency false.
bool SVF_READER::read_frequency(SVF_STATEMENT& statement) {
    statement.has_frequency = false;
    skip_space();
    if (!m_error.empty()) {
        return false;
    }
    if (peek() == ';') {
        take();
        return true;
    }
    if (!expect_word("a frequency")) {
        return false;
    }
    // parse_real accepts zero, so zero is refused here.
    if (!parse_real(m_word, statement.frequency) || statement.frequency <= 0) {
        return fail_at(m_word_line, "FREQUENCY: '" + m_word + "' is not a frequency in Hz");
    }
    if (!expect_word("HZ")) {
        return false;
    }
    // read_word upper-cases the word, so "Hz" passes too.
    if (m_word != "HZ") {
        return fail_at(m_word_line, "FREQUENCY: '" + m_word + "' where HZ should follow");
    }
    statement.has_frequency = true;
    return expect_end("FREQUENCY");
}

bool SVF_READER::read_trst(SVF_STATEMENT& statement) {
    if (!expect_word("ON, OFF, Z or ABSENT")) {
        return false;
    }
    static constexpr std::pair<const char*, SVF_TRST> k_modes[] = {
        {"ON", SVF_TRST::ON}, {"OFF", SVF_TRST::OFF}, {"Z", SVF_TRST::Z}, {"ABSENT", SVF_TRST::ABSENT}};
    for (const auto& [name, mode] : k_modes) {
        if (m_word == name) {
            statement.trst = mode;
            return expect_end("TRST");
        }
    }
    return fail_at(m_word_line, "TRST: '" + m_word + "' where ON, OFF, Z or ABSENT should follow");
}
