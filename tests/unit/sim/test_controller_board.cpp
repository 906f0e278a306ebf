// The controller board: power from the supply's shared rails, boots from its configuration device,
// the kestrel's remote update between the factory and application images, and their faults.
#include "bench.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <map>

using namespace khsim;
using namespace khsim_test;

namespace {

// Rail and voltage pairs for rails 1 to 7. The controller board is powered only while rails 2, 5
// and 7 are on, as the unpowered error text below names, so this line powers it and boots its
// configuration device.
constexpr const char* k_power_on = "powercntl 1 1.8 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5";
// These are virtual instruction numbers on the kestrel. Loading k_remote_update starts an update,
// k_remote_update_status is read as one bit (1 after a failed update), and k_slot_info is read as
// 16 bits.
constexpr std::uint64_t k_remote_update = 128, k_remote_update_status = 129, k_slot_info = 1;

class SimBoard : public ::testing::Test {
protected:
    // Leaves the board powered but unconfigured, because choosing the boot device does not boot
    // it; each test powers, pulses or power-cycles to get an image.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
        run("controller_boot kestrel_ru_factory");
        hub.reset();
    }
    bool run(const std::string& line, std::string* error = nullptr) {
        std::vector<std::string> out;
        // The last output line, or "" when there is none, is handed back as the error text, which
        // is where a refused line puts its message.
        const bool ok = b.run(line, out);
        if (error) {
            *error = out.empty() ? "" : out.back();
        }
        return ok;
    }
    // Returns the rest of the first state line whose first word is `key`, or "?" when none
    // matches, so a missing key fails every comparison.
    std::string state(const std::string& key) const {
        for (const auto& line : b.state()) {
            const auto sp = line.find(' ');
            if (line.substr(0, sp) == key) {
                return line.substr(sp + 1);
            }
        }
        return "?";
    }
    // Forces a fresh boot from the configuration device, and is the only way shown here to leave a
    // stuck application image.
    void power_cycle() {
        ASSERT_TRUE(run("powercntl off"));
        ASSERT_TRUE(run(k_power_on));
    }
    // Node version of the kestrel (address 2 of the default hub), 0 when the hub has no kestrel there.
    std::uint32_t kestrel_version() {
        // Word 2 holds the node at address 2. An 8-bit field at bit 19 equal to 15 marks the
        // kestrel, and the bits from 27 up are its version, e.g. 16 for the factory image and 17
        // for the application image.
        const auto words = hub.hub_words(3);
        return (words[2] >> 19 & 0xFF) == 15 ? words[2] >> 27 : 0;
    }
    // A one-bit DR read under instruction 0x001 pulses NCONFIG, which reboots from the
    // configuration device and clears the remote-update status.
    void pulse_nconfig() { hub.read_dr(0x001, 1); }

    bench b;
    // This is built from b's hub cable, so b must be declared before hub.
    hub_driver hub{local_cable(b.hub_cable())};
};

TEST_F(SimBoard, PowerFollowsTheSharedRailsAndBootsTheConfigurationDevice) {
    EXPECT_EQ(state("controller.design"), "none") << "setting the boot device does not boot";
    ASSERT_TRUE(run("powercntl off"));
    EXPECT_EQ(state("controller.powered"), "0");
    std::string error;
    // On an unpowered board a design line is refused with the rails it needs, and a configure scan
    // only records a load error.
    EXPECT_FALSE(run("design kestrel_default", &error));
    EXPECT_EQ(error, "the controller board is not powered (supply rails 2, 5 and 7 are off)");
    hub.configure(make_design_image(design_kind::kestrel_default));
    EXPECT_EQ(state("controller.design"), "none");
    EXPECT_EQ(state("controller.load_error"), "the controller board is not powered");

    ASSERT_TRUE(run(k_power_on));
    EXPECT_EQ(state("controller.design"), "kestrel_ru_factory");
    EXPECT_EQ(kestrel_version(), 16U);
    // Switching on a running bench (the library's per-test supply command) does not reboot it.
    hub.configure(make_design_image(design_kind::kestrel_default));
    // Only rail 1's voltage changes while rails 2, 5 and 7 stay on, so the loaded default design
    // survives.
    ASSERT_TRUE(run("powercntl 1 3.0 2 3.3 3 1.8 4 1.8 5 1.2 6 1.8 7 5"));
    EXPECT_EQ(state("controller.design"), "kestrel_default");
    ASSERT_TRUE(run("supply off"));
    EXPECT_EQ(state("controller.design"), "none");
    ASSERT_TRUE(run("supply on"));
    EXPECT_EQ(state("controller.design"), "kestrel_ru_factory");
    // The two boots are the power-on and this supply on; the command that kept the rails on did
    // not count.
    EXPECT_EQ(state("controller.boots"), "2");
}

TEST_F(SimBoard, PulseNconfigRebootsAndNoBootDeviceLeavesItUnconfigured) {
    hub.configure(make_design_image(design_kind::kestrel_default));
    pulse_nconfig();
    EXPECT_EQ(state("controller.design"), "kestrel_ru_factory");
    // With no boot device, both a pulse and a power cycle leave the board unconfigured.
    ASSERT_TRUE(run("controller_boot none"));
    pulse_nconfig();
    EXPECT_EQ(state("controller.design"), "none");
    power_cycle();
    EXPECT_EQ(state("controller.design"), "none");
}

TEST_F(SimBoard, RemoteUpdateSwitchesImagesAndReportsProgrammingFileErrors) {
    power_cycle();
    hub.load_vir(k_remote_update);
    // From the factory image an update loads the application image (version 17), and a second
    // update returns to the factory image with a clear status.
    EXPECT_EQ(state("controller.design"), "kestrel_ru_application");
    EXPECT_EQ(kestrel_version(), 17U);
    EXPECT_EQ(hub.read(k_slot_info, 16), 0x4EDCU) << "the application image carries a working kestrel";
    hub.load_vir(k_remote_update);
    EXPECT_EQ(kestrel_version(), 16U) << "a second update goes back to the factory image";
    EXPECT_EQ(hub.read(k_remote_update_status, 1), 0U);

    // With ru_pof_error the factory image stays, and the status bit reads 1 until the next NCONFIG
    // pulse.
    ASSERT_TRUE(run("fault ru_pof_error"));
    hub.load_vir(k_remote_update);
    EXPECT_EQ(kestrel_version(), 16U);
    EXPECT_EQ(hub.read(k_remote_update_status, 1), 1U);
    pulse_nconfig();
    EXPECT_EQ(hub.read(k_remote_update_status, 1), 0U) << "the NCONFIG pulse clears the status";
    // The failed update is counted in both totals.
    EXPECT_EQ(state("ru.updates"), "3");
    EXPECT_EQ(state("ru.failed_updates"), "1");

    // The default image has no remote-update logic.
    hub.configure(make_design_image(design_kind::kestrel_default));
    hub.load_vir(k_remote_update);
    EXPECT_EQ(state("controller.design"), "kestrel_default");
}

struct FAULT_CASE {
    const char* fault;
    std::uint32_t after_update; // kestrel version after an update, 0 for no kestrel node
    std::uint32_t after_pulse;  // and after the NCONFIG pulse that follows
    std::uint64_t status;       // REMOTE_UPDATE_STATUS after the update (read in the factory image)
};

TEST_F(SimBoard, RemoteUpdateFaults) {
    // ru_app_no_node boots an image without a kestrel node (version 0). In every case but
    // ru_revert_stuck the pulse brings the factory image back.
    const FAULT_CASE cases[] = {
        {"fault ru_no_update", 16, 16, 0},    {"fault ru_pof_error", 16, 16, 1},
        {"fault ru_app_no_node", 0, 16, 0},   {"fault ru_app_version 31", 31, 16, 0},
        {"fault ru_revert_stuck", 17, 17, 0},
    };
    for (const FAULT_CASE& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case starts with no fault and a power cycle, so the update runs from the factory
        // image.
        ASSERT_TRUE(run("clear all"));
        ASSERT_TRUE(run(c.fault));
        power_cycle();
        hub.load_vir(k_remote_update);
        EXPECT_EQ(kestrel_version(), c.after_update);
        if (c.after_update == 16) {
            EXPECT_EQ(hub.read(k_remote_update_status, 1), c.status);
        }
        pulse_nconfig();
        EXPECT_EQ(kestrel_version(), c.after_pulse);
    }
    // Only a power cycle brings the factory image back from a stuck application image.
    hub.load_vir(k_remote_update);
    EXPECT_EQ(kestrel_version(), 17U);
    power_cycle();
    EXPECT_EQ(kestrel_version(), 16U);
}

TEST_F(SimBoard, FailAfterCountsGoodUpdatesOutOfTheFactory) {
    // The first two updates out of the factory succeed (17, 17) and later ones fail (16, 16). The
    // count reaches 0 but stays in the report.
    ASSERT_TRUE(run("fault ru_fail_after 2"));
    std::vector<std::uint32_t> versions;
    for (int i = 0; i < 4; ++i) {
        power_cycle();
        hub.load_vir(k_remote_update);
        versions.push_back(kestrel_version());
        hub.load_vir(k_remote_update); // updates out of the application image are not counted
    }
    EXPECT_EQ(versions, (std::vector<std::uint32_t>{17, 17, 16, 16}));
    EXPECT_EQ(state("faults"), "ru_fail_after=0");
}

TEST_F(SimBoard, PowerScriptFaultRefusesSupplyCommands) {
    // power_script 1 accepts one more command (the off line) and refuses the next, leaving rail 7
    // off at its 5 V setting.
    ASSERT_TRUE(run("fault power_script 1"));
    EXPECT_TRUE(run("powercntl off"));
    std::string error;
    EXPECT_FALSE(run(k_power_on, &error));
    EXPECT_EQ(error, "powercntl: the supply's controller does not answer");
    EXPECT_EQ(state("supply.rail.7"), "off 5");
    EXPECT_EQ(state("supply.refused"), "1");
    ASSERT_TRUE(run("clear power_script"));
    EXPECT_TRUE(run(k_power_on));
}

TEST_F(SimBoard, PowerGlitchRefusesOneSupplyCommandThenAnswersAgain) {
    // power_glitch 1 accepts one command, refuses the next, and is then spent, so the refusal
    // count stays at 1.
    ASSERT_TRUE(run("fault power_glitch 1"));
    EXPECT_TRUE(run("powercntl off"));
    std::string error;
    EXPECT_FALSE(run(k_power_on, &error));
    EXPECT_EQ(error, "powercntl: the supply's controller does not answer");
    EXPECT_EQ(state("supply.refused"), "1");
    EXPECT_EQ(state("faults"), "-"); // spent
    EXPECT_TRUE(run(k_power_on));
    EXPECT_TRUE(run("powercntl off"));
    EXPECT_EQ(state("supply.refused"), "1");
}

TEST_F(SimBoard, BadLinesAreRejected) {
    // The application image cannot be chosen as a boot device, and value checks give their range
    // in the message.
    const std::pair<const char*, const char*> cases[] = {
        {"controller_boot kestrel_ru_application",
         "usage: controller_boot none|kestrel_default|kestrel_ru_factory"},
        {"controller_boot", "usage: controller_boot none|kestrel_default|kestrel_ru_factory"},
        {"controller_boot sfl", "usage: controller_boot none|kestrel_default|kestrel_ru_factory"},
        {"fault ru_fail_after", "fault 'ru_fail_after' needs a count of good updates 0 to 4294967295"},
        {"fault ru_fail_after x", "fault 'ru_fail_after' needs a count of good updates 0 to 4294967295"},
        {"fault ru_app_version 32", "fault 'ru_app_version' needs a node version 0 to 31"},
        {"fault ru_pof_error 1", "too many arguments for fault 'ru_pof_error'"},
        {"fault power_script -1",
         "fault 'power_script' takes a count of commands still accepted 0 to 4294967295"},
        {"fault power_glitch x",
         "fault 'power_glitch' takes a count of commands accepted first 0 to 4294967295"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(run(line, &error));
        EXPECT_EQ(error, message);
    }
    std::string error;
    // A scenario line's error is prefixed with the scenario name and its line number.
    EXPECT_FALSE(
        b.load_scenario("controller_boot kestrel_ru_factory\nfault ru_fail_after\n", "s.khs", error));
    EXPECT_EQ(error, "s.khs:2: fault 'ru_fail_after' needs a count of good updates 0 to 4294967295");
}

} // namespace
