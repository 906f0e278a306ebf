// The scan accumulator (hex text of any length, word boundaries, reuse after
// clear) and the streaming line reader (lines across blocks, line ends, long
// lines, the line-length limit, a byte-order mark).
#include "pgmd_jtag_line_reader.h"
#include "pgmd_jtag_scan_bits.h"
#include "trace_test_support.h"

#include <random>

namespace {

// Hex text of a bit sequence computed the slow, obvious way: digit k from the
// right holds bits 4k..4k+3.
std::string reference_hex(const std::vector<bool>& bits) {
    const size_t digits = (bits.size() + 3) / 4;
    std::string text;
    for (size_t d = digits; d-- > 0;) {
        unsigned value = 0;
        for (unsigned b = 0; b < 4; ++b) {
            const size_t i = 4 * d + b;
            if (i < bits.size() && bits[i]) {
                value |= 1u << b;
            }
        }
        text += "0123456789ABCDEF"[value];
    }
    return text;
}

TEST(ScanBits, HexTextMatchesBitOrderForEveryLengthAcrossWordBoundaries) {
    std::mt19937 random(7);
    PGMD_JTAG_SCAN_BITS scan; // reused: clear must forget the previous scan
    for (unsigned length = 1; length <= 260; ++length) {
        std::vector<bool> bits;
        scan.clear();
        for (unsigned i = 0; i < length; ++i) {
            bits.push_back(random() & 1);
            scan.append(bits.back());
        }
        std::string text;
        scan.append_hex(text);
        ASSERT_EQ(text, reference_hex(bits)) << "length " << length;
        ASSERT_EQ(scan.count(), length);
        uint64_t low = 0;
        for (unsigned i = 0; i < length && i < 64; ++i) {
            low |= static_cast<uint64_t>(bits[i]) << i;
        }
        ASSERT_EQ(scan.low_word(), low) << "length " << length;
    }
}

TEST(ScanBits, EmptyScanPrintsNothing) {
    PGMD_JTAG_SCAN_BITS scan;
    std::string text = "x";
    scan.append_hex(text);
    EXPECT_EQ(text, "x");
    EXPECT_EQ(scan.low_word(), 0u);
}

std::vector<std::string> read_all(const std::string& path, size_t block_size) {
    PGMD_JTAG_LINE_READER reader(path, block_size);
    EXPECT_TRUE(reader.is_open());
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next_line(line)) {
        lines.emplace_back(line);
    }
    EXPECT_FALSE(reader.has_error());
    return lines;
}

TEST(LineReader, SplitsLinesWhateverTheBlockSize) {
    TEMP_FOLDER folder;
    const std::string long_line(5000, 'x');
    const std::string path =
        folder.write("lines.txt", "first\r\n\nthird line\n" + long_line + "\r\n\r\nlast without end");
    const std::vector<std::string> expected = {"first", "", "third line", long_line, "", "last without end"};
    for (const size_t block : {1u, 2u, 3u, 7u, 64u, 1u << 18}) {
        EXPECT_EQ(read_all(path, block), expected) << "block " << block;
    }
}

// A line longer than the limit stops the reading at that line, whatever the
// block size; the line number says which line it was.
TEST(LineReader, LineLongerThanTheLimitStopsTheReading) {
    TEMP_FOLDER folder;
    struct CASE {
        std::string text;
        std::vector<std::string> lines; // read before the reading stops
        uint64_t long_line;             // 0: the file reads to its end
    };
    const CASE cases[] = {
        {"ab\r\n12345\r\n123456\nnever\n", {"ab", "12345"}, 3},
        {"12345\n\n123456", {"12345", ""}, 3},
        {"1234567890123", {}, 1},
        {"12345\r\n12345", {"12345", "12345"}, 0},
    };
    for (const CASE& c : cases) {
        const std::string path = folder.write("lines.txt", c.text);
        for (const size_t block : {1u, 2u, 3u, 7u, 64u}) {
            SCOPED_TRACE(c.text + " block " + std::to_string(block));
            PGMD_JTAG_LINE_READER reader(path, block, 5);
            std::vector<std::string> lines;
            std::string_view line;
            while (reader.next_line(line)) {
                lines.emplace_back(line);
                EXPECT_EQ(reader.line_number(), lines.size());
            }
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(reader.line_too_long(), c.long_line != 0);
            if (c.long_line != 0) {
                EXPECT_EQ(reader.line_number(), c.long_line);
            }
            EXPECT_FALSE(reader.has_error());
        }
    }
}

// A UTF-8 byte-order mark (as spreadsheet exports write) is not part of the
// first line; anywhere else it is text.
TEST(LineReader, ByteOrderMarkAtTheStartIsDropped) {
    TEMP_FOLDER folder;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string path = folder.write("bom.txt", bom + "TMS TCK\n" + bom + "x\n");
    for (const size_t block : {1u, 2u, 4u, 64u}) {
        EXPECT_EQ(read_all(path, block), (std::vector<std::string>{"TMS TCK", bom + "x"})) << block;
    }
    EXPECT_EQ(read_all(folder.write("only.txt", bom), 2), std::vector<std::string>{});
}

TEST(LineReader, EmptyFileAndMissingFile) {
    TEMP_FOLDER folder;
    EXPECT_TRUE(read_all(folder.write("empty.txt", ""), 16).empty());
    EXPECT_EQ(read_all(folder.write("one.txt", "\n"), 16), std::vector<std::string>{""});
    PGMD_JTAG_LINE_READER missing(folder.path("missing.txt"));
    EXPECT_FALSE(missing.is_open());
    std::string_view line;
    EXPECT_FALSE(missing.next_line(line));
}

TEST(LineReader, ReadingAFolderIsAnInputError) {
    TEMP_FOLDER folder;
    PGMD_JTAG_LINE_READER reader(folder.path(""));
    std::string_view line;
    if (reader.is_open()) {
        EXPECT_FALSE(reader.next_line(line));
        EXPECT_TRUE(reader.has_error());
    }
}

} // namespace
