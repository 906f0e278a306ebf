// LINE_READER (see the header): opening and its checks, reading blocks within
// the size limit, the messages, and reading a whole file for a parser of text.
// The loop that hands out lines stays in the header, inline, for the trace tools
// that read hundreds of megabytes through it.
#include "line_reader.h"

#include <cerrno>
#include <sys/stat.h>

// The block is allocated even when the open fails. CANNOT_OPEN makes next_line return false at
// once, and problem() reports the saved errno.
LINE_READER::LINE_READER(const std::string& path, const LINE_LIMITS& limits)
    : m_name(path), m_limits(limits), m_block(std::make_unique_for_overwrite<char[]>(limits.block_size)) {
    m_file.reset(std::fopen(path.c_str(), "rb"));
    if (m_file == nullptr) {
        m_errno = errno;
        m_stop = STOP::CANNOT_OPEN;
        return;
    }
    check_opened();
}

// The closer is told not to close the caller's stream. A null stream is reported as EBADF.
LINE_READER::LINE_READER(FILE* stream, const std::string& name, const LINE_LIMITS& limits)
    : m_file(stream, LINE_FILE_CLOSER{false}), m_name(name), m_limits(limits),
      m_block(std::make_unique_for_overwrite<char[]>(limits.block_size)) {
    if (m_file == nullptr) {
        m_errno = EBADF;
        m_stop = STOP::CANNOT_OPEN;
        return;
    }
    check_opened();
}

LINE_READER::~LINE_READER() = default;

void LINE_READER::check_opened() {
    struct stat info {};
    // A failed fstat does not stop anything here; fill's ferror check reports the problem later.
    if (::fstat(::fileno(m_file.get()), &info) != 0) {
        return; // the reading will say what is wrong
    }
    if (S_ISDIR(info.st_mode)) {
        m_file.reset();
        m_stop = STOP::FOLDER;
        // errno is set as well, so a caller that checks errno right after construction sees
        // EISDIR. Resetting m_file makes is_open() false.
        m_errno = errno = EISDIR;
    } else if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > m_limits.max_bytes) {
        stop(STOP::FILE_TOO_LARGE);
    }
}

bool LINE_READER::stop(STOP why) {
    m_stop = why;
    // Swapping with an empty string frees the capacity as well as the contents, so memory is
    // returned after an overlong line.
    std::string().swap(m_carry);
    std::string().swap(m_line);
    return false;
}

bool LINE_READER::fill() {
    m_position = 0;
    m_filled = 0;
    if (m_file == nullptr || m_stop != STOP::NONE) {
        return false;
    }
    // Cleared so that an ferror without an errno leaves m_errno at 0, which problem() reports as
    // "read error".
    errno = 0;
    m_filled = std::fread(m_block.get(), 1, m_limits.block_size, m_file.get());
    if (m_filled == 0) {
        if (std::ferror(m_file.get())) {
            m_errno = errno;
            stop(STOP::READ_ERROR);
        }
        return false;
    }
    m_total += m_filled;
    // The limit applies after a block is counted. With a 64 MiB limit and 64 KiB blocks, a file of
    // exactly 64 MiB passes, while the block that carries the total one byte further is dropped
    // whole and none of its lines are handed out.
    if (m_total > m_limits.max_bytes) {
        m_filled = 0;
        return stop(STOP::FILE_TOO_LARGE);
    }
    return true;
}

std::string LINE_READER::problem() const {
    const auto reason = [this] { return std::string(m_errno != 0 ? std::strerror(m_errno) : "read error"); };
    switch (m_stop) {
    case STOP::NONE:
        return "";
    case STOP::CANNOT_OPEN:
    case STOP::READ_ERROR:
        return m_name + ": cannot be read: " + reason();
    case STOP::FOLDER:
        return m_name + ": a folder, not a file";
    case STOP::LINE_TOO_LONG:
        return m_name + ":" + std::to_string(m_line_number) + ": line longer than " +
               std::to_string(m_limits.max_line) + " bytes";
    case STOP::FILE_TOO_LARGE:
        return m_name + ": file larger than " + std::to_string(m_limits.max_bytes) + " bytes";
    }
    return "";
}

// Every line gets a "\n", so CRLF endings, a byte-order mark and a missing final newline all come
// out the same. On any problem the text is freed and only `error` remains.
bool line_read_file(const std::string& path, std::string& text, std::string& error,
                    const LINE_LIMITS& limits) {
    text.clear();
    error.clear();
    LINE_READER reader(path, limits);
    std::string_view line;
    while (reader.next_line(line)) {
        text.append(line);
        text += '\n';
    }
    error = reader.problem();
    if (!error.empty()) {
        std::string().swap(text);
        return false;
    }
    return true;
}
