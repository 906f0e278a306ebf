// Debug hub enumeration and addressing, kestrel registers, slots, power and faults, all through raw
// TMS/TDI vectors on the simulated cables.
#include "bench.h"
#include "sim_driver.h"

#include <gtest/gtest.h>

#include <map>

using namespace khsim;
using namespace khsim_test;

namespace {

constexpr std::uint32_t k_hub_default = (1U << 27) | (3U << 19) | (0x06EU << 8) | 8U;
constexpr std::uint32_t k_analyzer = (6U << 27) | (20U << 19) | (0x06EU << 8);
constexpr std::uint32_t k_kestrel = (1U << 27) | (15U << 19) | (0x06EU << 8);
constexpr std::uint32_t k_probe = (2U << 27) | (21U << 19) | (0x06EU << 8);

class SimHub : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
        hub.reset();
        hub.configure(make_design_image(design_kind::kestrel_default));
        ASSERT_EQ(b.controller().design(), design_kind::kestrel_default);
    }
    void run(const std::string& line) {
        std::vector<std::string> out;
        ASSERT_TRUE(b.run(line, out)) << line << ": " << (out.empty() ? "" : out.back());
    }
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> m;
        for (const auto& line : b.state()) {
            const auto sp = line.find(' ');
            m[line.substr(0, sp)] = line.substr(sp + 1);
        }
        return m;
    }
    bench b;
    hub_driver hub{local_cable(b.hub_cable())};
    cable_fn dut{local_cable(b.dut_cable())};
};

TEST_F(SimHub, NibbleSequenceGivesHubWordThenNodesAndWraps) {
    const auto words = hub.hub_words(5);
    EXPECT_EQ(words[0], k_hub_default);
    EXPECT_EQ(words[1], k_analyzer);
    EXPECT_EQ(words[2], k_kestrel);
    EXPECT_EQ(words[3], k_probe);
    EXPECT_EQ(words[4], k_hub_default); // wrapped
}

TEST_F(SimHub, AddressZeroUpdateAndResetRestartTheSequence) {
    // Read half a word, then restart by a new address-0 update: the hub word comes first again.
    hub.hub_words(1);
    EXPECT_EQ(hub.hub_words(1)[0], k_hub_default);
    // Read a word, then reset; without a new VIR update USER0 starts at the hub word again.
    hub.hub_words(1);
    hub.reset();
    scan_builder s;
    s.ir(k_user0, 10);
    const auto k = s.dr(0, 4);
    hub.run(s);
    EXPECT_EQ(s.captured_value(k), k_hub_default & 0xF);
}

TEST_F(SimHub, UnconfiguredControllerHasNoHub) {
    scan_builder s;
    s.ir(0x001, 10); // PULSE_NCONFIG clears the design
    hub.run(s);
    EXPECT_EQ(b.controller().design(), design_kind::none);
    // USER1/USER0 are plain bypass now: the 4-bit reads just return the zeros shifted in.
    EXPECT_EQ(hub.hub_words(1)[0], 0U);
    EXPECT_EQ(hub.read_dr(0x005, 32) & 0xFF01, 0U);
}

TEST_F(SimHub, BadImageIsRejectedAndReported) {
    hub.configure("not an image");
    EXPECT_EQ(b.controller().design(), design_kind::none);
    EXPECT_EQ(hub.read_dr(0x005, 32) & 0x3, 0x2U); // not configured, load failed
    EXPECT_EQ(state()["controller.load_error"], "not a design image (bad header)");
    hub.configure(make_design_image(design_kind::kestrel_ru_factory));
    EXPECT_EQ(hub.read_dr(0x005, 32), 0x201U);
    EXPECT_EQ(hub.hub_words(3)[2] >> 27, 16U); // kestrel node version of the factory image
}

TEST_F(SimHub, VirAddressesTheRightNode) {
    // VIR for instruction 5 at node 2 of 3 with m = 8 is the 10-bit value 0x205.
    EXPECT_EQ(hub.vir(5), 0x205U);
    hub.load_vir(5);
    EXPECT_EQ(state()["hub.address"], "2");
    EXPECT_EQ(state()["hub.instruction"], "5");
    // The probe node at address 3 keeps its scratch value; the kestrel at 2 is not touched by it.
    hub.set_node(3, 2, 8);
    hub.write(1, 8, 0x5A);
    EXPECT_EQ(hub.read(1, 8), 0x5AU);
    EXPECT_EQ(state()["kestrel.chain_order"], "0x0000");
}

TEST_F(SimHub, SlotInfoReportsCardCodes) {
    EXPECT_EQ(hub.read(1, 16), 0x4EDCU);
    run("slot 1 empty");
    run("slot 3 flash 0x5");
    EXPECT_EQ(hub.read(1, 16), 0x5EFCU);
}

TEST_F(SimHub, ChainOrderSwitchesDutsInTheOrderWritten) {
    // Order {2, 0, 1, 0}: slot 2 first, slot 0 second, two in the chain.
    hub.write(2, 15, 0x2042);
    EXPECT_EQ(dut_idcodes(dut, 2), (std::vector<std::uint32_t>{0x02C076B5, 0x02A156B5}));
    EXPECT_EQ(state()["dut_chain"], "slot2,slot0");
    hub.write(2, 15, (1 << 3) | 0x1000); // single DUT, slot 1
    EXPECT_EQ(dut_idcodes(dut, 1), (std::vector<std::uint32_t>{0x02B126B5}));
    EXPECT_EQ(hub.read(2, 15), 0x1008U); // read back
}

TEST_F(SimHub, DutSelectMselAndPreload) {
    hub.write(9, 32, 0xFFFAFFFF);
    hub.write(3, 8, 0x15);
    hub.write(10, 6, 0x13);
    const auto st = state();
    EXPECT_EQ(st.at("kestrel.preload"), "0xFFFAFFFF");
    EXPECT_EQ(st.at("kestrel.dut_select"), "0x15");
    EXPECT_EQ(st.at("slot.0.msel"), "0x13");
    EXPECT_EQ(st.at("slot.1.msel"), "0x00");
    EXPECT_EQ(st.at("slot.2.msel"), "0x13");
    // A 64-bit stream through X32 is data, not a preload.
    hub.write(9, 64, 0x1234);
    EXPECT_EQ(state()["kestrel.preload"], "0xFFFAFFFF");
}

TEST_F(SimHub, NconfigPulseHoldsNstatusLowForTwoReads) {
    hub.write(3, 8, 0x01);
    EXPECT_EQ(hub.read(5, 2), 0x1U); // ready: NSTATUS high, CONDONE low
    hub.load_vir(4);                 // NCONFIG pulse (instruction only)
    EXPECT_EQ(hub.read(5, 2), 0x0U);
    EXPECT_EQ(hub.read(5, 2), 0x0U);
    EXPECT_EQ(hub.read(5, 2), 0x1U);
    EXPECT_EQ(state()["slot.0.nconfig_pulses"], "1");
}

TEST_F(SimHub, PowerSwitchesAndSupplyRemoveCardsAndDevices) {
    hub.write(2, 15, 0x3000 | 1 | (2 << 3) | (3 << 6));
    ASSERT_EQ(b.dut_cable().devices().size(), 3U);
    hub.write(48, 48, 0x555555555555ULL, true);
    EXPECT_EQ(hub.read(1, 16), 0xFFFFU);
    EXPECT_TRUE(b.dut_cable().devices().empty());
    hub.write(48, 48, 0, true);
    EXPECT_EQ(hub.read(1, 16), 0x4EDCU);
    EXPECT_EQ(b.dut_cable().devices().size(), 3U);
    // The supply also feeds the controller board: it boots its configuration device at power-on.
    run("controller_boot kestrel_default");
    run("powercntl off");
    EXPECT_EQ(state()["controller.design"], "none");
    EXPECT_EQ(state()["slot.1.powered"], "0");
    EXPECT_TRUE(b.dut_cable().devices().empty());
    run("powercntl 1 1.8 2 3.3 3 3.0 4 1.8 5 1.2 6 1.2 7 5");
    EXPECT_EQ(hub.read(1, 16), 0x4EDCU);
    // A powered-up DUT starts in Test-Logic-Reset with IDCODE selected.
    EXPECT_EQ(state()["slot.1.tap"], "RST");
}

TEST_F(SimHub, SupplyReportAndBadCommands) {
    std::vector<std::string> out;
    ASSERT_TRUE(b.run("powercntl off", out));
    ASSERT_TRUE(b.run("powercntl", out));
    ASSERT_EQ(out.size(), 7U);
    EXPECT_EQ(out[0], "Rail: 1  1.8V  OFF");
    EXPECT_EQ(out[6], "Rail: 7  5V  OFF");
    out.clear();
    EXPECT_FALSE(b.run("powercntl 8 1.8", out));
    EXPECT_EQ(out.back(), "powercntl: invalid rail '8'");
    EXPECT_FALSE(b.run("powercntl 1 $(reboot)", out));
    EXPECT_EQ(out.back(), "powercntl: invalid voltage '$(reboot)'");
}

struct fault_case {
    const char* fault;
    std::uint32_t hub_word;  // expected hub word, 0 = do not check
    std::uint32_t slot_info; // expected slot info, 0 = do not check
};

TEST_F(SimHub, HubAndSlotFaults) {
    const fault_case cases[] = {
        {"fault kestrel_absent", (1U << 27) | (2U << 19) | (0x06EU << 8) | 5U, 0},
        {"fault vir_width_7", (1U << 27) | (3U << 19) | (0x06EU << 8) | 7U, 0},
        {"fault eeprom_card 2", 0, 0x42DC},
        {"fault eeprom_card 0 0x0", 0, 0x4ED0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        run("clear all");
        run(c.fault);
        if (c.hub_word != 0) {
            EXPECT_EQ(hub.hub_words(1)[0], c.hub_word);
        }
        if (c.slot_info != 0) {
            EXPECT_EQ(hub.read(1, 16), c.slot_info);
        }
    }
    run("clear all");
    run("hub_nodes");
    EXPECT_EQ(hub.hub_words(1)[0] & 0x7F80000, 0U); // N = 0
    run("hub_nodes kestrel kestrel");
    const auto words = hub.hub_words(3);
    EXPECT_EQ(words[1] & 0xFF, 0U); // instance 0
    EXPECT_EQ(words[2] & 0xFF, 1U); // instance 1
}

TEST_F(SimHub, DutFaults) {
    run("fault unknown_idcode 0");
    hub.write(2, 15, 0x1001);
    EXPECT_EQ(dut_idcodes(dut, 1)[0], k_unknown_idcode);
    run("clear unknown_idcode 0");
    EXPECT_EQ(dut_idcodes(dut, 1)[0], 0x02A156B5U);
    run("fault nstatus_stuck 0");
    hub.write(3, 8, 0x01);
    hub.load_vir(4);
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(hub.read(5, 2), 0x0U) << i;
    }
}

TEST_F(SimHub, DutPulseNconfigInstruction) {
    hub.write(2, 15, 0x1001);
    scan_builder s;
    s.reset();
    s.ir(0x001, 10);
    s.set_tdo(dut(s.tms(), s.tdi()));
    EXPECT_EQ(state()["slot.0.nstatus"], "0");
}

struct error_case {
    const char* line;
    const char* error;
};

TEST(SimScenario, ErrorsNameTheLine) {
    const error_case cases[] = {
        {"slot 4 empty",
         "s.khs:2: usage: slot <0-3> empty|dut <idcode> [card <code>]|flash <code>|eeprom <code>"},
        {"slot 0 dut 0x1234 card 0x5", "s.khs:2: a DUT board's card code is 0xC to 0xE"},
        {"slot 0 flash 0xC", "s.khs:2: a flash card's code is 0x4 to 0xB"},
        {"fault gremlins", "s.khs:2: unknown fault 'gremlins'"},
        {"hub_nodes kestrel widget", "s.khs:2: unknown hub node 'widget' (analyzer, kestrel or probe)"},
        {"frobnicate", "s.khs:2: unknown command 'frobnicate'"},
        {"powercntl off", "s.khs:2: 'powercntl' is not allowed in a scenario"},
        {"kestrel_version 40", "s.khs:2: invalid arguments for 'kestrel_version'"},
    };
    for (const auto& c : cases) {
        bench b;
        std::string error;
        EXPECT_FALSE(b.load_scenario(std::string("# comment\n") + c.line + "\n", "s.khs", error));
        EXPECT_EQ(error, c.error);
    }
}

std::string read_scenario(const char* name) {
    const std::string path = std::string(KHBENCH_SOURCE_DIR) + "/sim/scenarios/" + name;
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

TEST(SimScenario, ShippedScenariosLoad) {
    for (const char* name :
         {"default.khs", "flash_and_empty.khs", "faults.khs", "eeprom.khs", "remote_update.khs"}) {
        const std::string text = read_scenario(name);
        ASSERT_FALSE(text.empty()) << name;
        bench b;
        std::string error;
        EXPECT_TRUE(b.load_scenario(text, name, error)) << error;
    }
    // The shipped default file and the built-in default describe the same bench.
    bench from_file, built_in;
    std::string error;
    ASSERT_TRUE(from_file.load_scenario(read_scenario("default.khs"), "default.khs", error));
    ASSERT_TRUE(built_in.load_scenario(k_default_scenario, "default", error));
    EXPECT_EQ(from_file.state(), built_in.state());
}

} // namespace
