// The text helpers of the general utility library that readers of user input share:
// control characters shown escaped, and the known name nearest to a mistyped one.
#include "gen/gen.h"

#include <gtest/gtest.h>

namespace {

TEST(GenEscapeControlCharacters, ShowsControlCharactersAsText) {
    struct CASE {
        std::string text;
        std::string shown;
    };
    const CASE cases[] = {
        {"CMD a @VV5GXB7N2F40C2 @Passive Serial", "CMD a @VV5GXB7N2F40C2 @Passive Serial"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"line\r\nnext", "line\\r\\nnext"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},                                                   // CSI as a C1 control in UTF-8
        {"caf\xc3\xa9 \xc2\xb5s \\path", "caf\xc3\xa9 \xc2\xb5s \\path"}, // other UTF-8 and '\' unchanged
        {"\xc2", "\xc2"},                                                 // a cut sequence is left alone
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(gen_escape_control_characters(c.text), c.shown) << c.shown;
    }
}

TEST(GenNearestName, SuggestsOnlyNamesNearEnoughToBeMeant) {
    const std::vector<std::string> keys = {"jtag_server", "jtag_busy_poll_us", "hub_cable",
                                           "dut_cable",   "debug_level",       "default_bench"};
    const std::vector<std::string> commands = {"list",   "plan",     "run",      "raw",
                                               "report", "generate", "configure"};
    struct CASE {
        std::string name;
        const std::vector<std::string>* known;
        std::string nearest;
    };
    const CASE cases[] = {
        {"jtag_sever", &keys, "jtag_server"},  // a letter left out
        {"JTAG_SERVER", &keys, "jtag_server"}, // case does not count
        {"hub_calbe", &keys, "hub_cable"},     // two letters swapped: one edit
        {"dut-cable", &keys, "dut_cable"},
        {"default", &keys, "default_bench"}, // the start of one name
        {"debug", &keys, "debug_level"},
        {"plna", &commands, "plan"},
        {"rnu", &commands, "run"},
        {"rum", &commands, "run"}, // run and raw: the nearer wins
        {"confgure", &commands, "configure"},
        {"gen", &commands, "generate"},
        {"re", &commands, ""}, // too short to say
        {"rep", &commands, "report"},
        {"r", &commands, ""},
        {"x", &commands, ""}, // one edit from nothing it resembles
        {"status", &commands, ""},
        {"power_host", &keys, ""},
        {"", &commands, ""},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(gen_nearest_name(c.name, *c.known), c.nearest) << c.name;
    }
    EXPECT_EQ(gen_nearest_name("jtag", keys), ""); // the start of two names
}

TEST(GenEditDistance, CountsEditsWithSwapsAsOne) {
    EXPECT_EQ(gen_edit_distance("", ""), 0u);
    EXPECT_EQ(gen_edit_distance("abc", ""), 3u);
    EXPECT_EQ(gen_edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(gen_edit_distance("json", "jsno"), 1u);
    EXPECT_EQ(gen_edit_distance("Plan", "pLAN"), 0u);
}

} // namespace
