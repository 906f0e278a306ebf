// Test command and process line grammar, database lookups and number helpers.
#include "pgmd_kh_generator.h"
#include "test_support.h"

namespace {

// The name of DUT row 0 in the listing test, used as the first field of well-formed lines.
const std::string D1 = "VV5GXB7N2F40C2";
using FIELDS = std::vector<std::string>;

class CommandLanguage : public testing::Test {
protected:
    PGMD_KH_GENERATOR m_gen; // stateless for these operations
};

TEST_F(CommandLanguage, ParsesTestCommandsFieldByField) {
    struct CASE {
        std::string line;
        FIELDS fields;
    };
    // A field starts after each '@' and ends one character before the next '@'; the last field
    // runs to a '#' or to a " !" comment, and that comment is dropped.
    const CASE cases[] = {
        {"CMD t1 @" + D1 + " @Passive Serial @1.8 V @Micron QSPI 256Mb @Internal 25.0 Mhz",
         {D1, "Passive Serial", "1.8 V", "Micron QSPI 256Mb", "Internal 25.0 Mhz"}},
        {"CMD t1 @" + D1 + " @Passive Serial @1.8 V @Micron QSPI 256Mb @Internal 25.0 Mhz !Start new",
         {D1, "Passive Serial", "1.8 V", "Micron QSPI 256Mb", "Internal 25.0 Mhz"}},
        // '#' ends the last field wherever a '!' stands.
        {"CMD @a @Fast Passive Parallel x8 @c @d @e ! x # y",
         {"a", "Fast Passive Parallel x8", "c", "d", "e ! x"}},
        {"CMD @a @b @c @d @e #note", {"a", "b", "c", "d", "e"}},
        // A sixth '@' stays inside field 5.
        {"CMD @a @b @c @d @e @f", {"a", "b", "c", "d", "e @f"}},
        // Only the one character before each marker is dropped, whatever it is.
        {"CMDx@a  @b_@c @d @e", {"a ", "b", "c", "d", "e"}},
        // Empty fields between adjacent markers.
        {"CMD @@@@@", {"", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_gen.parse_test_cmd(c.line), c.fields) << c.line;
    }
    // A PROCESS line is not a test command, so it yields no fields instead of raising an error.
    EXPECT_TRUE(m_gen.parse_test_cmd("PROCESS -Generate SOF @" + D1).empty());
}

TEST_F(CommandLanguage, ParsesProcessLines) {
    struct CASE {
        std::string line;
        PGMD_KH_PROCESS_TYPE type;
        bool minus;
        FIELDS fields;
    };
    // Each field goes to its table's slot and the others stay empty: JIC carries scheme, VCCPGM
    // and clock but no memory, PFL IP carries scheme and memory, and SOF and POF carry only the
    // DUT; '-' sets minus.
    const CASE cases[] = {
        {"PROCESS -Generate SOF @" + D1, PGMD_KH_PROCESS_GEN_SOF, true, {D1, "", "", "", ""}},
        {"PROCESS +Generate JIC @" + D1 + " @Active Serial x4 @3.3 V @Internal 100.0 Mhz",
         PGMD_KH_PROCESS_GEN_JIC,
         false,
         {D1, "Active Serial x4", "3.3 V", "", "Internal 100.0 Mhz"}},
        {"PROCESS +Generate PFL IP @" + D1 + " @Fast Passive Parallel x16 @P30 2Gb 16-bits CFI flash",
         PGMD_KH_PROCESS_GEN_PFL_IP,
         false,
         {D1, "Fast Passive Parallel x16", "", "P30 2Gb 16-bits CFI flash", ""}},
        {"PROCESS +Generate PFL POF @" + D1, PGMD_KH_PROCESS_GEN_PFL_POF, false, {D1, "", "", "", ""}},
    };
    for (const auto& c : cases) {
        // Both outputs start at values that differ from some expected results, so the test sees
        // that the parser writes them.
        PGMD_KH_PROCESS_TYPE type = PGMD_KH_PROCESS_GEN_SOF;
        bool minus = false;
        EXPECT_EQ(m_gen.parse_test_process(type, minus, c.line), c.fields) << c.line;
        EXPECT_EQ(type, c.type) << c.line;
        EXPECT_EQ(minus, c.minus) << c.line;
    }
    PGMD_KH_PROCESS_TYPE type = PGMD_KH_PROCESS_GEN_SOF;
    bool minus = true;
    // On a line that is not a PROCESS line, both outputs are still reset, to no process type and
    // no minus, and no fields come back.
    EXPECT_TRUE(m_gen.parse_test_process(type, minus, "CMD @a @b @c @d @e").empty());
    EXPECT_EQ(type, PGMD_KH_PROCESS_NONE);
    EXPECT_FALSE(minus);
}

TEST_F(CommandLanguage, MalformedLinesAreInternalErrors) {
    // These are outputs only; each case checks just the error text, so they are never read.
    PGMD_KH_PROCESS_TYPE type;
    bool minus;
    struct CASE {
        std::function<void()> action;
        const char* condition;
    };
    // Each action must raise an internal error whose condition text equals the one listed. A
    // leading blank breaks the CMD header, the JIC case has too few '@' fields, and "!x" has no
    // character before its mark to cut from.
    const CASE cases[] = {
        {[&] { m_gen.parse_test_cmd("TEST @a @b @c @d @e"); }, "type != PGMD_KH_INVALID_TEST"},
        {[&] { m_gen.check_test_header(" CMD @a"); }, "type != PGMD_KH_INVALID_TEST"},
        {[&] { m_gen.parse_test_cmd("CMD @a @b @c"); },
         "start_index != STL_STRING::npos && end_index != STL_STRING::npos"},
        {[&] { m_gen.parse_test_cmd("CMD no fields"); },
         "start_index != STL_STRING::npos && end_index != STL_STRING::npos"},
        {[&] { m_gen.parse_test_process(type, minus, "PROCESS Generate SOF @a"); },
         "start_index > 0 && start_index != STL_STRING::npos"},
        {[&] { m_gen.parse_test_process(type, minus, "PROCESS +Generate SOF"); },
         "start_index != STL_STRING::npos && end_index != STL_STRING::npos"},
        {[&] { m_gen.parse_test_process(type, minus, "PROCESS +Generate BIT @a"); },
         "Invalid process string"},
        {[&] { m_gen.parse_test_process(type, minus, "PROCESS +Generate JIC @a @b"); },
         "start_index != STL_STRING::npos && end_index != STL_STRING::npos"},
        {[&] {
             std::string line = "!x";
             m_gen.remove_comment(&line);
         },
         "index > 0"},
        {[&] { m_gen.get_dut_index("nonesuch", false); }, "status"},
        {[&] { m_gen.convert_one_hot_enum_to_index(0); }, "one_hot_enum != 0"},
        {[&] { m_gen.convert_one_hot_enum_to_index(6); }, "one_hot_enum == 0"},
        {[&] { m_gen.get_addr(2, "0x10"); }, "check_all_hex(addr, addr_int)"},
        {[&] { m_gen.get_addr(0, "10"); }, "div != 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internal_error_of(c.action), c.condition);
    }
}

TEST_F(CommandLanguage, RemoveCommentCutsFromTheBlankBeforeTheMark) {
    std::string line = "CMD @a @b @c @d @e !Start new";
    // The second call finds no mark and leaves the line as it is.
    m_gen.remove_comment(&line);
    EXPECT_EQ(line, "CMD @a @b @c @d @e");
    m_gen.remove_comment(&line);
    EXPECT_EQ(line, "CMD @a @b @c @d @e");
}

TEST_F(CommandLanguage, DatabaseLookupAcceptsLongShortAndNumberForms) {
    struct CASE {
        DWORD table;
        std::string value;
        bool found;
        DWORD index;
    };
    // Short names match regardless of case, as do long names; a row number is accepted only below
    // the table's row count. On a miss the index is set to the row count, for example 6 for
    // schemes and 4 for VCCPGM. A number too big for a DWORD gives 0xFFFFFFFF instead of wrapping.
    const CASE cases[] = {
        {PGMD_KH_SCHEME_INDEX, "FPPX16", true, 2},
        {PGMD_KH_SCHEME_INDEX, "fppx16", true, 2},
        {PGMD_KH_SCHEME_INDEX, "Fast Passive Parallel x16", true, 2},
        {PGMD_KH_SCHEME_INDEX, "passive serial", true, 0},
        {PGMD_KH_SCHEME_INDEX, "2", true, 2},
        {PGMD_KH_SCHEME_INDEX, "5", true, 5},
        {PGMD_KH_SCHEME_INDEX, "6", false, 6},
        {PGMD_KH_SCHEME_INDEX, "", true, 0},
        {PGMD_KH_SCHEME_INDEX, "4294967296", false, 0xFFFFFFFF}, // too big never wraps to a row
        {PGMD_KH_SCHEME_INDEX, "Serial", false, 6},
        {PGMD_KH_FLASH_CARD_INDEX, "6", true, 6},
        {PGMD_KH_VCCPGM_INDEX, "1_8v", true, 0},
        {PGMD_KH_VCCPGM_INDEX, "1.8 V", true, 0},
        {PGMD_KH_VCCPGM_INDEX, "1.8", false, 4},
        {PGMD_KH_FLASH_INDEX, "qfm1", true, 6},
        {PGMD_KH_DUT_INDEX, "qv5gxa5", true, 1},
        {PGMD_KH_FREQ_INDEX, "DCLK", true, 5},
    };
    for (const auto& c : cases) {
        DWORD index = 99;
        EXPECT_EQ(m_gen.get_database_index(c.table, c.value, index), c.found) << c.value;
        EXPECT_EQ(index, c.index) << c.value;
    }
    // With false, the long name of DUT row 2 gives 2; with true, its short name gives 3.
    EXPECT_EQ(m_gen.get_dut_index("TV5GXA3N2F27C3", false), 2u);
    EXPECT_EQ(m_gen.get_dut_index("tv5gxa3", true), 3u);
}

TEST_F(CommandLanguage, NameAndNumberHelpers) {
    EXPECT_EQ(m_gen.long_to_short_name(PGMD_KH_SCHEME_INDEX, "Active Serial x4"), "asx4");
    // Long names are matched exactly here, so a lowercase long name has no short name.
    EXPECT_EQ(m_gen.long_to_short_name(PGMD_KH_SCHEME_INDEX, "active serial x4"), "");
    EXPECT_EQ(m_gen.active_scheme_type("Active Serial"), 16u);
    EXPECT_EQ(m_gen.active_scheme_type("Active Serial x4"), 32u);
    EXPECT_EQ(m_gen.active_scheme_type("asx4"), 0u);
    EXPECT_EQ(m_gen.convert_one_hot_enum_to_index(1), 0u);
    EXPECT_EQ(m_gen.convert_one_hot_enum_to_index(0x80000000), 31u);

    DWORD value = 7;
    // A 0x prefix is not hex digits, and on failure the value is cleared to 0.
    EXPECT_FALSE(m_gen.check_all_hex("0x10", value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(m_gen.check_all_hex("ff", value));
    EXPECT_EQ(value, 255u);
    // Leading zeros are allowed in decimal, and a letter fails the check and clears the value.
    EXPECT_TRUE(m_gen.check_all_digit("0042", value));
    EXPECT_EQ(value, 42u);
    EXPECT_FALSE(m_gen.check_all_digit("4a", value));
    EXPECT_EQ(value, 0u);
}

TEST_F(CommandLanguage, PageOneAddressesOfTheDutImages) {
    EXPECT_EQ(m_gen.get_addr(2, "02100000"), 0x00D50000u);
    EXPECT_EQ(m_gen.get_addr(2, "01100000"), 0x006E0000u);
    EXPECT_EQ(m_gen.get_addr(2, "00700000"), 0x002E0000u);
    // The overload that takes the text first returns 8 hex digits with no prefix; the loop checks
    // this for each DUT row from 1 up.
    EXPECT_EQ(m_gen.get_addr("00700000", 2), "002E0000");
    for (DWORD row = 1; row < PGMD_KH_DUT_INFO_COUNT; ++row) {
        EXPECT_EQ(m_gen.get_addr(PGMD_KH_DUT_INFO_LIST[row].image_size, 2).size(), 8u);
    }
}

} // namespace
