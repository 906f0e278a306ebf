// The line reader's limits, which every text input of the tree keeps: a line
// longer than the line limit and a file beyond the size limit stop the reading
// with a message naming the file (and the line), from a file or a stream, whatever
// the block size; a folder is refused when it is opened; readers that stream have
// no size limit. (Lines across blocks, line ends and the byte-order mark are
// tested through the trace tools' reader in tests/unit/trace.)
#include "line_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

class LineReader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "khbench_lines.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string m_dir; // a folder of this test's own
};

struct READ {
    std::vector<std::string> lines; // handed out before the reading ended
    std::string problem;            // why it ended early ("" at the end of the file)
};

READ read_all(LINE_READER& reader) {
    READ read;
    std::string_view line;
    while (reader.next_line(line)) {
        read.lines.emplace_back(line);
        EXPECT_EQ(reader.line_number(), read.lines.size());
    }
    read.problem = reader.problem();
    return read;
}

// The same text read from a pipe, as standard input would be: its size is not known
// beforehand, so the size limit stops the reading where it is passed.
READ read_through_pipe(const std::string& text, const LINE_LIMITS& limits) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&text, fd = fds[1]] {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    FILE* stream = ::fdopen(fds[0], "rb");
    READ read;
    {
        LINE_READER reader(stream, "-", limits);
        read = read_all(reader);
    }
    std::fclose(stream); // the reader leaves a stream it did not open to its owner
    writer.join();
    return read;
}

TEST_F(LineReader, LineAndSizeLimitsStopTheReadingWithTheFileAndLine) {
    struct CASE {
        std::string text;
        std::vector<std::string> file_lines; // read from a file before it stops
        std::vector<std::string> pipe_lines; // read from a pipe before it stops
        std::string problem;                 // with F for the file's name
    };
    // Lines of at most 5 bytes, at most 20 bytes in all.
    const CASE cases[] = {
        {"ab\r\n12345\r\nxyz", {"ab", "12345", "xyz"}, {"ab", "12345", "xyz"}, ""},
        {"12345\n12345\n12345\n1\n", {"12345", "12345", "12345", "1"}, {"12345", "12345", "12345", "1"}, ""},
        {"ab\n123456\nnever\n", {"ab"}, {"ab"}, "F:2: line longer than 5 bytes"},
        {"1234567890123", {}, {}, "F:1: line longer than 5 bytes"},
        // A file beyond the size is refused before anything is read; a stream stops where it
        // passes the size, however the blocks fall, and hands out no line of that block.
        {"12345\n12345\n12345\n12\n", {}, {"*"}, "F: file larger than 20 bytes"},
        {std::string(64, '\n'), {}, {"*"}, "F: file larger than 20 bytes"},
    };
    for (const CASE& c : cases) {
        for (const size_t block : {1u, 2u, 7u, 64u}) {
            SCOPED_TRACE(testing::PrintToString(c.text) + " block " + std::to_string(block));
            const LINE_LIMITS limits{5, 20, block};
            const std::string path = write("list.txt", c.text);
            LINE_READER reader(path, limits);
            const READ from_file = read_all(reader);
            EXPECT_EQ(from_file.lines, c.file_lines);
            EXPECT_EQ(from_file.problem, c.problem.empty() ? "" : path + c.problem.substr(1));
            EXPECT_EQ(reader.line_too_long(), c.problem.find("line longer") != std::string::npos);
            EXPECT_EQ(reader.file_too_large(), c.problem.find("larger than") != std::string::npos);

            const READ from_pipe = read_through_pipe(c.text, limits);
            if (c.pipe_lines != std::vector<std::string>{"*"}) {
                EXPECT_EQ(from_pipe.lines, c.pipe_lines);
            } else {
                EXPECT_LE(from_pipe.lines.size(), 20u); // whatever came before the block that passed it
            }
            EXPECT_EQ(from_pipe.problem, c.problem.empty() ? "" : "-" + c.problem.substr(1));
        }
    }
}

// What a user may name by mistake: a folder, a file that is not there, an endless device.
TEST_F(LineReader, FoldersMissingFilesAndEndlessDevicesAreRefused) {
    LINE_READER folder(m_dir);
    EXPECT_FALSE(folder.is_open());
    EXPECT_EQ(folder.system_error(), EISDIR);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_all(folder).problem, m_dir + ": a folder, not a file");

    LINE_READER missing(m_dir + "/none.txt");
    EXPECT_FALSE(missing.is_open());
    EXPECT_EQ(missing.system_error(), ENOENT);
    EXPECT_EQ(read_all(missing).problem, m_dir + "/none.txt: cannot be read: No such file or directory");

    // /dev/zero has no line end: the first line is too long, for a reader that keeps a
    // file and for one that streams alike, after one line's worth of reading.
    for (const LINE_LIMITS& limits : {LINE_LIMITS{}, LINE_STREAM_LIMITS}) {
        LINE_READER zero("/dev/zero", limits);
        ASSERT_TRUE(zero.is_open());
        EXPECT_EQ(read_all(zero).problem, "/dev/zero:1: line longer than 1048576 bytes");
    }
}

TEST_F(LineReader, StreamingReadersHaveNoSizeLimit) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "1234\n";
    }
    const LINE_LIMITS streaming{5, LINE_NO_SIZE_LIMIT, 7};
    LINE_READER reader(write("long.trace", text), streaming);
    const READ from_file = read_all(reader);
    EXPECT_EQ(from_file.lines.size(), 1000u);
    EXPECT_EQ(from_file.problem, "");
    const READ from_pipe = read_through_pipe(text, streaming);
    EXPECT_EQ(from_pipe.lines.size(), 1000u);
    EXPECT_EQ(from_pipe.problem, "");
}

// A whole file for a parser of text: its lines, each ended by "\n" (line ends and a
// byte-order mark as the reader hands them out), or nothing and the reader's message.
TEST_F(LineReader, WholeFilesForParsersOfText) {
    std::string text = "stale";
    std::string error = "stale";
    EXPECT_TRUE(line_read_file(write("a.khs", "\xEF\xBB\xBFslot 0 empty\r\n\nfault x"), text, error));
    EXPECT_EQ(text, "slot 0 empty\n\nfault x\n");
    EXPECT_EQ(error, "");

    const std::string path = write("b.khs", "ok\n" + std::string(LINE_MAX_LENGTH + 1, 'x') + "\n");
    EXPECT_FALSE(line_read_file(path, text, error));
    EXPECT_EQ(text, "");
    EXPECT_EQ(error, path + ":2: line longer than 1048576 bytes");
    EXPECT_FALSE(line_read_file(m_dir, text, error));
    EXPECT_EQ(error, m_dir + ": a folder, not a file");
}

} // namespace
