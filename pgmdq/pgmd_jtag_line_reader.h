// Streaming line reader for trace files and tagged debug files.
//
// Reads the file in fixed blocks and hands out each line as a view into the
// block (no copy), without its "\n" and without one trailing "\r", so files
// with either line ending read the same. A UTF-8 byte-order mark at the start
// of the file is dropped. A line that crosses a block boundary is gathered in
// a carry-over string; a line longer than the limit (1 MiB by default, far
// beyond any trace line) stops the reading there, so memory stays one block
// plus one limit-long line whatever the file holds (even /dev/zero).
#pragma once

#include "fio/fio.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// Longest line the trace tools read, without its line end.
constexpr size_t PGMD_JTAG_MAX_LINE_LENGTH = size_t(1) << 20;

class PGMD_JTAG_LINE_READER {
public:
    explicit PGMD_JTAG_LINE_READER(const std::string& path, size_t block_size = 1 << 18,
                                   size_t max_line = PGMD_JTAG_MAX_LINE_LENGTH)
        : m_file(FIO_FILE_SYSTEM::fopen(path, "rb")),
          m_block(std::make_unique_for_overwrite<char[]>(block_size)), m_block_size(block_size),
          m_max_line(max_line) {}

    // False when the file could not be opened.
    bool is_open() const { return m_file != nullptr; }
    // True when reading stopped on an input error rather than at end of file.
    bool has_error() const { return m_error; }
    // True when reading stopped at a line longer than the limit.
    bool line_too_long() const { return m_too_long; }
    // Number (from 1) of the last line handed out, or of the line that was too long.
    uint64_t line_number() const { return m_line_number; }

    // The unread rest of the current block when the next line begins there and
    // no line is being gathered across blocks (empty otherwise, and before the
    // first line). With consume_lines, lets a caller decode lines of one fixed
    // shape in place instead of asking for them one by one.
    std::string_view buffered() const {
        if (!m_carry.empty() || m_too_long || m_line_number == 0) {
            return {};
        }
        return {m_block.get() + m_position, m_filled - m_position};
    }
    // Counts `lines` lines of `bytes` bytes in all, taken from buffered(), as
    // read. Each must end in "\n" and hold no "\r" before it.
    void consume_lines(size_t bytes, uint64_t lines) {
        m_position += bytes;
        m_line_number += lines;
    }

    // Hands out the next line; false at end of file, on an input error or at a
    // line longer than the limit.
    bool next_line(std::string_view& line) {
        while (!m_too_long) {
            const char* begin = m_block.get() + m_position;
            const char* end = m_block.get() + m_filled;
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
            if (newline != nullptr) {
                m_position += (newline - begin) + 1;
                if (m_carry.empty()) {
                    return hand_out(std::string_view(begin, newline - begin), line);
                }
                m_carry.append(begin, newline - begin);
                m_line.swap(m_carry);
                m_carry.clear();
                return hand_out(m_line, line);
            }
            m_carry.append(begin, end - begin);
            m_position = m_filled;
            // A byte-order mark and a "\r" may still come off; beyond that the
            // line is too long even before its end is seen.
            if (m_carry.size() > m_max_line + k_bom.size() + 1) {
                ++m_line_number;
                return too_long();
            }
            if (!fill()) {
                if (m_carry.empty()) {
                    return false;
                }
                m_line.swap(m_carry); // last line without a line end
                m_carry.clear();
                return hand_out(m_line, line) && (m_line_number > 1 || !line.empty() || !m_dropped_bom);
            }
        }
        return false;
    }

private:
    struct FILE_CLOSER {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    static constexpr std::string_view k_bom = "\xEF\xBB\xBF"; // UTF-8 byte-order mark

    // Counts the line, drops a byte-order mark from the first one and its
    // "\r", and checks its length.
    bool hand_out(std::string_view text, std::string_view& line) {
        ++m_line_number;
        if (m_line_number == 1 && text.substr(0, k_bom.size()) == k_bom) {
            text.remove_prefix(k_bom.size());
            m_dropped_bom = true;
        }
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        if (text.size() > m_max_line) {
            return too_long();
        }
        line = text;
        return true;
    }

    // Stops the reading at the current line and frees what it gathered.
    bool too_long() {
        m_too_long = true;
        std::string().swap(m_carry);
        std::string().swap(m_line);
        return false;
    }

    // Reads the next block; false at end of file or on an error.
    bool fill() {
        m_position = 0;
        m_filled = 0;
        if (m_file == nullptr || m_error) {
            return false;
        }
        m_filled = std::fread(m_block.get(), 1, m_block_size, m_file.get());
        if (m_filled == 0 && std::ferror(m_file.get())) {
            m_error = true;
        }
        return m_filled != 0;
    }

    std::unique_ptr<FILE, FILE_CLOSER> m_file; // open trace file
    std::unique_ptr<char[]> m_block;           // current block of the file (not zero-filled)
    size_t m_block_size;                       // bytes of m_block
    size_t m_max_line;                         // longest line handed out, without its line end
    size_t m_position = 0;                     // first unread byte of the block
    size_t m_filled = 0;                       // bytes held in the block
    std::string m_carry;                       // start of a line that crosses blocks
    std::string m_line;                        // last line gathered from several blocks
    uint64_t m_line_number = 0;                // lines handed out (or reached, when too long)
    bool m_dropped_bom = false;                // the first line began with a byte-order mark
    bool m_too_long = false;                   // a line longer than m_max_line stopped the reading
    bool m_error = false;                      // an input error stopped the reading
};
