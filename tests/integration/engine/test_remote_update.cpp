// Remote-update endurance tests against the simulated bench: the controller board boots the
// remote-update factory image, the lab's power scripts power-cycle it through khsim's control socket,
// and khsim's remote-update faults bring out every kind of status line of the four variants.
#include "engine_test.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

struct VARIANT {
    const char* name;
    bool (PGMD_KH_ENGINE::*run)();
    const char* status_file;
    const char* start_text;
};

const VARIANT k_powercycle{"powercycle", &PGMD_KH_ENGINE::remote_update, "status_with_powercycle.txt",
                           "Power cycle"};
const VARIANT k_nconfig{"nconfig", &PGMD_KH_ENGINE::remote_update_with_nconfig,
                        "status_with_pulse_nconfig.txt", "NCONFIG Pulsing"};
const VARIANT k_no_jtag{"no_jtag", &PGMD_KH_ENGINE::remote_update_with_nconfig_no_jtag_reclaim,
                        "status_with_pulse_nconfig_no_jtag.txt", "NCONFIG Pulsing with no JTAG reclaimed"};
const VARIANT k_double{"double", &PGMD_KH_ENGINE::remote_update_without_powercycle,
                       "status_without_powercycle.txt", "Double Remote Update"};
const VARIANT* const k_variants[] = {&k_powercycle, &k_nconfig, &k_no_jtag, &k_double};

void PrintTo(const VARIANT& variant, std::ostream* out) {
    *out << variant.name;
}

const char* const k_settings[] = {"remote_update_dir", "remote_update_attempts",
                                  "remote_update_off_pause_ms"};

// The lines of every attempt: "%d" stands for the attempt number.
std::vector<std::string> each_attempt(const std::vector<std::string>& lines, int attempts) {
    std::vector<std::string> out;
    for (int n = 0; n < attempts; ++n) {
        for (std::string line : lines) {
            const size_t at = line.find("%d");
            if (at != std::string::npos) {
                line.replace(at, 2, std::to_string(n));
            }
            out.push_back(line);
        }
    }
    return out;
}

class REMOTE_UPDATE : public ENGINE_TEST {
protected:
    void SetUp() override {
        ENGINE_TEST::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_dir = engine_lab().folder() + "/remote_update";
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        site_setting_override("remote_update_dir", m_dir);
        site_setting_override("remote_update_attempts", "2");
        site_setting_override("remote_update_off_pause_ms", "0");
        bench("controller_boot kestrel_ru_factory");
    }
    void TearDown() override {
        for (const char* key : k_settings) {
            site_setting_override(key, "");
        }
        ENGINE_TEST::TearDown();
    }

    bool run(const VARIANT& variant) { return ((*m_engine).*(variant.run))(); }
    // Starts a case on a fresh bench whose controller boots the factory image, with `fault` injected.
    void start_case(const char* fault) {
        bench("reset");
        bench("controller_boot kestrel_ru_factory");
        if (*fault) {
            bench(fault);
        }
        m_capture.reset(); // one capture at a time
        m_capture = std::make_unique<MESSAGE_CAPTURE>();
    }
    std::string status_path(const VARIANT& variant) const { return m_dir + "/" + variant.status_file; }
    std::vector<std::string> status_lines(const VARIANT& variant) const {
        std::ifstream in(status_path(variant));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        return lines;
    }
    // Every test ends with a power cycle that leaves the factory image, and closes the kestrel device.
    void expect_test_wound_up() {
        EXPECT_EQ(state("controller.design"), "kestrel_ru_factory");
        EXPECT_FALSE(m_probe->kestrel_locked());
    }

    std::string m_dir; // status folder of the test
};

struct LINES_CASE {
    const char* fault; // "" for a healthy bench
    const VARIANT* variant;
    bool result;
    std::vector<std::string> lines; // of all attempts
    const char* message;            // posted besides the start message, "" for none expected
    int attempts = 1;               // two where the second attempt shows what the first left behind
};

const char* const k_revert_by_pulse =
    "Attempt %d -- Remote update success (Now try to revert back to Factory by pulsing nconfig)";
const char* const k_reverted = "\t\tRemote update success (Factory reverted)";
const char* const k_cant_detect_factory =
    "Attempt 1 -- Remote update failed, cant detect Factory as startup --> Pulse NConfig on Unknown";

std::vector<LINES_CASE> lines_cases() {
    return {
        {"", &k_powercycle, true, each_attempt({"Attempt %d -- Remote update success"}, 1), ""},
        {"", &k_nconfig, true, each_attempt({k_revert_by_pulse, k_reverted}, 1), ""},
        {"", &k_no_jtag, true, each_attempt({k_revert_by_pulse, k_reverted}, 1), ""},
        {"", &k_double, true,
         each_attempt({"Attempt %d -- Remote update success (Now try to revert back to Factory)", k_reverted},
                      1),
         ""},

        {"fault ru_no_update", &k_powercycle, true,
         each_attempt({"Attempt %d -- Remote update failed, still detect factory image --> invalid failure"},
                      1),
         ""},
        {"fault ru_no_update", &k_nconfig, true,
         each_attempt({"Attempt %d -- Remote update failed, still detect Factory --> invalid failure"}, 1),
         ""},
        {"fault ru_no_update", &k_no_jtag, true,
         each_attempt(
             {"Attempt %d -- Remote update failed, still detect Factory --> Invalid failure --> Pulse "
              "NConfig on Factory"},
             1),
         ""},
        {"fault ru_no_update", &k_double, true,
         each_attempt({"Attempt %d -- Remote update failed, still detect Factory --> invalid failure --> "
                       "board power cycle"},
                      1),
         ""},

        {"fault ru_pof_error", &k_powercycle, true,
         each_attempt(
             {"Attempt %d -- Remote update failed, still detect factory image --> POF error detected"}, 1),
         ""},
        {"fault ru_pof_error", &k_nconfig, true,
         each_attempt({"Attempt %d -- Remote update failed, still detect Factory --> POF error detected"}, 1),
         ""},
        {"fault ru_pof_error", &k_no_jtag, true,
         each_attempt(
             {"Attempt %d -- Remote update failed, still detect Factory --> POF error detected --> Pulse "
              "NConfig on Factory"},
             1),
         ""},
        {"fault ru_pof_error", &k_double, true,
         each_attempt(
             {"Attempt %d -- Remote update failed, still detect Factory --> POF error detected --> board "
              "power cycle"},
             1),
         ""},

        // The update lands in an image that is neither factory nor application.
        {"fault ru_app_version 31", &k_powercycle, true,
         each_attempt({"Attempt %d -- Remote update failed, critical"}, 1), ""},
        {"fault ru_app_version 31", &k_nconfig, true,
         each_attempt({"Attempt %d -- Remote update failed, critical --> board power cycle"}, 1), ""},
        // The recovery pulse brings the factory image back and the node search after it finds it: every
        // attempt tries the update again.
        {"fault ru_app_version 31", &k_no_jtag, true,
         each_attempt({"Attempt %d -- Remote update failed, critical --> Pulse NConfig on Unknown"}, 3), "",
         3},
        {"fault ru_app_version 31", &k_double, true,
         each_attempt({"Attempt %d -- Remote update failed, critical --> board power cycle"}, 1), ""},

        // The application image carries no kestrel node.
        {"fault ru_app_no_node",
         &k_powercycle,
         false,
         {},
         "Remote Update failed -- Fail to startup hardware for app image"},
        {"fault ru_app_no_node", &k_nconfig, true,
         each_attempt({"Attempt %d -- Remote update aborted, SLD IP not detected"}, 1),
         "Remote Update warning -- IP is not detected, powercycle board (attempt 0)"},
        {"fault ru_app_no_node", &k_no_jtag, true,
         each_attempt({"\t\tRemote update failed on App Reconfig, not detected valid SLD --> Pulse NConfig "
                       "on invalid SLD"},
                      2),
         "Kestrel Hub IP not loaded", 2},
        {"fault ru_app_no_node",
         &k_double,
         false,
         {},
         "Remote Update failed -- Fail to startup hardware for App"},

        // The way back to the factory image fails; only a power cycle restores it (so the power-cycle variant
        // does not notice). Without JTAG reclaim the search after the recovery pulse still finds the
        // application image, and the next attempt says so.
        {"fault ru_revert_stuck", &k_nconfig, true,
         each_attempt({k_revert_by_pulse,
                       "\t\tRemote update failed on Factory revert, still detect App --> invalid "
                       "failure --> board power cycle"},
                      1),
         ""},
        {"fault ru_revert_stuck",
         &k_no_jtag,
         true,
         {"Attempt 0 -- Remote update success (Now try to revert back to Factory by pulsing nconfig)",
          "\t\tRemote update failed on Factory revert, still detect App --> Invalid failure --> Pulse "
          "NConfig on App",
          k_cant_detect_factory},
         "",
         2},
        {"fault ru_revert_stuck", &k_double, true,
         each_attempt(
             {"Attempt %d -- Remote update success (Now try to revert back to Factory)",
              "\t\tRemote update failed on Factory revert, still detect App --> invalid failure --> board "
              "power cycle"},
             1),
         ""},
    };
}

// One program per variant so that the four can run side by side.
class REMOTE_UPDATE_LINES : public REMOTE_UPDATE, public ::testing::WithParamInterface<VARIANT> {};

TEST_P(REMOTE_UPDATE_LINES, StatusLinesOfEveryFailureKind) {
    const VARIANT& variant = GetParam();
    for (const LINES_CASE& c : lines_cases()) {
        if (std::string(c.variant->name) != variant.name) {
            continue;
        }
        SCOPED_TRACE(std::string(variant.name) + " " + c.fault);
        start_case(c.fault);
        site_setting_override("remote_update_attempts", std::to_string(c.attempts));
        EXPECT_EQ(run(variant), c.result);
        EXPECT_EQ(status_lines(variant), c.lines);
        ASSERT_FALSE(texts().empty());
        EXPECT_EQ(texts().front(), std::string("Remote Update Started -- ") + variant.start_text);
        if (*c.message) {
            EXPECT_TRUE(posted(c.message)) << ::testing::PrintToString(texts());
        }
        expect_test_wound_up();
    }
}

std::string variant_name(const ::testing::TestParamInfo<VARIANT>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Variants, REMOTE_UPDATE_LINES,
                         ::testing::Values(k_powercycle, k_nconfig, k_no_jtag, k_double), variant_name);

// The observer hears of every attempt as it ends: its status lines, whether the test goes on, and the
// reason when the attempt ended the test.
TEST_F(REMOTE_UPDATE, TheObserverIsToldOfEveryAttempt) {
    std::vector<PGMD_KH_RU_ATTEMPT> seen;
    m_engine->set_remote_update_observer(
        [&seen](const PGMD_KH_RU_ATTEMPT& attempt) { seen.push_back(attempt); });

    start_case("fault ru_fail_after 2");
    site_setting_override("remote_update_attempts", "4");
    EXPECT_TRUE(run(k_no_jtag));
    ASSERT_EQ(seen.size(), 4u);
    std::vector<std::string> lines;
    for (DWORD i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].attempt, i);
        EXPECT_TRUE(seen[i].can_go_on);
        EXPECT_EQ(seen[i].stop_reason, "");
        lines.insert(lines.end(), seen[i].lines.begin(), seen[i].lines.end());
    }
    EXPECT_EQ(seen[0].lines,
              (std::vector<std::string>{std::string(k_revert_by_pulse).replace(8, 2, "0") + "\n",
                                        std::string(k_reverted) + "\n"}));
    EXPECT_EQ(seen[3].lines,
              (std::vector<std::string>{"Attempt 3 -- Remote update failed, still detect Factory --> "
                                        "Invalid failure --> Pulse NConfig on Factory\n"}));
    // The status file holds the same lines.
    std::vector<std::string> file_lines = status_lines(k_no_jtag);
    for (std::string& line : lines) {
        line.pop_back();
    }
    EXPECT_EQ(lines, file_lines);

    seen.clear();
    start_case("fault ru_app_no_node");
    EXPECT_FALSE(run(k_powercycle));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].can_go_on);
    EXPECT_TRUE(seen[0].lines.empty());
    EXPECT_EQ(seen[0].stop_reason, "Fail to startup hardware for app image");

    // Failures before the first attempt are no attempt.
    seen.clear();
    start_case("fault power_script");
    EXPECT_FALSE(run(k_nconfig));
    EXPECT_TRUE(seen.empty());
    m_engine->set_remote_update_observer(nullptr);
}

TEST_F(REMOTE_UPDATE, FailedInitialPowerCycleWritesNothing) {
    for (const VARIANT* variant : k_variants) {
        SCOPED_TRACE(variant->name);
        start_case("fault power_script");
        EXPECT_FALSE(run(*variant));
        EXPECT_FALSE(std::filesystem::exists(status_path(*variant)));
        EXPECT_EQ(texts(),
                  std::vector<std::string>{std::string("Remote Update Started -- ") + variant->start_text});
        EXPECT_EQ(state("ru.updates"), "0");
    }
}

TEST_F(REMOTE_UPDATE, FailingPowerCycleBetweenAttemptsEndsTheTest) {
    // The initial long power cycle takes six supply commands (three off, three on); the power cycle of
    // attempt 0 is refused.
    bench("fault power_script 6");
    EXPECT_FALSE(run(k_powercycle));
    EXPECT_TRUE(posted("Remote Update failed -- Fail to powercycle board"))
        << ::testing::PrintToString(texts());
    EXPECT_TRUE(std::filesystem::exists(status_path(k_powercycle)));
    EXPECT_TRUE(status_lines(k_powercycle).empty());
    EXPECT_EQ(state("ru.updates"), "0");
}

TEST_F(REMOTE_UPDATE, StatusFileIsClosedBeforeAttemptTenAndKeepsEveryLine) {
    // A power-off script that records how many lines the status file holds on disk each time it runs.
    const std::string snapshots = m_dir + "/snapshots";
    const std::string wrapper = m_dir + "/power_off.sh";
    const std::string power_off = site_setting("remote_update_power_off");
    std::ofstream(wrapper) << "#!/bin/sh\n(wc -l < '" << status_path(k_powercycle) << "' || echo -) >> '"
                           << snapshots << "' 2>/dev/null\nexec " << power_off << "\n";
    ::chmod(wrapper.c_str(), 0700);
    site_setting_override("remote_update_power_off", wrapper);
    site_setting_override("remote_update_attempts", "12");
    bench("fault ru_fail_after 10");

    const bool result = run(k_powercycle);
    site_setting_override("remote_update_power_off", power_off);
    EXPECT_TRUE(result);
    std::vector<std::string> expected = each_attempt({"Attempt %d -- Remote update success"}, 10);
    expected.push_back("Attempt 10 -- Remote update failed, still detect factory image --> invalid failure");
    expected.push_back("Attempt 11 -- Remote update failed, still detect factory image --> invalid failure");
    EXPECT_EQ(status_lines(k_powercycle), expected);

    // Three runs for each long power-off (at the start and at the end), two per attempt.
    std::vector<std::string> counts;
    std::ifstream in(snapshots);
    for (std::string line; std::getline(in, line);) {
        counts.push_back(line.substr(line.find_first_not_of(' ')));
    }
    ASSERT_EQ(counts.size(), 3u + 2 * 12 + 3);
    EXPECT_EQ(counts[0], "-") << "the status file is opened after the initial power cycle";
    // When attempt 10 power-cycles the board, attempts 0 to 9 are on disk and attempt 10 is not yet.
    EXPECT_EQ(counts[3 + 2 * 10], "10");
    EXPECT_EQ(counts.back(), "12");
}

TEST_F(REMOTE_UPDATE, AttemptCountComesFromTheSetting) {
    site_setting_override("remote_update_attempts", "12");
    EXPECT_TRUE(run(k_no_jtag));
    const auto lines = status_lines(k_no_jtag);
    EXPECT_EQ(lines, each_attempt({k_revert_by_pulse, k_reverted}, 12));
    EXPECT_EQ(state("ru.updates"), "12");

    for (const char* bad : {"0", "ten", "-3", "4294967295"}) {
        SCOPED_TRACE(bad);
        site_setting_override("remote_update_attempts", bad);
        start_case("");
        const std::string boots = state("controller.boots");
        EXPECT_FALSE(run(k_no_jtag));
        EXPECT_TRUE(
            posted("Remote Update failed -- Setting \"remote_update_attempts\" is not a whole number from 1 "
                   "to 4294967294"))
            << ::testing::PrintToString(texts());
        EXPECT_EQ(state("controller.boots"), boots) << "no power cycle";
    }
}

TEST_F(REMOTE_UPDATE, UnusableStatusFolderIsRefusedBeforeThePowerCycle) {
    const std::string missing = m_dir + "/missing";
    site_setting_override("remote_update_dir", missing);
    EXPECT_FALSE(run(k_nconfig));
    EXPECT_TRUE(posted("Remote Update failed -- Status folder \"" + missing +
                       "\" (setting remote_update_dir) is not a folder this user can write to"))
        << ::testing::PrintToString(texts());
    EXPECT_EQ(state("controller.boots"), "0") << "no power cycle";
}

TEST_F(REMOTE_UPDATE, BadPauseSettingFailsTheLongPowerOffBeforeAnyScript) {
    site_setting_override("remote_update_off_pause_ms", "3s");
    bench("supply off");
    EXPECT_FALSE(run(k_powercycle));
    EXPECT_TRUE(
        posted("Kestrel Hub Test -- Power control setting \"remote_update_off_pause_ms\" is not a whole "
               "number of milliseconds from 0 to 600000"))
        << ::testing::PrintToString(texts());
    EXPECT_EQ(state("supply.rail.7"), "off 5") << "no power script ran";
}

// The NCONFIG variant sends the trigger's REMOTE_UPDATE load alone: the device reconfigures at that
// load, and no further load may reach the image that is coming up before the node search looks at it.
// The variants that send both loads show what the count catches.
TEST_F(REMOTE_UPDATE, TheNconfigTriggerSendsTheFirstLoadOnly) {
    struct CASE {
        const VARIANT* variant;
        const char* early_loads; // node VIR loads that reached a new image before its hub was enumerated
    };
    const CASE cases[] = {{&k_nconfig, "0"}, {&k_powercycle, "2"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.variant->name);
        start_case("");
        EXPECT_TRUE(run(*c.variant)) << ::testing::PrintToString(texts());
        EXPECT_EQ(state("hub.early_node_loads"), c.early_loads);
    }
}

// Without JTAG reclaim the TAP reset follows the trigger whatever the trigger's outcome: here the IDLE
// load fails because the cable drops in the middle of its scan.
TEST_F(REMOTE_UPDATE, WithoutReclaimTheTapIsResetAfterAFailedTrigger) {
    site_setting_override("remote_update_attempts", "1");
    const auto resets = [&] { return std::stol(state("controller.tap_resets")); };
    start_case("");
    long before = resets();
    EXPECT_TRUE(run(k_no_jtag));
    const long healthy = resets() - before;
    start_case("fault vir_drop 255");
    before = resets();
    run(k_no_jtag);
    // Healthy: the reset after the trigger, the one before the revert pulse (the outcome is good) and the
    // one after it. Failed trigger: the server's reset when it reconnects to the dropped cable, the reset
    // after the trigger, none before the pulse (the outcome is bad), the one after it: as many. A loop
    // that skips the reset after a failed trigger shows one fewer.
    EXPECT_EQ(resets() - before, healthy) << ::testing::PrintToString(status_lines(k_no_jtag));
}

} // namespace
