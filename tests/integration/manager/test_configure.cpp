// Configuration requests of the manager on the simulated bench through the real
// JTAG server: kestrel-driven passive configuration of every DUT row in every
// passive scheme it supports, plain and compressed, from the reference designs
// converted by the suite's orvant_cpf; extra 0xFF bytes and a user RBF; the
// design-security sequence; super mode; the bench's faults; and the requests the
// manager refuses.
#include "manager_test.h"

#include "pgmd_kh_generator.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr DWORD k_velmor = 0;
constexpr DWORD k_quenda = 1;
constexpr DWORD k_tamrin = 2;
constexpr DWORD k_ps = 0;
constexpr DWORD k_fppx8 = 1;
constexpr DWORD k_fppx16 = 2;
constexpr DWORD k_fppx32 = 3;
constexpr DWORD k_asx4 = 5;
constexpr DWORD k_1_8v = 0;
constexpr DWORD k_3_3v = 3;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// First VCCPGM row a DUT row supports in passive tests.
DWORD first_passive_vccpgm(DWORD dut) {
    const DWORD mask = PGMD_KH_DUT_INFO_LIST[dut + 1].passive_vccpgm;
    for (DWORD v = 0; v < PGMD_KH_VCCPGM_COUNT; ++v) {
        if (mask & PGMD_KH_VCCPGM_LIST[v].value) {
            return v;
        }
    }
    return PGMD_NONE;
}

using MANAGER_CONFIGURE = MANAGER_TEST;

TEST_F(MANAGER_CONFIGURE, EveryDutRowConfiguresInEveryPassiveSchemePlainAndCompressed) {
    for (DWORD dut = 0; dut < PGMD_KH_DUT_COUNT; ++dut) {
        const DWORD vccpgm = first_passive_vccpgm(dut);
        for (DWORD scheme = 0; scheme < PGMD_KH_SCHEME_COUNT; ++scheme) {
            if (!(PGMD_KH_DUT_INFO_LIST[dut + 1].passive_scheme & PGMD_KH_SCHEME_LIST[scheme].value)) {
                continue;
            }
            for (const bool compression : {false, true}) {
                SCOPED_TRACE(PGMD_KH_DUT_LIST[dut].name + " " + PGMD_KH_SCHEME_LIST[scheme].name +
                             (compression ? " compressed" : " plain"));
                m_capture = std::make_unique<MESSAGE_CAPTURE>();
                EXPECT_TRUE(configure(dut, scheme, vccpgm, compression)) << ::testing::PrintToString(texts());
                EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
            }
        }
    }
    // Every request ends with the slot supplies off.
    EXPECT_EQ(state("slot.0.powered"), "0");
}

// The 0xFF bytes asked for follow the RBF's bytes into the DUT: the bench counts every bit the kestrel
// hands to the slots (a preload word is not counted), the DUT ignores what follows the end word.
TEST_F(MANAGER_CONFIGURE, ExtraPaddingBytesReachTheDutAndAUserRbfConfigures) {
    const auto streamed = [&] { return std::stoull(state("config_bits")); };
    const auto rbf_bits = [](DWORD dut, bool compressed) {
        const std::string file = "dut_" + PGMD_KH_DUT_LIST[dut].name + (compressed ? "_cmp" : "") + ".rbf";
        return 8 * static_cast<unsigned long long>(std::filesystem::file_size(file));
    };
    unsigned long long before = streamed();
    EXPECT_TRUE(configure(k_velmor, k_fppx32, k_1_8v, false, "", 64)) << ::testing::PrintToString(texts());
    EXPECT_EQ(streamed() - before, rbf_bits(k_velmor, false) + 8 * 64);
    before = streamed();
    EXPECT_TRUE(configure(k_quenda, k_ps, k_1_8v, true, "", 16)) << ::testing::PrintToString(texts());
    EXPECT_EQ(streamed() - before, rbf_bits(k_quenda, true) + 8 * 16);

    // A user's RBF is used as it is: converted here from the reference design.
    const std::string sof =
        std::string(KHBENCH_DATA_DIR) + "/pgm_db/dut_" + PGMD_KH_DUT_LIST[k_tamrin].name + ".sof";
    const std::string rbf = manager_lab().folder() + "/user design.rbf";
    ASSERT_EQ(std::system(("orvant_cpf -c '" + sof + "' '" + rbf + "'").c_str()), 0);
    testing::internal::CaptureStdout();
    const bool ok = configure(k_tamrin, k_fppx8, k_1_8v, false, rbf);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << ::testing::PrintToString(texts());
    EXPECT_NE(out.find("RBF: " + rbf + "\n"), std::string::npos) << out;
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// RBFs the bench cannot send are refused before the bench is touched for them: an empty one (of any
// case of extension), and one whose extra 0xFF bytes would make the shift's bit count wrap.
TEST_F(MANAGER_CONFIGURE, RbfsThatCannotBeSentAreRefused) {
    const std::string empty = manager_lab().folder() + "/empty.RBF";
    std::ofstream(empty).close();
    const std::string before = state("config_bits");
    EXPECT_FALSE(configure(k_tamrin, k_fppx8, k_1_8v, false, empty));
    EXPECT_TRUE(contains(texts(), "Configuration not started - " + empty + " is empty"))
        << ::testing::PrintToString(texts());

    const std::string rbf = manager_lab().folder() + "/small.rbf";
    std::ofstream(rbf) << "0123456789";
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    EXPECT_FALSE(configure(k_tamrin, k_fppx8, k_1_8v, false, rbf, 0x1FFFFFFF));
    EXPECT_TRUE(contains(texts(), "Configuration not started - " + rbf +
                                      " with 536870911 extra 0xFF bytes is longer than 536870911 bytes"))
        << ::testing::PrintToString(texts());
    EXPECT_EQ(state("config_bits"), before) << "nothing was streamed";
}

// Two DUTs one after the other: the key goes to the DUT the kestrel switched onto
// the DUT cable, not to the one the cable held before.
TEST_F(MANAGER_CONFIGURE, DesignSecurityFailsWithoutKeyAndWithFakedKeyThenPasses) {
    const std::pair<DWORD, DWORD> cases[] = {{k_velmor, k_fppx16}, {k_tamrin, k_ps}};
    for (const auto& [dut, scheme] : cases) {
        SCOPED_TRACE(PGMD_KH_DUT_LIST[dut].name);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        testing::internal::CaptureStdout();
        const bool ok = configure(dut, scheme, k_1_8v, false, "", 0, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << out << ::testing::PrintToString(texts());
        const std::string banner =
            "*************************************\n*\n* Testing Design Security\n*\n"
            "*************************************\n\n"
            "1. Configure DUT with encrypted configuration data but without programming EKP\n\n"
            "2. Configure DUT with encrypted configuration data but with a faked EKP programmed\n\n"
            "3. Configure DUT with encrypted configuration data but with EKP programmed\n\n";
        EXPECT_NE(out.find(banner), std::string::npos) << out;
        EXPECT_EQ(out.find("Unexpected"), std::string::npos) << out;
        // The first two configurations failed with CONDONE low.
        int condone_failures = 0;
        for (const auto& text : texts()) {
            condone_failures += text == "Hub (Passive) configuration failed -- CONDONE failed to go high";
        }
        EXPECT_EQ(condone_failures, 2) << ::testing::PrintToString(texts());
    }
}

// A DUT that configures from the encrypted data without a key (its design security is not enforced), or
// with the faked key (it takes any key), is reported as unexpected: the sequence stops there and fails.
TEST_F(MANAGER_CONFIGURE, DesignSecurityReportsADutThatConfiguresWithoutTheRealKey) {
    const std::string steps =
        "*************************************\n*\n* Testing Design Security\n*\n"
        "*************************************\n\n"
        "1. Configure DUT with encrypted configuration data but without programming EKP\n\n";
    const std::string step2 =
        "2. Configure DUT with encrypted configuration data but with a faked EKP programmed\n\n";
    const std::string unexpected = "****** Unexpected Design Security behaviour *******\n";
    struct CASE {
        const char* fault;
        std::string banner;
        int condone_failures; // configurations that failed as they should before the unexpected one
    };
    const CASE cases[] = {
        {"fault key_ignored 1",
         steps + unexpected +
             "Without EKP programmed, we should expect configuration fails and CONDONE fails to go high\n\n",
         0},
        {"fault any_key 1",
         steps + step2 + unexpected +
             "A faked EKP had been programmed, we should expect configuration fails and CONDONE fails to go "
             "high\n\n",
         1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.fault);
        bench("clear all");
        bench(c.fault);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        testing::internal::CaptureStdout();
        const bool ok = configure(k_quenda, k_ps, k_1_8v, false, "", 0, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok);
        const size_t at = out.find(steps);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), c.banner);
        const std::vector<std::string> posted_texts = texts();
        EXPECT_EQ(std::count(posted_texts.begin(), posted_texts.end(),
                             "Hub (Passive) configuration failed -- CONDONE failed to go high"),
                  c.condone_failures)
            << ::testing::PrintToString(posted_texts);
    }
}

TEST_F(MANAGER_CONFIGURE, DesignSecurityFailsWhenTheRealKeyDoesNotMatch) {
    bench("fault wrong_key 1");
    testing::internal::CaptureStdout();
    const bool ok = configure(k_quenda, k_ps, k_1_8v, false, "", 0, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok) << out << ::testing::PrintToString(texts());
    EXPECT_EQ(out.find("Unexpected"), std::string::npos) << out << ::testing::PrintToString(texts());
}

// A stand-in orvant_cpf first on PATH for the life of the object: it logs each command line and runs
// the suite's tool.
class LOGGED_CONVERTER {
public:
    LOGGED_CONVERTER() : m_folder(manager_lab().folder() + "/logged_cpf"), m_path(std::getenv("PATH")) {
        std::filesystem::create_directories(m_folder);
        std::filesystem::remove(m_folder + "/calls");
        const std::string tool = m_folder + "/orvant_cpf";
        std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << m_folder << "/calls'\nexec '"
                            << KHBENCH_SUITE_BIN_DIR << "/orvant_cpf' \"$@\"\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        ::setenv("PATH", (m_folder + ":" + m_path).c_str(), 1);
    }
    ~LOGGED_CONVERTER() { ::setenv("PATH", m_path.c_str(), 1); }
    LOGGED_CONVERTER(const LOGGED_CONVERTER&) = delete;
    LOGGED_CONVERTER& operator=(const LOGGED_CONVERTER&) = delete;

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(m_folder + "/calls");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::string m_folder; // holds the stand-in and its log
    std::string m_path;   // PATH before
};

// Every scheme and VCCPGM, plain and compressed, from one plain and one compressed RBF converted once each.
TEST_F(MANAGER_CONFIGURE, SuperModeRunsEveryTamrinConfigurationFromOneRbfPerVariant) {
    std::vector<std::string> messages;
    LOGGED_CONVERTER converter;
    EXPECT_TRUE(m_manager->configure_dut(k_tamrin, PGMD_NONE, PGMD_NONE, PGMD_NONE, PGMD_NONE, false, "",
                                         false, true, 0, false, &messages));
    const std::vector<std::string> conversions = converter.calls();
    ASSERT_EQ(conversions.size(), 2u) << ::testing::PrintToString(conversions);
    EXPECT_EQ(conversions[0].find("--option="), std::string::npos) << conversions[0];
    EXPECT_NE(conversions[0].find("dut_TV5GXA3N2F27C3.sof"), std::string::npos) << conversions[0];
    EXPECT_EQ(conversions[1].rfind("--option=", 0), 0u) << conversions[1];
    EXPECT_NE(conversions[1].find("dut_TV5GXA3N2F27C3_cmp.sof"), std::string::npos) << conversions[1];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Kestrel Passive SuperMode Test");
    PGMD_KH_GENERATOR generator;
    std::vector<std::string> expected;
    for (const DWORD scheme : {k_ps, k_fppx8, k_fppx16}) {
        for (DWORD v = 0; v < PGMD_KH_VCCPGM_COUNT; ++v) {
            for (const bool compressed : {false, true}) {
                expected.push_back(
                    generator.get_supermode_test_string(k_tamrin, scheme, v, PGMD_NONE, compressed));
            }
        }
    }
    std::vector<std::string> seen;
    for (const auto& line : messages) {
        if (contains(expected, line)) {
            seen.push_back(line);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(expected.size(), 24u);
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

TEST_F(MANAGER_CONFIGURE, BenchFaultsAreReported) {
    bench("fault corrupt_stream 0 1234");
    EXPECT_FALSE(configure(k_velmor, k_ps, k_1_8v, false));
    EXPECT_TRUE(posted("Passive configuration failed -- NSTATUS goes low at 1234 clock cycles"))
        << ::testing::PrintToString(texts());
    bench("clear all");
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    bench("fault condone_stuck 2");
    EXPECT_FALSE(configure(k_tamrin, k_fppx8, k_1_8v, true));
    EXPECT_TRUE(posted("Hub (Passive) configuration failed -- CONDONE failed to go high"))
        << ::testing::PrintToString(texts());
}

TEST_F(MANAGER_CONFIGURE, RequestsThatAreRefused) {
    struct CASE {
        DWORD dut, scheme, vccpgm, freq;
        bool result;
        const char* reason;
    };
    const CASE cases[] = {
        {k_velmor, PGMD_NONE, k_1_8v, PGMD_NONE, false, "Invalid Scheme"},
        {k_velmor, k_ps, PGMD_NONE, PGMD_NONE, false, "Invalid VCCPGM"},
        {k_velmor, k_ps, k_3_3v, PGMD_NONE, true, "Invalid VCCPGM"},
        {k_velmor, k_asx4, k_1_8v, 0, true, "Invalid VCCPGM"},
        {k_quenda, k_fppx32, k_1_8v, PGMD_NONE, true, "Invalid Scheme"},
        {PGMD_KH_DUT_COUNT, k_ps, k_1_8v, PGMD_NONE, false, "Invalid DUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        EXPECT_EQ(m_manager->configure_dut(c.dut, c.scheme, c.vccpgm, PGMD_NONE, c.freq, false, "", false,
                                           false, 0, false, nullptr),
                  c.result);
        EXPECT_EQ(errors(), std::vector<std::string>{std::string("Configuration not started - ") + c.reason});
    }
    bench("slot 1 empty");
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    EXPECT_FALSE(configure(k_quenda, k_ps, k_1_8v, false));
    EXPECT_TRUE(posted("Configuration not started - Fail to determine DUT location"))
        << ::testing::PrintToString(texts());
}

TEST_F(MANAGER_CONFIGURE, ExecuteTestNumbersTheResultLines) {
    std::string tests[] = {
        "CMD @VV5GXB7N2F40C2 @Active Serial x4 @1.8 V @QFM @Internal 12.5 Mhz ! planner note",
        "PROCESS +Generate SOF",
        "CMD @VV5GXB7N2F40C2 @Fast Passive Parallel x32 @3.3 V @P30 2Gb 16-bits CFI flash @DCLK",
        "CMD @QV5GXA5N1F35C2 @Passive Serial @1.8 V @P30 2Gb 16-bits CFI flash @DCLK",
    };
    const std::vector<std::string> results = m_manager->execute_test(4, tests, false);
    // Result lines with the messages of each test after its line.
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> messages;
    for (const auto& line : results) {
        if (line.rfind("RESULT ", 0) == 0) {
            lines.push_back(line);
            messages.emplace_back();
        } else if (!messages.empty()) {
            messages.back().push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(results);
    EXPECT_EQ(results.front(), lines[0]);
    EXPECT_EQ(lines[0],
              "RESULT 0 ==> CMD @VV5GXB7N2F40C2 @Active Serial x4 @1.8 V @QFM @Internal 12.5 Mhz - Pass");
    EXPECT_TRUE(contains(messages[0], "Configuration not started - Invalid VCCPGM"));
    EXPECT_EQ(
        lines[1],
        "RESULT 1 ==> CMD @VV5GXB7N2F40C2 @Fast Passive Parallel x32 @3.3 V @P30 2Gb 16-bits CFI flash @DCLK"
        " - Pass");
    EXPECT_TRUE(contains(messages[1], "Configuration not started - Invalid VCCPGM"));
    EXPECT_EQ(lines[2], "RESULT 2 ==> " + tests[3] + " - Fail");
    EXPECT_FALSE(messages[2].empty());
    // Each result line is posted as a summary.
    for (const auto& line : lines) {
        bool summarized = false;
        for (const auto& text : texts()) {
            summarized = summarized || text.find(line) != std::string::npos;
        }
        EXPECT_TRUE(summarized) << line << ::testing::PrintToString(texts());
    }
}

// A combination the DUT does not support is refused before any power or JTAG action: an unsupported
// VCCPGM never reaches a DUT board. Neither the supply nor either cable sees anything.
TEST_F(MANAGER_CONFIGURE, ARefusedCombinationTouchesNeitherSupplyNorCables) {
    const auto bench_activity = [&] {
        auto s = manager_lab().state();
        return s["supply.switches"] + " " + s["supply.rail.1"] + " " + s["hub_cable.cycles"] + " " +
               s["dut_cable.cycles"];
    };
    const std::string before = bench_activity();
    EXPECT_TRUE(configure(k_velmor, k_fppx8, k_3_3v, false));
    std::string test =
        "CMD r2 @VV5GXB7N2F40C2 @Fast Passive Parallel x8 @3.3 V @P30 2Gb 16-bits CFI flash @DCLK";
    const std::vector<std::string> results = m_manager->execute_test(1, &test, false);
    EXPECT_EQ(results, (std::vector<std::string>{"RESULT 0 ==> " + test + " - Pass",
                                                 "Configuration not started - Invalid VCCPGM"}));
    EXPECT_EQ(bench_activity(), before);
}

// Super mode with an active scheme runs one configuration with the request as given: without a VCCPGM
// that row is unknown, a bad request and no success.
TEST_F(MANAGER_CONFIGURE, SuperModeActiveRequestWithoutVccpgmFails) {
    EXPECT_FALSE(m_manager->configure_dut(k_velmor, 4, PGMD_NONE, PGMD_NONE, 1, false, "", false, true, 0,
                                          false, nullptr));
    EXPECT_EQ(errors(), std::vector<std::string>{"Configuration not started - Invalid VCCPGM"});
}

} // namespace
