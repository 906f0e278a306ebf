// Configuration flows of the engine against the simulated bench: argument checks
// that must stop a flow before it touches the bench, the stand-alone user tests,
// the command-line flash programming and the remote-update test frame.
#include "engine_test.h"

#include "cfg/cfg.h"
#include "cfg/site_settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Each flow test gets its own temporary folder, and user.ini is pointed into it and reloaded.
// Settings the flows write therefore land in that folder, which TearDown deletes after restoring
// the setting.
class ENGINE_FLOWS : public ENGINE_TEST {
protected:
    void SetUp() override {
        ENGINE_TEST::SetUp();
        // mkdtemp replaces the Xs in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/khflows.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        site_setting_override("user_ini", m_folder + "/user.ini");
        cfg_reload_user_ini_file();
    }
    void TearDown() override {
        site_setting_override("user_ini", "");
        cfg_reload_user_ini_file();
        std::filesystem::remove_all(m_folder);
        ENGINE_TEST::TearDown();
    }
    // The kestrel side can be opened again: nothing was left locked.
    void expect_kestrel_free() {
        m_probe->new_kestrel(true);
        // The probe's hardware error is cleared first, so the check only covers whether the node
        // can be opened again.
        m_probe->hardware_error() = 0;
        EXPECT_TRUE(m_probe->startup(false, false)) << ::testing::PrintToString(texts());
        m_probe->release();
    }
    std::string m_folder; // private folder for files of the test
};

TEST_F(ENGINE_FLOWS, PassiveConfigurationRefusesBadArgumentsBeforeTouchingTheBench) {
    const BYTE data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    struct CASE {
        DWORD slot, width, ratio, size;
        const BYTE* data;
        const char* condition;
    };
    // Each case breaks exactly one precondition: slot 4 is outside 0 to 3, the size is zero, the
    // data is null, width 4 is not in {1, 8, 16, 32}, and the clock ratio is zero.
    const CASE cases[] = {
        {4, 8, 1, 4, data, "active >= 0 && active < 4"},
        {0, 8, 1, 0, data, "data_size > 0 && data != NULL"},
        {0, 8, 1, 4, nullptr, "data_size > 0 && data != NULL"},
        {0, 4, 1, 4, data, "width == 1 || width == 8 || width == 16 || width == 32"},
        {0, 8, 0, 4, data, "clock_ratio > 0"},
    };
    for (const auto& c : cases) {
        // The call must trip an internal error whose text equals the named precondition. After
        // every case the node must still be free, which shows the refusal came before any bench
        // access.
        EXPECT_EQ(internal_error_of([&] {
                      m_engine->passive_configure_dut(0, c.slot, c.width, c.ratio, 0x18, 0, PGMD_NONE, 0, c.size,
                                                      c.data, false, true, false, nullptr, "", nullptr);
                  }),
                  c.condition);
        expect_kestrel_free();
    }
}

TEST_F(ENGINE_FLOWS, UserTestLinesAndStartUpFailure) {
    ASSERT_TRUE(m_probe->configure_image());
    EXPECT_EQ(m_engine->usermode_test(1, 5), "\n") << ::testing::PrintToString(texts());
    expect_kestrel_free();
    bench("fault kestrel_absent");
    // With the hub node gone the user test cannot start. It returns no lines and posts the
    // start-up failure, and "clear all" then removes the fault.
    EXPECT_EQ(m_engine->usermode_test(1, 2), "");
    EXPECT_TRUE(posted("Kestrel Hub failed JTAG Chain Setup -- fail to startup hardware"));
    bench("clear all");
    expect_kestrel_free();
}

// A stand-in programmer that logs its arguments and exits with the status held
// in a file, so that the verify-then-program order and the quoting show.
class FLASH_PROGRAMMING : public ENGINE_FLOWS {
protected:
    void SetUp() override {
        ENGINE_FLOWS::SetUp();
        const std::string tool = m_folder + "/orvant_pgm";
        std::ofstream(tool) << "#!/bin/sh\n"
                            << "printf '%s|' \"$@\" >> '" << m_folder << "/calls'\necho >> '" << m_folder
                            << "/calls'\n"
                            << "grep -q '^93=256' \"$KHBENCH_USER_INI\" || exit 9\n"
                            << "n=$(wc -l < '" << m_folder << "/calls')\n"
                            << "exit $(sed -n \"${n}p\" '" << m_folder << "/status')\n";
        // owner_all includes the owner's execute bit, so the engine can run the script.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        m_path = std::getenv("PATH");
        // Putting the folder first in PATH makes the engine find this tool before any other of the
        // same name.
        setenv("PATH", (m_folder + ":" + m_path).c_str(), 1);
        setenv("KHBENCH_USER_INI", (m_folder + "/user.ini").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", m_path.c_str(), 1);
        unsetenv("KHBENCH_USER_INI");
        ENGINE_FLOWS::TearDown();
    }
    void exit_codes(const std::string& codes) { std::ofstream(m_folder + "/status") << codes; }
    std::string calls() {
        std::stringstream s;
        s << std::ifstream(m_folder + "/calls").rdbuf();
        return s.str();
    }
    std::string m_path; // PATH before the test
};

TEST_F(FLASH_PROGRAMMING, VerifiedFlashIsNotProgrammedAgain) {
    exit_codes("0\n");
    std::vector<std::string> results;
    EXPECT_TRUE(m_engine->program_flash("/w/prog flash.cdf", "/w/verify.cdf", &results));
    // The path is one field even though it contains a space, and the cable name is passed whole.
    // Only the verify call is made because it exited 0.
    EXPECT_EQ(calls(), "--cable=KH-Hub [xvc-hub]|/w/verify.cdf|\n");
    EXPECT_EQ(results, std::vector<std::string>{"Succefullly program flash memory -- does not program flash because "
                                                "the flash content already same as defined in /w/verify.cdf"});
    cfg_reload_user_ini_file();
    // The tool requires 93=256 while it runs, so the engine writes that value for the call and
    // leaves 0 after it.
    EXPECT_EQ(cfg_get_user_ini_int_value(93, -1), 0);
}

TEST_F(FLASH_PROGRAMMING, ProgramLineRunsWhenVerifyFailsAndItsStatusDecides) {
    exit_codes("1\n0\n");
    std::vector<std::string> results;
    EXPECT_TRUE(m_engine->program_flash("/w/prog flash.cdf", "/w/verify.cdf", &results));
    // Verify exits 1, so the program call follows, and its status 0 makes the result true.
    EXPECT_EQ(calls(), "--cable=KH-Hub [xvc-hub]|/w/verify.cdf|\n--cable=KH-Hub [xvc-hub]|/w/prog flash.cdf|\n");
    EXPECT_EQ(results.back(), "Succefullly program flash memory -- program flash as defined in /w/prog flash.cdf");

    exit_codes("1\n0\n1\n3\n");
    results.clear();
    EXPECT_FALSE(m_engine->program_flash("/w/p.cdf", "/w/v.cdf", &results));
    EXPECT_EQ(results.back(), "Fail to program flash memory -- fail to program flash as defined in /w/p.cdf");
}

TEST_F(ENGINE_FLOWS, RemoteUpdateStopsBeforeAnyAttemptWhenThePowerCycleFails) {
    site_setting_override("remote_update_dir", m_folder);
    const std::string power_off = site_setting("remote_update_power_off");
    // With the power-off setting at false, the power cycle fails, so both update variants must
    // stop before any attempt.
    site_setting_override("remote_update_power_off", "false");
    EXPECT_FALSE(m_engine->remote_update());
    EXPECT_FALSE(m_engine->remote_update_with_nconfig_no_jtag_reclaim());
    site_setting_override("remote_update_power_off", power_off);
    site_setting_override("remote_update_dir", "");
    EXPECT_TRUE(posted("Remote Update Started -- Power cycle"));
    EXPECT_TRUE(posted("Remote Update Started -- NCONFIG Pulsing with no JTAG reclaimed"));
    // The status files are written only by an attempt, so neither may exist.
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/status_with_powercycle.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_folder + "/status_with_pulse_nconfig_no_jtag.txt"));
}

} // namespace
