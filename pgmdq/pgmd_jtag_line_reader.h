// Streaming line reader for trace files and tagged debug files: the tree's one
// line reader (lines/line_reader.h) with the limits of a reader that streams.
// Lines come as views into a block of the file, without "\n", one trailing "\r"
// or a leading byte-order mark; a line longer than the limit (1 MiB by default,
// far beyond any trace line) stops the reading there, and there is no size
// limit, so memory stays one block plus one limit-long line whatever the file
// holds (even /dev/zero) and however long a capture runs.
#pragma once

#include "line_reader.h"

#include <string>

// Longest line the trace tools read, without its line end.
constexpr size_t PGMD_JTAG_MAX_LINE_LENGTH = LINE_MAX_LENGTH;

class PGMD_JTAG_LINE_READER : public LINE_READER {
public:
    explicit PGMD_JTAG_LINE_READER(const std::string& path, size_t block_size = LINE_STREAM_LIMITS.block_size,
                                   size_t max_line = PGMD_JTAG_MAX_LINE_LENGTH)
        : LINE_READER(path, LINE_LIMITS{max_line, LINE_NO_SIZE_LIMIT, block_size}) {}
};
