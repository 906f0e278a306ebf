// The run log's filter: what passes on to the terminal and what only the log keeps, whatever
// way the bytes are cut into reads (a marker may arrive in pieces).
#include "run_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string k_start = "\033_khbench-log\033\\";
const std::string k_end = "\033_khbench-end\033\\";

struct SPLIT {
    std::string shown;  // passed on
    std::string logged; // kept in the log
};

// Feeds `bytes` in reads of `piece` bytes.
SPLIT feed(const std::string& bytes, size_t piece) {
    RUN_LOG_FILTER filter;
    SPLIT split;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const std::string read = bytes.substr(at, piece);
        filter.feed(read.data(), read.size(), split.shown, split.logged);
    }
    return split;
}

TEST(RunLog, LogOnlyTextIsLoggedInItsPlaceAndNotShown) {
    struct CASE {
        std::string bytes;
        std::string shown;
        std::string logged;
    };
    const CASE cases[] = {
        {"RESULT 0 - Pass\n", "RESULT 0 - Pass\n", "RESULT 0 - Pass\n"},
        {"RESULT 0 - Pass\n" + k_start + "powercntl 1 1.8\n" + k_end + "RESULT 1 - Pass\n",
         "RESULT 0 - Pass\nRESULT 1 - Pass\n", "RESULT 0 - Pass\npowercntl 1 1.8\nRESULT 1 - Pass\n"},
        // The status line's control sequences pass on unchanged; an ESC that begins no marker too.
        {"\r\033[Ktest 1 of 2 | 0:01" + k_start + "info[1]: x\n" + k_end + "\033_other\033\\",
         "\r\033[Ktest 1 of 2 | 0:01\033_other\033\\",
         "\r\033[Ktest 1 of 2 | 0:01info[1]: x\n\033_other\033\\"},
        // A marker's beginning that turns out to be text is text.
        {"\033_khbench-lo" + std::string("g but not a marker\n"), "\033_khbench-log but not a marker\n",
         "\033_khbench-log but not a marker\n"},
    };
    for (const CASE& c : cases) {
        for (size_t piece : {c.bytes.size(), size_t(1), size_t(2), size_t(7)}) {
            const SPLIT split = feed(c.bytes, piece);
            EXPECT_EQ(split.shown, c.shown) << "reads of " << piece;
            EXPECT_EQ(split.logged, c.logged) << "reads of " << piece;
        }
    }
}

} // namespace
