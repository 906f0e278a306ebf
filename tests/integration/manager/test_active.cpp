// Active configuration through the manager on the simulated bench and the real JTAG server: JICs generated
// by the library's own process plan (perl drivers, orvant_sh, orvant_cpf), programmed into the DUT board's
// serial configuration device through the programmer's serial flash loader, the DUT booting from it, the
// user-mode checks with and without the remote update to page 1, a flash that already holds the JIC, and
// the failures of detection, an unknown device, an old loader and a flash that ignores programming.
#include "manager_test.h"

#include "pgmd_kh_generator.h"

#include "cfg/site_settings.h"

#include <algorithm>

namespace {

constexpr DWORD k_velmor = 0, k_quenda = 1, k_tamrin = 2;
constexpr DWORD k_asx1 = 4, k_asx4 = 5;
constexpr DWORD k_1_8v = 0, k_3_0v = 2, k_3_3v = 3;
constexpr DWORD k_int12_5 = 0, k_int25 = 1, k_int100 = 3, k_ext = 4;

// The test commands whose JICs the tests use (one JIC folder each, four devices per folder).
const char* const k_commands[] = {
    "CMD as_vv_x1 @VV5GXB7N2F40C2 @Active Serial @3.0 V @QFM @Internal 25.0 Mhz",
    "CMD as_vv_x4 @VV5GXB7N2F40C2 @Active Serial x4 @3.0 V @QFM @Internal 100.0 Mhz",
    "CMD as_qv_x4 @QV5GXA5N1F35C2 @Active Serial x4 @1.8 V @QFM @External CLKUSR",
    "CMD as_tv_x1 @TV5GXA3N2F27C3 @Active Serial @3.3 V @QFM @Internal 12.5 Mhz",
};

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool contains_part(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// A test command and the table rows it names.
struct request {
    const char* command;
    DWORD dut, scheme, vccpgm, freq;
};
const request k_vv_x1{k_commands[0], k_velmor, k_asx1, k_3_0v, k_int25};
const request k_vv_x4{k_commands[1], k_velmor, k_asx4, k_3_0v, k_int100};
const request k_qv_x4{k_commands[2], k_quenda, k_asx4, k_1_8v, k_ext};
const request k_tv_x1{k_commands[3], k_tamrin, k_asx1, k_3_3v, k_int12_5};

class MANAGER_ACTIVE : public MANAGER_TEST {
protected:
    void SetUp() override {
        MANAGER_TEST::SetUp();
        if (!s_generated) {
            s_generated = generate();
        }
        ASSERT_TRUE(s_generated) << "the JICs could not be generated";
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
    }

    // Plans and generates the SOFs and JICs of k_commands in the lab's work folder, once per program.
    bool generate() {
        std::vector<std::string> commands(std::begin(k_commands), std::end(k_commands));
        PGMD_KH_GENERATOR planner;
        std::vector<std::string> process =
            planner.determine_process(static_cast<DWORD>(commands.size()), commands.data());
        return !process.empty() &&
               m_manager->generate_raw_file(static_cast<DWORD>(process.size()), process.data());
    }

    // Runs the test command through execute_test; its messages go to m_messages. True when it passed.
    bool configure(const request& r) {
        std::string line = r.command;
        m_messages = m_manager->execute_test(1, &line, false);
        const bool passed = !m_messages.empty() && m_messages.front().size() > 7 &&
                            m_messages.front().compare(m_messages.front().size() - 7, 7, " - Pass") == 0;
        return passed;
    }
    std::string jic(const request& r, const std::string& device) {
        PGMD_KH_GENERATOR gen;
        return gen.hack_jic_file(gen.get_sfl_jic(r.dut, r.scheme, r.freq, r.vccpgm), device);
    }
    std::string dump() const { return ::testing::PrintToString(m_messages); }

    static bool s_generated;             // JICs written for the whole program
    std::vector<std::string> m_messages; // result list of the last request
};

bool MANAGER_ACTIVE::s_generated = false;

struct active_case {
    const char* name;
    request r;
    unsigned slot;
    const char* device;   // bench type
    const char* detected; // "SFL detected - " name
    bool two_pages;       // remote update to page 1 runs
};

TEST_F(MANAGER_ACTIVE, EveryDeviceAndLayoutConfiguresAndPassesTheUserModeChecks) {
    const active_case cases[] = {
        {"VV5 AS x1, QFM128, one page", k_vv_x1, 0, "qfm128", "QFM128", false},
        {"VV5 AS x1, QFM256, two pages", k_vv_x1, 0, "qfm256", "QFM256", true},
        {"VV5 AS x1, SFM128, one page", k_vv_x1, 0, "sfm128", "SFM128", false},
        {"VV5 AS x4, QFM512, two pages", k_vv_x4, 0, "qfm512", "QFM512", true},
        {"VV5 AS x4, QFM128, one page", k_vv_x4, 0, "qfm128", "QFM128", false},
        {"QV5 AS x4, QFM128, two pages", k_qv_x4, 1, "qfm128", "QFM128", true},
        {"TV5 AS x1, SFM128, two pages", k_tv_x1, 2, "sfm128", "SFM128", true},
    };
    for (const active_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = std::to_string(c.slot);
        bench("flash " + s + " " + c.device);
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
        EXPECT_TRUE(configure(c.r)) << dump();
        EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
        EXPECT_TRUE(contains(m_messages, std::string("SFL detected - ") + c.detected)) << dump();
        std::string lower = c.device;
        EXPECT_TRUE(contains(m_messages, "Succefullly program flash memory -- program flash as defined in " +
                                             jic(c.r, lower)))
            << dump();
        EXPECT_EQ(contains(m_messages, "Performing RU"), c.two_pages) << dump();
        EXPECT_EQ(contains(m_messages,
                           "Skip RU because current flash is not big enough to house two pages of data"),
                  !c.two_pages)
            << dump();
        EXPECT_TRUE(contains(m_messages, c.two_pages
                                             ? "Successfully detect usermode string or JTAG ID - CONST-1"
                                             : "Successfully detect usermode string or JTAG ID - CONST-0"))
            << dump();
        EXPECT_EQ(state("slot." + s + ".config"), "usermode");
        EXPECT_EQ(state("slot." + s + ".boot").rfind(c.two_pages ? "ru@" : "as@0x00000000", 0), 0u)
            << state("slot." + s + ".boot");
        EXPECT_EQ(state("slot." + s + ".sfl"), "-") << "the loader ends with the reconfiguration";
    }
}

TEST_F(MANAGER_ACTIVE, AFlashThatAlreadyHoldsTheJicIsNotProgrammedAgain) {
    bench("flash 2 sfm128");
    ASSERT_TRUE(configure(k_tv_x1)) << dump();
    const std::string programs = state("slot.2.flash_programs");
    const std::string erases = state("slot.2.flash_erases");
    ASSERT_NE(programs, "0");
    EXPECT_TRUE(configure(k_tv_x1)) << dump();
    EXPECT_TRUE(
        contains(m_messages, "Succefullly program flash memory -- does not program flash because the flash "
                             "content already same as defined in " +
                                 jic(k_tv_x1, "sfm128")))
        << dump();
    EXPECT_EQ(state("slot.2.flash_programs"), programs);
    EXPECT_EQ(state("slot.2.flash_erases"), erases);
    EXPECT_EQ(state("slot.2.config"), "usermode");
}

// With the flash declared to hold the content already, nothing is programmed, and the device fitted
// (a one-page QFM128 here) still decides that no remote update to a second page is tried.
TEST_F(MANAGER_ACTIVE, SameContentStillDecidesThePagesByTheDeviceFitted) {
    bench("flash 0 qfm128");
    ASSERT_TRUE(configure(k_vv_x1)) << dump();
    const std::string programs = state("slot.0.flash_programs");
    m_capture = std::make_unique<MESSAGE_CAPTURE>();
    std::string line = k_vv_x1.command;
    m_messages = m_manager->execute_test(1, &line, true); // every flash holds the right content
    ASSERT_FALSE(m_messages.empty());
    EXPECT_EQ(m_messages.front().substr(m_messages.front().size() - 7), " - Pass") << dump();
    EXPECT_TRUE(contains(m_messages, "SFL detected - QFM128")) << dump();
    EXPECT_FALSE(contains_part(m_messages, "Succefullly program flash memory")) << dump();
    EXPECT_TRUE(
        contains(m_messages, "Skip RU because current flash is not big enough to house two pages of data"))
        << dump();
    EXPECT_FALSE(contains(m_messages, "Performing RU")) << dump();
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    EXPECT_EQ(state("slot.0.flash_programs"), programs);
    EXPECT_EQ(state("slot.0.config"), "usermode");
}

TEST_F(MANAGER_ACTIVE, DetectionFailuresStopBeforeProgramming) {
    struct failure_case {
        const char* device;
        const char* text;
    };
    const failure_case cases[] = {
        {"none", "Not able to detect any flash"},
        {"unknown", "Unsupported SFM/QFM device for Kestrel Hub"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.device);
        bench(std::string("flash 2 ") + c.device);
        EXPECT_FALSE(configure(k_tv_x1));
        EXPECT_TRUE(contains(m_messages, c.text)) << dump();
        EXPECT_TRUE(contains_part(m_messages, "Configuration not started - Fail to program JIC ")) << dump();
        EXPECT_FALSE(contains_part(m_messages, "program flash as defined in")) << dump();
    }
}

TEST_F(MANAGER_ACTIVE, AFlashThatIgnoresProgrammingFailsTheVerification) {
    bench("flash 2 sfm128");
    bench("fault flash_program 2");
    EXPECT_FALSE(configure(k_tv_x1));
    EXPECT_TRUE(contains(m_messages, "Fail to program flash memory -- fail to program flash as defined in " +
                                         jic(k_tv_x1, "sfm128")))
        << dump();
    EXPECT_TRUE(contains_part(errors(), "does not hold what was programmed"))
        << ::testing::PrintToString(errors());
    EXPECT_EQ(state("slot.2.config"), "receiving") << "nothing booted";
}

TEST_F(MANAGER_ACTIVE, AnOldSerialFlashLoaderIsRefused) {
    bench("fault sfl_version 2 2");
    EXPECT_FALSE(configure(k_tv_x1));
    EXPECT_TRUE(contains_part(errors(), "serial flash loader version 2 is not supported"))
        << ::testing::PrintToString(errors());
    EXPECT_TRUE(contains_part(m_messages, "Configuration not started - Fail to program JIC ")) << dump();
}

TEST_F(MANAGER_ACTIVE, AnAsX4TestCannotUseADeviceWithoutQuadIo) {
    bench("flash 0 sfm128");
    EXPECT_FALSE(configure(k_vv_x4));
    EXPECT_TRUE(contains(m_messages, "SFL detected - SFM128")) << dump();
    EXPECT_TRUE(contains(m_messages, "Fail to program flash memory -- fail to program flash as defined in " +
                                         jic(k_vv_x4, "sfm128")))
        << dump();
    EXPECT_EQ(state("slot.0.flash_programs"), "0");
}

// CONDONE of an active boot is polled condone_poll_ms apart, 30 reads at most, and the 30th read no
// longer counts: a CONDONE that rises late is waited for, one that rises too late fails with the flow's
// text after 30 reads, and a device that failed (NSTATUS low) ends the wait at its first read: 29 reads
// fewer for the same flow.
TEST_F(MANAGER_ACTIVE, CondoneIsWaitedForUpToThirtyReads) {
    bench("flash 2 sfm128");                   // one page: no remote update after the checks
    ASSERT_TRUE(configure(k_tv_x1)) << dump(); // the flash now holds the JIC: the runs below only verify it
    const auto reads = [&] { return std::stol(state("slot.2.status_reads")); };
    struct CASE {
        const char* fault;
        const char* poll_ms;
        bool passes;
    };
    const CASE cases[] = {
        {"fault condone_delay 2 500", "", true},
        {"fault condone_delay 2 3000", "10", false},
        {"fault corrupt_stream 2 100", "10", false},
    };
    std::vector<long> counts;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.fault);
        bench("clear all");
        bench(c.fault);
        site_setting_override("condone_poll_ms", c.poll_ms);
        const long before = reads();
        EXPECT_EQ(configure(k_tv_x1), c.passes) << dump();
        counts.push_back(reads() - before);
        site_setting_override("condone_poll_ms", "");
        EXPECT_EQ(contains(m_messages, "Active configuration failed -- CONDONE failed to go high"), !c.passes)
            << dump();
    }
    EXPECT_EQ(counts[1] - counts[2], 29);
}

// Super mode with one of the DUT's active schemes runs that one configuration as requested (one boot,
// one remote update to page 1), without the caller's message list: nothing is added to it.
TEST_F(MANAGER_ACTIVE, SuperModeWithAnActiveSchemeRunsTheRequestOnce) {
    bench("flash 2 sfm128");
    std::vector<std::string> messages = {"before"};
    EXPECT_TRUE(m_manager->configure_dut(k_tamrin, k_asx1, k_3_3v, PGMD_NONE, k_int12_5, false, "", false,
                                         true, 0, false, &messages))
        << ::testing::PrintToString(texts());
    EXPECT_EQ(messages, std::vector<std::string>{"before"});
    const std::vector<std::string> posted_texts = texts();
    EXPECT_EQ(std::count(posted_texts.begin(), posted_texts.end(), "Performing RU"), 1)
        << ::testing::PrintToString(posted_texts);
    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    EXPECT_EQ(state("slot.2.config"), "usermode");
}

// The remote-update trigger of the user-mode check cannot be read back (the cable fails in the middle of
// the scan): the check fails with that report and the flow returns; nothing stays held, so the next
// request on the healthy bench passes.
TEST_F(MANAGER_ACTIVE, ARemoteUpdateTriggerThatFailsEndsTheCheck) {
    bench("fault usermode_drop 3");
    bench("flash 1 qfm128"); // two pages for the Quenda V AS x4 image: the remote update runs
    EXPECT_FALSE(configure(k_qv_x4)) << dump();
    EXPECT_TRUE(contains(m_messages,
                         "Kestrel Hub Test -- kestrel_check_usermode_status(PGMD_USERMODE_RU_CHECK, value)"))
        << dump();
    EXPECT_FALSE(contains(m_messages, "Performing RU")) << dump();
    bench("clear all");
    EXPECT_TRUE(configure(k_qv_x4)) << dump();
    EXPECT_TRUE(contains(m_messages, "Performing RU")) << dump();
}

} // namespace
