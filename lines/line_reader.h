// LINE_READER: the one reader of text files line by line, with the limits that
// keep every input of khbench's programs cheap whatever it holds.
//
// Rules every reader of lines follows through this class:
//   - A line is handed out as a view into the reader's block (no copy), without
//     its "\n" and without one trailing "\r", so files with either line ending
//     read the same. A UTF-8 byte-order mark at the start of the file is dropped.
//   - A line longer than LINE_MAX_LENGTH (1 MiB, far beyond any line a person or a
//     tool of this system writes) stops the reading at that line; the reader never
//     gathers more of it.
//   - A reader that keeps what it reads (a test list, a settings file, a scenario,
//     the part list) stops at LINE_MAX_FILE_SIZE bytes (64 MiB); a regular file
//     larger than that is refused before anything is read. Readers that stream
//     (traces) take LINE_STREAM_LIMITS, without a size limit: their memory stays
//     one block plus one line whatever the length of the file.
//   - A folder is refused when it is opened (is_open() false, errno EISDIR).
// So /dev/zero, a folder, `yes | khbench plan -` or a runaway file end with a
// message in bounded memory. problem() is that message, naming the file and,
// where it matters, the line as an editor counts it (from 1):
//   "FILE:LINE: line longer than 1048576 bytes"
//   "FILE: file larger than 67108864 bytes"
//   "FILE: a folder, not a file"
//   "FILE: cannot be read: REASON"
// Callers put it into their own error path (exit status 4 for the front end's
// input files) unchanged, so every input of the tree reports these alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// Longest line handed out, without its line end.
constexpr size_t LINE_MAX_LENGTH = size_t(1) << 20;
// Most bytes a reader that keeps a whole file reads.
constexpr uint64_t LINE_MAX_FILE_SIZE = uint64_t(64) << 20;
// No size limit (readers that stream).
constexpr uint64_t LINE_NO_SIZE_LIMIT = UINT64_MAX;

struct LINE_LIMITS {
    size_t max_line = LINE_MAX_LENGTH;       // longest line handed out, without its line end
    uint64_t max_bytes = LINE_MAX_FILE_SIZE; // bytes read at most (LINE_NO_SIZE_LIMIT: any number)
    size_t block_size = size_t(1) << 16;     // bytes read at a time
};
// The limits of a reader that streams: the line limit, no size limit, large blocks.
constexpr LINE_LIMITS LINE_STREAM_LIMITS{LINE_MAX_LENGTH, LINE_NO_SIZE_LIMIT, size_t(1) << 18};

// Closes the file a LINE_READER opened, and leaves a stream its caller opened.
struct LINE_FILE_CLOSER {
    bool owned = true; // false for a stream the caller opened
    void operator()(FILE* file) const {
        if (owned) {
            std::fclose(file);
        }
    }
};

class LINE_READER {
public:
    // Reads the file at `path`, named so in messages.
    explicit LINE_READER(const std::string& path, const LINE_LIMITS& limits = {});
    // Reads an open stream (standard input), named `name` in messages; the stream is not closed.
    LINE_READER(FILE* stream, const std::string& name, const LINE_LIMITS& limits = {});
    ~LINE_READER();
    LINE_READER(const LINE_READER&) = delete;
    LINE_READER& operator=(const LINE_READER&) = delete;

    // False when the file could not be opened or is a folder (errno, and
    // system_error(), tell which: ENOENT, EACCES, EISDIR, ...).
    bool is_open() const { return m_file != nullptr; }
    // The system's error number of a file that could not be opened or read (0: none).
    int system_error() const { return m_errno; }
    // True when reading stopped on an input error rather than at end of file.
    bool has_error() const { return m_stop == STOP::READ_ERROR; }
    // True when reading stopped at a line longer than the limit.
    bool line_too_long() const { return m_stop == STOP::LINE_TOO_LONG; }
    // True when reading stopped at the size limit.
    bool file_too_large() const { return m_stop == STOP::FILE_TOO_LARGE; }
    // Number (from 1) of the last line handed out, or of the line that was too long.
    uint64_t line_number() const { return m_line_number; }
    // The name of the file in messages.
    const std::string& name() const { return m_name; }
    // Why the reading could not start or stopped before the end of the file, as a
    // user reads it (see the top of this file); "" when nothing went wrong (yet).
    std::string problem() const;

    // The unread rest of the current block when the next line begins there and
    // no line is being gathered across blocks (empty otherwise, and before the
    // first line). With consume_lines, lets a caller decode lines of one fixed
    // shape in place instead of asking for them one by one.
    std::string_view buffered() const {
        if (!m_carry.empty() || m_stop != STOP::NONE || m_line_number == 0) {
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

    // Hands out the next line; false at end of file, on an input error, at a line
    // longer than the limit or at the size limit.
    bool next_line(std::string_view& line) {
        while (m_stop == STOP::NONE) {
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
            if (m_carry.size() > m_limits.max_line + k_bom.size() + 1) {
                ++m_line_number;
                return stop(STOP::LINE_TOO_LONG);
            }
            if (!fill()) {
                if (m_carry.empty() || m_stop != STOP::NONE) {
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
    // What ended the reading before the end of the file.
    enum class STOP { NONE, CANNOT_OPEN, FOLDER, READ_ERROR, LINE_TOO_LONG, FILE_TOO_LARGE };
    static constexpr std::string_view k_bom = "\xEF\xBB\xBF"; // UTF-8 byte-order mark

    // Checks what was opened: a folder is refused, a regular file beyond the size limit too.
    void check_opened();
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
        if (text.size() > m_limits.max_line) {
            return stop(STOP::LINE_TOO_LONG);
        }
        line = text;
        return true;
    }
    // Stops the reading for `why` and frees what it gathered; false.
    bool stop(STOP why);
    // Reads the next block; false at end of file, on an error or at the size limit.
    bool fill();

    std::unique_ptr<FILE, LINE_FILE_CLOSER> m_file; // the file being read (null: not open)
    std::string m_name;                             // the file in messages
    LINE_LIMITS m_limits;                           // line and size limits, block size
    std::unique_ptr<char[]> m_block;                // current block of the file (not zero-filled)
    size_t m_position = 0;                          // first unread byte of the block
    size_t m_filled = 0;                            // bytes held in the block
    uint64_t m_total = 0;                           // bytes read from the file so far
    std::string m_carry;                            // start of a line that crosses blocks
    std::string m_line;                             // last line gathered from several blocks
    uint64_t m_line_number = 0;                     // lines handed out (or reached, when too long)
    bool m_dropped_bom = false;                     // the first line began with a byte-order mark
    STOP m_stop = STOP::NONE;                       // what ended the reading early
    int m_errno = 0;                                // the system's reason for CANNOT_OPEN and READ_ERROR
};

// Reads the whole text file at `path` within `limits` for a parser that takes text:
// its lines as next_line hands them out, each followed by "\n". False with `error`
// set to the reader's problem() when the file cannot be read whole.
bool line_read_file(const std::string& path, std::string& text, std::string& error,
                    const LINE_LIMITS& limits = {});
