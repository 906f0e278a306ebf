// The fault table: the `fault`/`clear` lines it accepts and refuses (exact texts), the faults the
// state report names, a slot that keeps its faults when it is refitted, `clear all`, and
// sim/README.md's list, which must be the table's.
#include "bench.h"
#include "faults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace khsim;

namespace {

class SimFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(b.load_scenario(k_default_scenario, "default", error)) << error;
    }
    // Runs a line; the error text when it fails, "" when it succeeds.
    std::string run(const std::string& line) {
        std::vector<std::string> out;
        return b.run(line, out) ? "" : (out.empty() ? "?" : out.back());
    }
    // Returns the text after the first blank of the state line named `key`, or "" when no line has
    // it.
    std::string state(const std::string& key) const {
        for (const auto& line : b.state()) {
            const auto blank = line.find(' ');
            if (line.substr(0, blank) == key) {
                return line.substr(blank + 1);
            }
        }
        return "";
    }

    bench b;
};

TEST_F(SimFaults, LinesThatDoNotFitTheTableAreRefused) {
    // Each refused line is checked against its exact text: usage, unknown name, slot range 0 to 3,
    // extra arguments and value ranges.
    const std::pair<const char*, const char*> cases[] = {
        {"fault", "usage: fault|clear <name> [slot] [value]"},
        {"fault all", "unknown fault 'all'"},
        {"clear gremlins 0", "unknown fault 'gremlins'"},
        {"fault nstatus_stuck", "fault 'nstatus_stuck' needs a slot 0 to 3"},
        {"fault card_program 4", "fault 'card_program' needs a slot 0 to 3"},
        {"fault condone_stuck 0 1", "too many arguments for fault 'condone_stuck'"},
        {"clear corrupt_stream 0 100", "too many arguments for clear 'corrupt_stream'"},
        {"fault kestrel_absent 1", "too many arguments for fault 'kestrel_absent'"},
        {"fault corrupt_stream 0", "fault 'corrupt_stream' needs a slot and a clock cycle 1 to 4294967295"},
        {"fault corrupt_stream 0 0", "fault 'corrupt_stream' needs a slot and a clock cycle 1 to 4294967295"},
        {"fault corrupt_stream 0 5 6", "too many arguments for fault 'corrupt_stream'"},
        {"fault eeprom_card 1 0x4", "an EEPROM card's code is 0x0 to 0x3"},
        {"fault unknown_idcode 1 0xZZ", "invalid IDCODE '0xZZ'"},
        {"fault sfl_version 2 32", "fault 'sfl_version' needs a slot and a version 0 to 31"},
        {"fault sfl_vir_width 2 0", "fault 'sfl_vir_width' needs a slot and a width of 1 to 24 bits"},
        {"fault sfl_vir_width 2 25", "fault 'sfl_vir_width' needs a slot and a width of 1 to 24 bits"},
        {"fault sfl_node_id 2 256", "fault 'sfl_node_id' needs a slot and a node id 0 to 255"},
        {"fault usermode_wrong 1 16", "fault 'usermode_wrong' needs a slot and a selector 0 to 15"},
        {"fault usermode_wrong 1", "fault 'usermode_wrong' needs a slot and a selector 0 to 15"},
        {"fault condone_low_reads 1 0",
         "fault 'condone_low_reads' needs a slot and a count of reads 1 to 4294967295"},
        {"fault key_ignored 1 1", "too many arguments for fault 'key_ignored'"},
        {"fault power_script x",
         "fault 'power_script' takes a count of commands still accepted 0 to 4294967295"},
        {"fault pfl_write_drop -1",
         "fault 'pfl_write_drop' takes a count of write shifts answered first 0 to 4294967295"},
    };
    for (const auto& [line, error] : cases) {
        EXPECT_EQ(run(line), error) << line;
    }
    // Refused lines must leave no fault set, either bench-wide or on any of the four slots.
    EXPECT_EQ(state("faults"), "-");
    for (unsigned s = 0; s < 4; ++s) {
        EXPECT_EQ(state("slot." + std::to_string(s) + ".faults"), "-");
    }
}

TEST_F(SimFaults, TheStateReportNamesEveryFaultWithItsValueInTableOrder) {
    ASSERT_EQ(run("design kestrel_default"), "");
    // These are set in an order unlike the table's, with some optional values left out.
    for (const char* line : {"fault pfl_nconfig_open 0", "fault sfl_version 0 7", "fault eeprom_card 0",
                             "fault corrupt_stream 0 100", "fault unknown_idcode 0 0x1234",
                             "fault power_script", "fault ru_app_version 31", "fault vir_width_7",
                             "fault any_key 1", "fault usermode_wrong 1 2", "fault sfl_vir_width 1 12",
                             "fault condone_low_reads 1 5", "fault key_ignored 1", "fault sfl_node_id 1 9"}) {
        ASSERT_EQ(run(line), "") << line;
    }
    // The report follows table order, not the order set: eeprom_card was set third but is listed
    // first. Without a value it shows 0x2, and power_script shows 0.
    EXPECT_EQ(state("slot.0.faults"),
              "eeprom_card=0x2 unknown_idcode=0x00001234 corrupt_stream=100 sfl_version=7 pfl_nconfig_open");
    EXPECT_EQ(state("slot.1.faults"),
              "condone_low_reads=5 usermode_wrong=2 key_ignored any_key sfl_node_id=9 sfl_vir_width=12");
    // Faults that take no slot are reported under the bench-wide key.
    EXPECT_EQ(state("faults"), "vir_width_7 ru_app_version=31 power_script=0");
    // unknown_idcode replaces the slot's reported IDCODE, and vir_width_7 sets the hub's VIR
    // width, which goes back to 8 once cleared.
    EXPECT_EQ(state("slot.0.idcode"), "0x00001234");
    EXPECT_EQ(state("hub.vir_width"), "7");

    // Clearing one fault removes only that fault from the report.
    ASSERT_EQ(run("clear corrupt_stream 0"), "");
    ASSERT_EQ(run("clear vir_width_7"), "");
    EXPECT_EQ(state("slot.0.faults"),
              "eeprom_card=0x2 unknown_idcode=0x00001234 sfl_version=7 pfl_nconfig_open");
    EXPECT_EQ(state("hub.vir_width"), "8");

    ASSERT_EQ(run("clear all"), "");
    EXPECT_EQ(state("slot.0.faults"), "-");
    EXPECT_EQ(state("faults"), "-");
    // clear all also restores the slot's own IDCODE.
    EXPECT_EQ(state("slot.0.idcode"), "0x02A156B5");
}

TEST_F(SimFaults, ARefittedSlotKeepsItsFaults) {
    ASSERT_EQ(run("fault nstatus_stuck 1"), "");
    ASSERT_EQ(run("fault flash_program 1"), "");
    ASSERT_EQ(run("fault card_program 1"), "");
    // Refitting slot 1 with another DUT, card and flash keeps the three faults set before it; only
    // reset clears them.
    ASSERT_EQ(run("slot 1 dut 0x02B126B5 card 0xD flash sfm128"), "");
    EXPECT_EQ(state("slot.1.faults"), "nstatus_stuck flash_program card_program");
    EXPECT_EQ(state("slot.1.flash"), "sfm128");
    ASSERT_EQ(run("reset"), "");
    EXPECT_EQ(state("slot.1.faults"), "-");
}

TEST(SimFaultTable, ReadmeListsTheTable) {
    std::ifstream in(std::string(KHBENCH_SOURCE_DIR) + "/sim/README.md");
    std::string line;
    std::string rows;
    while (std::getline(in, line)) {
        // Only rows starting with a fault or clear command are kept, each with its newline, so the
        // text must equal fault_help_rows() exactly. A README that cannot be read gives "" and
        // fails.
        if (line.rfind("| `fault ", 0) == 0 || line.rfind("| `clear <fault>", 0) == 0) {
            rows += line + "\n";
        }
    }
    EXPECT_EQ(rows, fault_help_rows()) << "paste the output of 'khsim --faults' into sim/README.md";
}

// These checks cover the table itself, with no bench.
TEST(SimFaultTable, NamesAreUniqueAndValuesFitTheirRange) {
    std::map<std::string, int> seen;
    for (const fault_info& fault : fault_table()) {
        // Each name appears once, and find_fault returns a pointer to the table's own entry.
        EXPECT_EQ(++seen[fault.name], 1) << fault.name;
        EXPECT_EQ(find_fault(fault.name), &fault);
        if (fault.value == fault_value::optional) {
            // An optional value's fallback must lie within min to max.
            EXPECT_LE(fault.min, fault.fallback) << fault.name;
            EXPECT_LE(fault.fallback, fault.max) << fault.name;
        }
        // A fault takes no value exactly when its value error text is empty.
        EXPECT_EQ(fault.value == fault_value::none, *fault.value_error == '\0') << fault.name;
    }
}

} // namespace
