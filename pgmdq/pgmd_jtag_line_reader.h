// Streaming line reader for trace files and tagged debug files.
//
// Reads the file in fixed blocks and hands out each line as a view into the
// block (no copy), without its "\n" and without one trailing "\r", so files
// with either line ending read the same. A line that crosses a block boundary
// is gathered in a carry-over string, so lines of any length are read whole;
// memory stays one block plus the longest line whatever the file length.
#pragma once

#include "fio/fio.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

class PGMD_JTAG_LINE_READER {
public:
    explicit PGMD_JTAG_LINE_READER(const std::string& path, size_t block_size = 1 << 18)
        : m_file(FIO_FILE_SYSTEM::fopen(path, "rb")),
          m_block(std::make_unique_for_overwrite<char[]>(block_size)), m_block_size(block_size) {}

    // False when the file could not be opened.
    bool is_open() const { return m_file != nullptr; }
    // True when reading stopped on an input error rather than at end of file.
    bool has_error() const { return m_error; }

    // Hands out the next line; false at end of file or on an input error.
    bool next_line(std::string_view& line) {
        for (;;) {
            const char* begin = m_block.get() + m_position;
            const char* end = m_block.get() + m_filled;
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
            if (newline != nullptr) {
                m_position += (newline - begin) + 1;
                if (m_carry.empty()) {
                    line = strip_return(std::string_view(begin, newline - begin));
                } else {
                    m_carry.append(begin, newline - begin);
                    m_line.swap(m_carry);
                    m_carry.clear();
                    line = strip_return(m_line);
                }
                return true;
            }
            m_carry.append(begin, end - begin);
            m_position = m_filled;
            if (!fill()) {
                if (m_carry.empty()) {
                    return false;
                }
                m_line.swap(m_carry); // last line without a line end
                m_carry.clear();
                line = strip_return(m_line);
                return true;
            }
        }
    }

private:
    struct FILE_CLOSER {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    static std::string_view strip_return(std::string_view text) {
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        return text;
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
    size_t m_position = 0;                     // first unread byte of the block
    size_t m_filled = 0;                       // bytes held in the block
    std::string m_carry;                       // start of a line that crosses blocks
    std::string m_line;                        // last line gathered from several blocks
    bool m_error = false;                      // an input error stopped the reading
};
