// PFL tests of the manager on the simulated bench through the real JTAG server: the generated PFL design
// and POF of each memory kind, programmed into the flash card by the suite's orvant_pgm, then page 0
// (plain) and page 1 (compressed) streamed into the DUT by the PFL; reuse of a flash that already holds a
// case's content; and the failures of a card that does not take data and of a PFL whose NCONFIG line does
// not reach the DUT.
#include "manager_test.h"
#include "run_process.h"

#include "pgmd_kh_engine.h"
#include "pgmd_kh_generator.h"

#include "cfg/site_settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One test command per memory kind, each with the DUT and scheme the PFL design is built for.
const std::vector<std::string> k_memory_cases = {
    "CMD ps_cfi1 @VV5GXB7N2F40C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK",
    "CMD fpp32_cfi2 @VV5GXB7N2F40C2 @Fast Passive Parallel x32 @2.5 V @2 x P30 2Gb 16-bits CFI flash @DCLK",
    "CMD fpp16_qspi1 @QV5GXA5N1F35C2 @Fast Passive Parallel x16 @3.3 V @Micron QSPI 256Mb @DCLK",
    "CMD fpp8_qspi2 @QV5GXA5N1F35C2 @Fast Passive Parallel x8 @1.8 V @2 x Micron QSPI 256Mb @DCLK",
    "CMD fpp8_qspi3 @TV5GXA3N2F27C3 @Fast Passive Parallel x8 @3.0 V @4 x Micron QSPI 256Mb @DCLK",
    "CMD ps_nand1 @TV5GXA3N2F27C3 @Passive Serial @2.5 V @Micron 1Gb 16-bits NAND flash @DCLK",
};
// The first case again at another VCCPGM: same DUT, PFL design and memory.
const std::string k_same_flash =
    "CMD ps_cfi1_2v5 @VV5GXB7N2F40C2 @Passive Serial @2.5 V @P30 2Gb 16-bits CFI flash @DCLK";

bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class MANAGER_PFL : public MANAGER_TEST {
protected:
    void SetUp() override {
        MANAGER_TEST::SetUp();
        // The programmer is a child process: it finds the lab's JTAG server through the environment.
        ::setenv("KHBENCH_JTAG_SERVER", manager_lab().jtag_server().c_str(), 1);
        generate_once();
        // Generation surveys the slots and leaves the bench powered down, the controller board too.
        bench("reset");
    }

    // The PFL projects and POFs of every case, generated once for the program in the work folder.
    void generate_once() {
        static bool generated = false;
        if (generated) {
            return;
        }
        std::vector<std::string> tests = k_memory_cases;
        std::vector<std::string> process =
            m_manager->determine_process(static_cast<DWORD>(tests.size()), tests.data());
        ASSERT_FALSE(process.empty());
        ASSERT_TRUE(m_manager->generate_raw_file(static_cast<DWORD>(process.size()), process.data()))
            << ::testing::PrintToString(errors());
        generated = true;
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
    }

    // One test through execute_test: its result line and messages.
    std::vector<std::string> run(const std::string& line) {
        std::string copy = line;
        return m_manager->execute_test(1, &copy, false);
    }
    static bool passed(const std::vector<std::string>& results) {
        return !results.empty() && results.front().size() >= 7 &&
               results.front().compare(results.front().size() - 7, 7, " - Pass") == 0;
    }
};

TEST_F(MANAGER_PFL, EveryMemoryKindConfiguresFromPageZeroAndCompressedPageOne) {
    for (const std::string& line : k_memory_cases) {
        SCOPED_TRACE(line);
        const std::vector<std::string> results = run(line);
        EXPECT_TRUE(passed(results)) << ::testing::PrintToString(results);
        EXPECT_TRUE(has(results, "Compression OFF (Page 0)"));
        EXPECT_TRUE(has(results, "Compression ON (Page 1)"));
        EXPECT_TRUE(has(results, "Successfully detect usermode string or JTAG ID - CONST-0"));
        EXPECT_TRUE(has(results, "Successfully detect usermode string or JTAG ID - CONST-1"));
        EXPECT_TRUE(has_prefix(results, "Succefullly program flash memory -- program flash as defined in "));
    }
}

TEST_F(MANAGER_PFL, FlashHoldingTheContentIsVerifiedNotReprogrammedUntilAnotherMemoryIsUsed) {
    const std::vector<std::string> first = run(k_memory_cases[0]);
    ASSERT_TRUE(passed(first)) << ::testing::PrintToString(first);
    const std::string blocks = state("slot.3.flash_blocks");

    const std::vector<std::string> second = run(k_same_flash);
    EXPECT_TRUE(passed(second)) << ::testing::PrintToString(second);
    EXPECT_TRUE(has_prefix(second,
                           "Succefullly program flash memory -- does not program flash because the flash "
                           "content already same as defined in "))
        << ::testing::PrintToString(second);
    EXPECT_FALSE(has_prefix(second, "Succefullly program flash memory -- program flash as defined in "));
    EXPECT_EQ(state("slot.3.flash_blocks"), blocks);

    // The two-chip CFI memory shares its first chip with the single one but holds other bytes there.
    const std::vector<std::string> third = run(k_memory_cases[1]);
    EXPECT_TRUE(passed(third)) << ::testing::PrintToString(third);
    EXPECT_TRUE(has_prefix(third, "Succefullly program flash memory -- program flash as defined in "))
        << ::testing::PrintToString(third);
}

TEST_F(MANAGER_PFL, CardThatIgnoresProgrammingFailsTheFlashStep) {
    bench("fault card_program 3");
    const std::vector<std::string> results = run(k_memory_cases[2]);
    EXPECT_FALSE(passed(results));
    const std::string cdf = "pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16/prog_flash.cdf";
    bool named = false;
    for (const auto& text : results) {
        named = named ||
                (text.rfind("Fail to program flash memory -- fail to program flash as defined in ", 0) == 0 &&
                 text.size() > cdf.size() && text.compare(text.size() - cdf.size(), cdf.size(), cdf) == 0);
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(results);
    EXPECT_TRUE(has(results, "Configuration not started - Fail to program flash content"));
    EXPECT_FALSE(has(results, "Compression OFF (Page 0)"));
}

TEST_F(MANAGER_PFL, PflWhoseResetDoesNotReachTheDutFindsItStillConfigured) {
    // Page 0 configures the freshly powered DUT; before page 1 the PFL's reset cannot clear it.
    bench("fault pfl_nconfig_open 2");
    const std::vector<std::string> results = run(k_memory_cases[5]);
    EXPECT_FALSE(passed(results));
    EXPECT_TRUE(has(results, "Compression OFF (Page 0)")) << ::testing::PrintToString(results);
    EXPECT_TRUE(has(results, "Configuration checkout fail - Unexpected CONDONE high (PFL)"))
        << ::testing::PrintToString(results);
    EXPECT_FALSE(has(results, "Compression ON (Page 1)"));
}

// A PFL design that cannot be programmed: page 1 tries to program it again rather than drive a
// controller that holds no PFL design.
TEST_F(MANAGER_PFL, PageOneProgramsThePflDesignAgainAfterAFailedPageZero) {
    const std::string design =
        "pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16/pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16.sof";
    std::ifstream in(design, std::ios::binary);
    ASSERT_TRUE(in.good()) << design;
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(design, std::ios::binary | std::ios::trunc) << "not a design";
    std::string line = k_memory_cases[2];
    const std::vector<std::string> results =
        m_manager->execute_test(1, &line, true); // flash holds the content
    std::ofstream(design, std::ios::binary | std::ios::trunc) << kept;
    EXPECT_FALSE(passed(results));
    EXPECT_EQ(std::count(results.begin(), results.end(), "Fail to program PFL"), 2)
        << ::testing::PrintToString(results);
    EXPECT_FALSE(has(results, "Fail to startup hardware")) << ::testing::PrintToString(results);
}

TEST_F(MANAGER_PFL, MissingFlashCardIsReportedBeforeAnythingIsProgrammed) {
    bench("slot 3 empty");
    const std::vector<std::string> results = run(k_memory_cases[0]);
    EXPECT_FALSE(passed(results));
    EXPECT_TRUE(has(results, "Configuration not started - Fail to determine FLASH location"))
        << ::testing::PrintToString(results);
}

// PFL super mode: the PFL case at every VCCPGM the DUT supports in passive schemes (1.8, 2.5 and 3.0 V
// for the Velmor V), each announced by its super-mode line, and the result that of the last. A scheme
// that is not one of the DUT's passive schemes is refused before anything runs.
TEST_F(MANAGER_PFL, SuperModeRunsThePflCaseAtEverySupportedVccpgm) {
    constexpr DWORD k_velmor = 0, k_quenda = 1, k_ps = 0, k_fppx32 = 3, k_cfi1 = 0;
    std::vector<std::string> messages;
    EXPECT_TRUE(m_manager->configure_dut(k_velmor, k_ps, PGMD_NONE, k_cfi1, PGMD_NONE, false, "", false, true,
                                         0, false, &messages));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "PFL Passive SuperMode Test");
    PGMD_KH_GENERATOR generator;
    std::vector<std::string> expected;
    for (DWORD v = 0; v < 3; ++v) {
        expected.push_back(generator.get_supermode_test_string(k_velmor, k_ps, v, k_cfi1, false));
    }
    std::vector<std::string> announced;
    int second_pages = 0;
    for (const std::string& line : messages) {
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) {
            announced.push_back(line);
        }
        second_pages += line == "Successfully detect usermode string or JTAG ID - CONST-1";
    }
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(second_pages, 3) << ::testing::PrintToString(messages);
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());

    for (const DWORD scheme : {PGMD_NONE, k_fppx32}) {
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        messages.clear();
        EXPECT_FALSE(m_manager->configure_dut(k_quenda, scheme, PGMD_NONE, k_cfi1, PGMD_NONE, false, "",
                                              false, true, 0, false, &messages));
        EXPECT_EQ(messages, std::vector<std::string>{"Configuration not started - Invalid Scheme"});
        EXPECT_EQ(errors(), messages);
    }
}

// The user test of a DUT that a PFL design configures from a flash card. A PFL test programs the card;
// with the supplies on again and the PFL design loaded, selector 0 restarts the PFL from page 0 or
// page 1 and reads the CONST string, the other selectors read the design that runs. A DUT that the PFL's
// reset cannot clear, and one whose CONDONE never rises, give an empty line and their report.
TEST_F(MANAGER_PFL, PassiveUserTestLines) {
    ASSERT_TRUE(passed(run(k_memory_cases[2]))); // the Quenda V in slot 1 from the card's first QSPI chip
    bench("supply on");
    PGMD_KH_ENGINE engine;
    ASSERT_TRUE(engine.set_tpc_hardware(false, ENGINE_LAB::k_hub_id));
    ASSERT_TRUE(engine.set_tpc_hardware(true, ENGINE_LAB::k_dut_id));
    const std::string design = "pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16";
    bool pfl_ok = false;
    const std::string sof = std::filesystem::current_path().string() + "/" + design + "/" + design + ".sof";
    ASSERT_TRUE(engine.pfl_passive_configure_dut(sof, false, 0x02B126B5, true, pfl_ok, nullptr));
    const auto starts = [&] { return std::stoi(state("pfl.configurations")); };
    struct CASE {
        DWORD selector;
        bool compressed;
        const char* line;
        int starts; // PFL configurations the call started
    };
    const CASE cases[] = {
        {0, true, "Slot 1 User Test: Read String :: CONST-1\n", 1},
        {1, true, "Slot 1 User Test: Read String :: OSC\n", 0},
        {2, false, "Slot 1 User Test: JTAG ID :: 0x02B126B5\n", 0},
        {0, false, "Slot 1 User Test: Read String :: CONST-0\n", 1},
        {5, false, "\n", 0},
    };
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        const int before = starts();
        EXPECT_EQ(engine.passive_usermode_test(1, c.selector, c.compressed), c.line);
        EXPECT_EQ(starts() - before, c.starts);
    }
    EXPECT_TRUE(texts().empty()) << ::testing::PrintToString(texts());

    // The DUT runs page 0; a PFL whose reset does not reach it finds it still configured.
    bench("fault pfl_nconfig_open 1");
    EXPECT_EQ(engine.passive_usermode_test(1, 0, true), "");
    EXPECT_EQ(texts(),
              std::vector<std::string>{"Configuration checkout fail - Unexpected CONDONE high (PFL)"});

    bench("clear all");
    bench("fault condone_stuck 1");
    site_setting_override("condone_poll_ms", "1");
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    EXPECT_EQ(engine.passive_usermode_test(1, 0, true), "");
    EXPECT_EQ(engine.passive_usermode_test(1, 2, false), "");
    site_setting_override("condone_poll_ms", "");
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  "Passive (PFL - Page 1 compressed bitstream) configuration failed -- CONDONE failed to "
                  "go high",
                  "Passive (PFL - Page 0 uncompressed bitstream) configuration failed -- CONDONE failed "
                  "to go high"}));
}

// The programmer on its own: command line, and what it finds behind the PFL design.
class ORVANT_PGM : public MANAGER_PFL {
protected:
    // A chain description for the single quad-SPI memory's PFL design and the Quenda V image.
    std::string cdf(const std::string& action, const std::string& device) {
        const std::string work = std::filesystem::current_path().string() + "/";
        const std::string path = work + "orvant_pgm_test.cdf";
        std::ofstream(path) << "action = " << action << "\n"
                            << "pfl_design_folder = " << work
                            << "pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16/\n"
                            << "pfl_design_file = pfl_4_at3_qspi1_QV5GXA5N1F35C2_at1_fppx16.sof\n"
                            << "flash_device = " << device << "\n"
                            << "flash_image = " << work << "pof_QV5GXA5N1F35C2/pof_QV5GXA5N1F35C2.pof\n";
        return path;
    }
    static PROCESS_RESULT pgm(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {std::string(KHBENCH_SUITE_BIN_DIR) + "/orvant_pgm"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_process(argv);
    }
};

TEST_F(ORVANT_PGM, BadCommandLinesExitWithTwo) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"--cable=KH-Hub"},
                                               {"--cable=", "x.cdf"},
                                               {"KH-Hub", "x.cdf"},
                                               {"--cable=KH-Hub", "a", "b"}}) {
        const PROCESS_RESULT result = pgm(arguments);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.err, "usage: orvant_pgm --cable=NAME CHAIN.cdf\n");
    }
}

TEST_F(ORVANT_PGM, VerifyProgramAndTheMemoryChecks) {
    const std::string cable = "--cable=KH-Hub [xvc-hub]";
    PROCESS_RESULT result = pgm({cable, cdf("verify", "QSPI_512MB")});
    EXPECT_EQ(result.status, 1);
    // The check before programming: a flash that differs is information, not an error.
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Info: flash content differs from "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("pof_QV5GXA5N1F35C2.pof at 0x00000010: the flash will be programmed\n"),
              std::string::npos)
        << result.out;

    result = pgm({cable, cdf("program", "QSPI_512MB")});
    EXPECT_EQ(result.status, 0) << result.err;
    result = pgm({cable, cdf("verify", "QSPI_512MB")});
    EXPECT_EQ(result.status, 0) << result.err;

    result = pgm({cable, cdf("verify", "CFI_512MB")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: flash device CFI_512MB does not match the memory found (QSPI_512MB)\n");

    bench("slot 3 empty");
    result = pgm({cable, cdf("program", "QSPI_512MB")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: no flash memory found behind the PFL design (card slot 3)\n");

    result = pgm({"--cable=No Such Cable", cdf("program", "QSPI_512MB")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: cable 'No Such Cable' not found\n");
}

} // namespace
