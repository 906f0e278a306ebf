// Template machinery of the file generator: keyword substitution against the
// DUT and PFL tables, line joining, flash-type line selection, template
// copies, the perl driver pieces, the debug-file judgement and the path and
// shell helpers (including the refusals of "rm -rf").
#include "pgmd_kh_generator.h"
#include "test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Returns the whole file as text, or an empty string when the file cannot be opened.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes the text exactly, with no line end added; errors are ignored.
void write_all(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Runs each test in a fresh working folder.
class GeneratorFiles : public ::testing::Test {
protected:
    // Each test gets a temp root named from the process id and the test name, so parallel runs and
    // reruns use different folders. Leftovers are removed first, then work/ becomes the current
    // folder, since the generator builds relative paths from it.
    void SetUp() override {
        m_old = fs::current_path();
        m_root =
            fs::temp_directory_path() / ("khgen_unit_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        m_work = m_root / "work";
        fs::create_directories(m_work);
        fs::current_path(m_work);
    }
    // The old folder is restored before the root is removed, because the current folder lies
    // inside the root.
    void TearDown() override {
        fs::current_path(m_old);
        fs::remove_all(m_root);
    }
    // Converts a copy of the lines in place and returns it. cmp is passed straight through as the
    // design-type flag.
    std::vector<std::string> convert_dut(std::vector<std::string> lines, DWORD dut, bool cmp) {
        m_gen.convert_file_data(lines.data(), static_cast<DWORD>(lines.size()), dut, cmp);
        return lines;
    }

    PGMD_KH_GENERATOR m_gen; // generator under test
    fs::path m_old;          // working folder before the test
    fs::path m_root;         // temporary root (work/ and outside/ below it)
    fs::path m_work;         // working folder of the test
};

TEST_F(GeneratorFiles, DutMarkersAreReplacedPerDutAndDesignType) {
    struct CASE {
        DWORD dut;
        bool cmp;
        std::string line;
        std::string expected;
    };
    // Markers are &KH_AUTO_...& pairs, and pins gain a leading "@". An unwired pin empties its
    // whole line. The cmp flag switches the design type, the name suffix, the remote update
    // address and the mode word together.
    const CASE cases[] = {
        // Two markers on one line are both replaced; pins gain "@".
        {1, false, "a &KH_AUTO_OSC_CLK& b &KH_AUTO_DUT_LED0& c", "a @AJ18 b @B27 c"},
        {3, false, "&KH_AUTO_DUT_NAME&/&KH_AUTO_DUT_FAMILY&/&KH_AUTO_FAMILY&",
         "TV5GXA3N2F27C3/Tamrin V/TAMRINV"},
        {2, false, "&KH_AUTO_FAKE_FAMILY& &KH_AUTO_DUT_FAMILY_ATOM_NAME&", "VELMORV quendav"},
        // A pin the DUT's board does not wire empties the whole line.
        {3, false, "input pb2 &KH_AUTO_DUT_PB2& &KH_AUTO_DUT_NAME&", ""},
        {2, true, "led3 &KH_AUTO_DUT_LED3&", ""},
        {3, false,
         "&KH_AUTO_DUT_DESIGN_TYPE&|&KH_AUTO_DUT_DESIGN_TYPE_NAME&|&KH_AUTO_DUT_RU_ADDR&|"
         "&KH_AUTO_DUT_REMOTE_UPDATE&",
         "0||002E0000|REMOTE"},
        {3, true,
         "&KH_AUTO_DUT_DESIGN_TYPE&|&KH_AUTO_DUT_DESIGN_TYPE_NAME&|&KH_AUTO_DUT_RU_ADDR&|"
         "&KH_AUTO_DUT_REMOTE_UPDATE&",
         "1|_cmp|00000000|STANDARD"},
        {1, false, "dut_&KH_AUTO_DUT_NAME&&KH_AUTO_DUT_DESIGN_TYPE_NAME&.v", "dut_VV5GXB7N2F40C2.v"},
        // An opener without a closer is left as it is.
        {1, false, "x &KH_AUTO_OSC_CLK", "x &KH_AUTO_OSC_CLK"},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(convert_dut({c.line}, c.dut, c.cmp)[0], c.expected) << c.line;
    }
    // A key that no table holds trips the internal check "found" instead of being left in the
    // text.
    EXPECT_EQ(internal_error_of([&] { convert_dut({"&KH_AUTO_NO_SUCH_KEY&"}, 1, false); }), "found");
}

TEST_F(GeneratorFiles, PflMarkersUseTheCardSlotTheDutSlotAndTheKeywordList) {
    // Fills the keyword list that convert_file_pfl_data and convert_file_simple_pfl_data read for
    // the project name, flash type and related markers.
    m_gen.create_pfl_replacement_data("proj", 3, 16, 4, 6, 0);
    std::vector<std::string> lines = {
        "&KH_AUTO_CFI_ADDR0& &KH_AUTO_NAND_NRYBY&", // PFL pin rows 1 and 116, card slot column
        "&KH_AUTO_NCONFIG&",                        // signal row -> location row 136, DUT slot column
        "&KH_AUTO_DATA16&",                         // not wired on the Quenda V board
        "&KH_AUTO_CLKUSR& &KH_AUTO_PFL_PROJ_NAME& &KH_AUTO_FLASH_TYPE& &KH_AUTO_QSPI_FLASH_COUNT& "
        "&KH_AUTO_FPGA_MSEL_CMP& &KH_AUTO_FPGA_MAX_DATA_WIDTH&",
    };
    // Rows in the line comments are one-based, so rows 1 and 116 are indexes 0 and 115. PFL pins
    // read the card slot column and signals read the DUT slot column.
    m_gen.convert_file_pfl_data(lines.data(), 4, 2, 1, 0, 3);
    EXPECT_EQ(lines[0],
              "@" + PGMD_KH_PIN_LOCATION_LIST[0].slot[3] + " @" + PGMD_KH_PIN_LOCATION_LIST[115].slot[3]);
    EXPECT_EQ(lines[1], "@" + PGMD_KH_PIN_LOCATION_LIST[135].slot[1]);
    EXPECT_EQ(lines[2], "");
    // CLKUSR on this board comes from row 141 in the DUT slot column. The other four words come
    // from the keyword list built above.
    EXPECT_EQ(lines[3], "@" + PGMD_KH_PIN_LOCATION_LIST[140].slot[1] + " proj QUAD_SPI_FLASH 2 6 16");

    // The Tamrin V board takes CLKUSR from its own controller pin.
    std::vector<std::string> tamrin = {"&KH_AUTO_CLKUSR&"};
    // For this board CLKUSR comes from row 188 in slot column 0.
    m_gen.convert_file_pfl_data(tamrin.data(), 1, 3, 0, 0, 2);
    EXPECT_EQ(tamrin[0], "@" + PGMD_KH_PIN_LOCATION_LIST[187].slot[0]);

    std::vector<std::string> unknown = {"&KH_AUTO_OSC_CLK&"};
    // OSC_CLK is replaced by the DUT pass only, so the PFL pass trips "found" on it.
    EXPECT_EQ(internal_error_of([&] { m_gen.convert_file_pfl_data(unknown.data(), 1, 1, 0, 0, 1); }),
              "found");
}

// A replacement is inserted as it is: markers inside it (a work folder named
// with one, say) are not expanded again, so substitution always ends.
TEST_F(GeneratorFiles, MarkersInsideAReplacementStayAsTheyAre) {
    // The folder text itself contains two markers; it must appear in the output verbatim.
    const std::string folder = "/w/&KH_AUTO_CDF_SOF_DIR&/&KH_AUTO_CDF_POF&/";
    write_all("c.cdf", "dir=&KH_AUTO_CDF_SOF_DIR& file=&KH_AUTO_CDF_SOF_FILE&\n");
    EXPECT_TRUE(m_gen.copy_and_convert_pof_cdf_file("c.cdf", "c.out", folder, "f.sof", "/p.pof", "QFM512"));
    // The output gains one extra empty line after the final line end.
    EXPECT_EQ(read_all("c.out"), "dir=" + folder + " file=f.sof\n\n");

    // The project name holds a full marker and a trailing opener with no closer.
    m_gen.create_pfl_replacement_data("a&KH_AUTO_PFL_PROJ_NAME&b&KH_AUTO_", 0, 16, 1, 2, 3);
    std::vector<std::string> lines = {"&KH_AUTO_PFL_PROJ_NAME&FLASH_TYPE& &KH_AUTO_FPGA_MSEL&"};
    m_gen.convert_file_simple_pfl_data(lines.data(), 1);
    // Scanning resumes after each inserted text. The name's own marker survives, and its trailing
    // "&KH_AUTO_" joined with the following "FLASH_TYPE&" is not expanded either.
    EXPECT_EQ(lines[0], "a&KH_AUTO_PFL_PROJ_NAME&b&KH_AUTO_FLASH_TYPE& 1");
}

// No pin may appear twice across all slots. Each signal cell is "-" or a one-based row number
// inside the location table. The first design row lists the DUT names in DUT order.
TEST_F(GeneratorFiles, WiringTablesAreConsistent) {
    std::set<std::string> pins;
    for (const PGMD_KH_PIN_LOCATION& row : PGMD_KH_PIN_LOCATION_LIST) {
        for (const std::string& pin : row.slot) {
            EXPECT_TRUE(pins.insert(pin).second) << "pin used twice: " << pin;
        }
    }
    for (const PGMD_KH_DUT_TEMPLATE_ROW& row : PGMD_KH_SIGNAL_LIST) {
        for (const std::string& cell : row.value) {
            DWORD location = 0;
            if (cell != "-") {
                EXPECT_TRUE(m_gen.check_all_digit(cell, location) && location >= 1 &&
                            location <= PGMD_KH_PIN_LOCATION_COUNT)
                    << row.keyword;
            }
        }
    }
    for (DWORD dut = 0; dut < PGMD_KH_DUT_COUNT; ++dut) {
        EXPECT_EQ(PGMD_KH_DUT_DESIGN_LIST[0].value[dut], PGMD_KH_DUT_LIST[dut].name);
    }
    // The data folder keeps the same tables as text for tools beside the library.
    std::ifstream signals(std::string(KHBENCH_SOURCE_DIR) + "/data/pgm_db/wiring/signals.csv");
    std::string line;
    DWORD row = 0;
    while (std::getline(signals, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ASSERT_LT(row, PGMD_KH_SIGNAL_COUNT);
        const PGMD_KH_DUT_TEMPLATE_ROW& s = PGMD_KH_SIGNAL_LIST[row++];
        EXPECT_EQ(line, s.keyword + "," + s.value[0] + "," + s.value[1] + "," + s.value[2]);
    }
    EXPECT_EQ(row, PGMD_KH_SIGNAL_COUNT);
}

// A trailing "^^" opens a block that the next line ending in "^^" closes. The marks are dropped,
// the middle line is trimmed, and the pieces are joined as they stand: "a " + "b" + "c" gives "a
// bc".
TEST_F(GeneratorFiles, CompactDataJoinsBlocks) {
    std::string lines[] = {"x", "a ^^", "   b   ", "c^^", "y"};
    DWORD count = 5;
    // The returned array belongs to the caller, and count is updated to its length.
    std::unique_ptr<std::string[]> joined(m_gen.compact_data(lines, count));
    ASSERT_NE(joined, nullptr);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(joined[0], "x");
    EXPECT_EQ(joined[1], "a bc");
    EXPECT_EQ(joined[2], "y");

    std::string plain[] = {"a", "b"};
    DWORD plain_count = 2;
    // With no blocks the call returns null and leaves count unchanged, so the caller keeps its own
    // array.
    EXPECT_EQ(m_gen.compact_data(plain, plain_count), nullptr);
    EXPECT_EQ(plain_count, 2u);

    std::string open_only[] = {"a ^^", "b"};
    std::string at_start[] = {"^^a", "b^^"};
    std::string closer_at_start[] = {"a^^", "^^b"};
    DWORD two = 2;
    // An opener without a closer trips "found_one == found_two", and a "^^" at the very start of a
    // line trips "index != 0". delete[] frees the array if a call does return.
    EXPECT_EQ(internal_error_of([&] { delete[] m_gen.compact_data(open_only, two); }),
              "found_one == found_two");
    EXPECT_EQ(internal_error_of([&] { delete[] m_gen.compact_data(at_start, two); }), "index != 0");
    EXPECT_EQ(internal_error_of([&] { delete[] m_gen.compact_data(closer_at_start, two); }), "index != 0");
}

TEST_F(GeneratorFiles, FlashTypeSelectionKeepsTheMemorysLines) {
    // A fresh heap array is built per call because get_rid_invalid_flash takes the array pointer
    // by address along with count. The kept lines are copied out before the final array is freed.
    auto select = [&](DWORD memory) {
        std::string* data = new std::string[5]{
            "common", "cfi #KH_AUTO_SUPPORT_CFI_FLASH#", "qspi #KH_AUTO_SUPPORT_QUAD_SPI_FLASH# tail",
            "both #KH_AUTO_SUPPORT_CFI_FLASH##KH_AUTO_SUPPORT_NAND_FLASH#", "end"};
        DWORD count = 5;
        m_gen.get_rid_invalid_flash(&data, count, memory);
        std::vector<std::string> kept(data, data + count);
        delete[] data;
        return kept;
    };
    // Memory 0 keeps CFI-tagged lines, 3 keeps quad SPI lines and 5 keeps NAND lines. Untagged
    // lines always stay. A kept line keeps only the text before its first tag, so "tail" is
    // dropped.
    EXPECT_EQ(select(0), (std::vector<std::string>{"common", "cfi ", "both ", "end"}));
    EXPECT_EQ(select(3), (std::vector<std::string>{"common", "qspi ", "end"}));
    EXPECT_EQ(select(5), (std::vector<std::string>{"common", "both ", "end"}));
}

TEST_F(GeneratorFiles, TemplateCopiesWriteOrFail) {
    // The template has a block to join and a pin that the Quenda V board does not wire.
    write_all("t.v", "module &KH_AUTO_DUT_NAME& ^^\n  (a, ^^\nled &KH_AUTO_DUT_LED3&\n");
    ASSERT_TRUE(m_gen.copy_and_convert_file("t.v", "out.v", "QV5GXA5N1F35C2", false));
    // The joined line, the emptied line, and the extra empty line of the final line end.
    EXPECT_EQ(read_all("out.v"), "module QV5GXA5N1F35C2 (a,\n\n\n");

    // A missing source gives false and creates no output file. So does a missing output folder,
    // while an unknown DUT trips the internal check "status".
    EXPECT_FALSE(m_gen.copy_and_convert_file("missing.v", "none.v", "QV5GXA5N1F35C2", false));
    EXPECT_FALSE(fs::exists("none.v"));
    EXPECT_FALSE(m_gen.copy_and_convert_file("t.v", "no_such_folder/out.v", "QV5GXA5N1F35C2", false));
    EXPECT_EQ(internal_error_of([&] { m_gen.copy_and_convert_file("t.v", "x.v", "NOPE", false); }), "status");

    // Unknown scheme or a memory that is not on a flash card: false, nothing written.
    write_all("p.v", "&KH_AUTO_FPGA_MSEL&\n");
    // An unknown scheme and a memory that is on no flash card both give false.
    EXPECT_FALSE(
        m_gen.copy_and_convert_pfl_file("p.v", "p1.v", "VV5GXB7N2F40C2", "nope", "cfi1", "x", 0, 0, 1));
    EXPECT_FALSE(m_gen.copy_and_convert_pfl_file("p.v", "p2.v", "VV5GXB7N2F40C2", "ps", "QFM", "x", 0, 0, 1));
    EXPECT_FALSE(fs::exists("p1.v") || fs::exists("p2.v"));

    write_all("c.cof", "a=&KH_AUTO_CDF_POF&\n");
    // The .cof copy takes the pof path in place of CDF_POF.
    EXPECT_TRUE(m_gen.copy_and_convert_pof_cdf_file("c.cof", "c.out", "/d/", "f.sof", "/p.pof", "CFI_512MB"));
    EXPECT_EQ(read_all("c.out"), "a=/p.pof\n\n");
    // Each keyword-list operation starts from an empty list.
    EXPECT_EQ(internal_error_of([&] {
                  // The cof conversion does not know CDF_POF, so it trips "found" even though the
                  // previous call accepted that key.
                  m_gen.copy_and_convert_pfl_pof_cof_file("c.cof", "d.out", "VV5GXB7N2F40C2", "a", "b");
              }),
              "found");
}

TEST_F(GeneratorFiles, PflFileUsesSchemeSettingsOfTheDut) {
    write_all(
        "p.v",
        "&KH_AUTO_FPGA_DATA_WIDTH& &KH_AUTO_FPGA_MSEL& &KH_AUTO_FPGA_MSEL_CMP& &KH_AUTO_FPGA_JTAG_MSEL&\n"
        "&KH_AUTO_FLASH_ADDR_WIDTH& #KH_AUTO_SUPPORT_NAND_FLASH#\n");
    struct CASE {
        std::string scheme;
        std::string memory;
        std::string expected;
    };
    // The NAND-tagged line survives only for NAND memories. The scheme can be given by its long
    // name or by a short code such as fppx8.
    const CASE cases[] = {
        {"Passive Serial", "nand1", "1 17 17 0\n26 \n\n"},
        {"Fast Passive Parallel x32", "Micron 1Gb 16-bits NAND flash", "32 12 14 0\n26 \n\n"},
        {"fppx8", "cfi1", "8 24 26 0\n\n"},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(m_gen.copy_and_convert_pfl_file("p.v", "o.v", "VV5GXB7N2F40C2", c.scheme, c.memory, "x",
                                                    0, 0, 1));
        EXPECT_EQ(read_all("o.v"), c.expected) << c.scheme;
    }
}

TEST_F(GeneratorFiles, PerlPiecesAndDebugFileJudgement) {
    // When the flag is true the script file is started anew; false appends, so the four pieces
    // build one script in order.
    ASSERT_TRUE(m_gen.construct_perl(PGMD_PERL_CREATE_STATUS, true, "d.pl", "", ""));
    // Backslashes in the folder become forward slashes in the chdir line.
    ASSERT_TRUE(m_gen.construct_perl(PGMD_PERL_CHDIR, false, "d.pl", "C:\\w\\dut_A\\", ""));
    ASSERT_TRUE(m_gen.construct_perl(PGMD_PERL_Q_SH, false, "d.pl", "dut_A.tcl", "dut_A.debug.txt"));
    ASSERT_TRUE(m_gen.construct_perl(PGMD_PERL_PRINT_STATUS, false, "d.pl", "dut_A.debug.txt", ""));
    EXPECT_EQ(read_all("d.pl"),
              "my $return_code = 1;\n"
              "chdir(\"C:/w/dut_A/\");\n"
              "$return_code = (system(\"orvant_sh -t 'dut_A.tcl' >> 'dut_A.debug.txt'\"));\n"
              "if ($return_code != 0)\n{\n\topen (DEBUG_FILE, '>>dut_A.debug.txt');\n"
              "\tprint DEBUG_FILE \"PGMD error in compiling\\n\";\n\tclose (DEBUG_FILE);\n}\n");
    // Characters perl would interpolate stay literal.
    ASSERT_TRUE(m_gen.construct_perl(PGMD_PERL_CHDIR, true, "e.pl", "/w/$HOME@x\"y/", ""));
    // $, @ and " are each escaped with a backslash.
    EXPECT_EQ(read_all("e.pl"), "chdir(\"/w/\\$HOME\\@x\\\"y/\");\n");
    {
        MESSAGE_CAPTURE capture;
        // Type 9 is outside the known types. It gives false and exactly one message.
        EXPECT_FALSE(m_gen.construct_perl(static_cast<PGMD_PERL_TYPE>(9), true, "f.pl", "", ""));
        ASSERT_EQ(capture.texts().size(), 1u);
        EXPECT_NE(capture.texts()[0].find("Invalid PERL type"), std::string::npos);
    }
    // A script in a folder that does not exist gives false.
    EXPECT_FALSE(m_gen.construct_perl(PGMD_PERL_CREATE_STATUS, true, "no_folder/g.pl", "", ""));

    // A missing debug file counts as an error. A line counts only if it reads exactly "PGMD error
    // in compiling"; more text after it does not count.
    EXPECT_TRUE(m_gen.check_error("missing.debug.txt"));
    write_all("ok.txt", "Info: fine\nPGMD error in compiling later\n");
    EXPECT_FALSE(m_gen.check_error("ok.txt"));
    write_all("bad.txt", "Info: x\nPGMD error in compiling\n");
    EXPECT_TRUE(m_gen.check_error("bad.txt"));
}

TEST_F(GeneratorFiles, FolderSeparators) {
    // A trailing separator is added in the style the path already uses, and a path that already
    // ends in one stays unchanged.
    EXPECT_EQ(m_gen.make_sure_folder_with_seperator("c:\\a\\b"), "c:\\a\\b\\");
    EXPECT_EQ(m_gen.make_sure_folder_with_seperator("/a/b"), "/a/b/");
    EXPECT_EQ(m_gen.make_sure_folder_with_seperator("/a/b/"), "/a/b/");
    EXPECT_EQ(m_gen.make_sure_folder_with_seperator("c:\\a\\"), "c:\\a\\");
    // No separator, an empty path, or mixed separators each trip a different internal check.
    EXPECT_EQ(internal_error_of([&] { m_gen.make_sure_folder_with_seperator("abc"); }),
              "No folder seperator");
    EXPECT_EQ(internal_error_of([&] { m_gen.make_sure_folder_with_seperator(""); }), "count > 0");
    EXPECT_EQ(internal_error_of([&] { m_gen.make_sure_folder_with_seperator("c:\\a/b"); }),
              "linux_index == STL_STRING::npos");
    EXPECT_EQ(m_gen.make_folder_file("/w", "p", "f.v"), "/w/p/f.v");
    EXPECT_EQ(m_gen.make_folder_with_seperator("c:\\w\\", "p"), "c:\\w\\p\\");
    EXPECT_EQ(m_gen.make_sure_path_compatible_with_perl("a\\b\\c"), "a/b/c");
    // Path type 2 is outside the predefined paths and trips an internal check.
    EXPECT_EQ(internal_error_of([&] { m_gen.get_orvant_path(static_cast<PGMD_ORVANT_PATH_TYPE>(2)); }),
              "Invalid Orvant predefined path");
    EXPECT_EQ(m_gen.get_orvant_path(PGMD_ORVANT_UNSHIPPED_DATA_PATH).back(), '/');

    fs::create_directories("sub");
    write_all("sub/f.txt", "x");
    // Both helpers resolve names against the current folder, here the test's work/.
    EXPECT_TRUE(m_gen.dir_exist_relative_to_current_project("sub"));
    EXPECT_TRUE(m_gen.file_exist_in_dir_relative_to_current_project("sub", "f.txt"));
    EXPECT_FALSE(m_gen.file_exist_in_dir_relative_to_current_project("sub", "g.txt"));
}

TEST_F(GeneratorFiles, ShellCommandsQuotePathsAndRemoveOnlyInsideTheWorkingFolder) {
    write_all("it's $(x) a;b.txt", "data");
    // The file name holds a quote, $(), ; and spaces. The copy must still carry the contents
    // exactly.
    EXPECT_TRUE(m_gen.copy_file("it's $(x) a;b.txt", "copy of it"));
    EXPECT_EQ(read_all("copy of it"), "data");
    EXPECT_FALSE(m_gen.copy_file("missing", "x"));

    fs::create_directories("inner/deep");
    // An absolute path inside the working folder is removed with its subfolders, as is a relative
    // name containing a space.
    m_gen.remove_file((m_work / "inner").string());
    EXPECT_FALSE(fs::exists("inner"));
    fs::create_directories("rel dir");
    m_gen.remove_file("rel dir");
    EXPECT_FALSE(fs::exists("rel dir"));

    const fs::path outside = m_root / "outside";
    fs::create_directories(outside / "keep");
    // Empty, root, an absolute outside path, paths escaping through "..", the working folder
    // itself and "." must all be refused, leaving outside/keep and work/ in place.
    for (const std::string& path :
         {std::string(), std::string("/"), outside.string(), std::string(".."), std::string("../outside"),
          std::string("inner/../../outside"), m_work.string(), std::string(".")}) {
        m_gen.remove_file(path);
    }
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(m_work));
}

} // namespace
