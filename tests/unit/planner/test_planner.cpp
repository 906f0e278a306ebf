// Planner: test ordering with reasons, the process plan and the super-mode line,
// on the documented cases and on generated lists checked against an
// independent model of the ordering rules.
#include "pgmd_kh_generator.h"
#include "test_support.h"

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <tuple>

namespace {

using FIELDS = std::vector<std::string>;

// The tables are numbered DUT 0, scheme 1, VCCPGM 2, memory 3 and clock 4, which is the field
// order of a CMD line.
const std::string& row_name(DWORD table, DWORD row) {
    return PGMD_KH_DATABASE[table].list[row].name;
}

std::string command(const std::string& label, const FIELDS& f) {
    return "CMD " + label + " @" + f[0] + " @" + f[1] + " @" + f[2] + " @" + f[3] + " @" + f[4];
}

FIELDS fields(DWORD dut, DWORD scheme, DWORD vccpgm, DWORD memory, DWORD clock) {
    return {row_name(0, dut), row_name(1, scheme), row_name(2, vccpgm), row_name(3, memory),
            row_name(4, clock)};
}

struct PLAN {
    std::vector<std::string> ordered; // result of optimize_test_case
    std::vector<std::string> caller;  // caller's array afterwards
    std::vector<std::string> process; // determine_process on the list as given
};

// determine_process runs first, on the list as given, because optimize_test_case rewrites the
// caller's array into sorted order with the reasons stripped. Its returned array is held in a
// unique_ptr<std::string[]>, so it is released with delete[].
PLAN plan(const std::vector<std::string>& tests) {
    PGMD_KH_GENERATOR gen;
    const DWORD count = static_cast<DWORD>(tests.size());
    std::unique_ptr<std::string[]> array(new std::string[count]);
    std::copy(tests.begin(), tests.end(), array.get());
    PLAN out;
    out.process = gen.determine_process(count, array.get());
    std::unique_ptr<std::string[]> result(gen.optimize_test_case(count, array.get()));
    out.ordered.assign(result.get(), result.get() + count);
    out.caller.assign(array.get(), array.get() + count);
    return out;
}

// Independent model: rows of each field, sorted by (DUT, memory, scheme, clock,
// VCCPGM) rows with ties kept in list order.
DWORD row_of(DWORD table, const std::string& name) {
    // A linear search for the name; a name that is not found fails the test but returns row 0, so
    // the run goes on.
    for (DWORD r = 0; r < PGMD_KH_DATABASE[table].count; ++r) {
        if (row_name(table, r) == name) {
            return r;
        }
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
}

// Names the first field that differs, checked in sort-key order: DUT, memory, scheme, clock, and
// VCCPGM last. For example, a change in both clock and VCCPGM reports the clock.
std::string model_reason(const FIELDS& prev, const FIELDS& cur) {
    if (prev[0] != cur[0]) {
        return "Switch DUT (Start new)";
    }
    if (prev[3] != cur[3]) {
        return "Reprogram memory";
    }
    if (prev[1] != cur[1]) {
        return "Update PFL Configure IP (Passive) or regenerate JIC (Active)";
    }
    if (prev[4] != cur[4]) {
        return "Reconfigure clock IC (Passive) or recompile SOF (Active)";
    }
    return "Only change vccpgm or might need to program flash (Active)";
}

std::vector<std::string> model_order(const std::vector<FIELDS>& list, const std::vector<std::string>& lines) {
    std::vector<size_t> index(list.size());
    for (size_t i = 0; i < index.size(); ++i) {
        index[i] = i;
    }
    // The key is rebuilt by name lookups on every comparison; this costs time but keeps the model
    // free of the planner's code.
    auto key = [&](size_t i) {
        const FIELDS& f = list[i];
        return std::make_tuple(row_of(0, f[0]), row_of(3, f[3]), row_of(1, f[1]), row_of(4, f[4]),
                               row_of(2, f[2]));
    };
    // stable_sort keeps duplicate keys in list order; the planner refuses duplicates, so all keys
    // here are distinct.
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<std::string> out;
    for (size_t k = 0; k < index.size(); ++k) {
        // A list of one gets its own reason; otherwise the first sorted test starts new and each
        // later one is compared with the one before it.
        std::string reason = list.size() == 1 ? "Only one test case"
                             : k == 0         ? "Start new"
                                              : model_reason(list[index[k - 1]], list[index[k]]);
        out.push_back(lines[index[k]] + " !" + reason);
    }
    return out;
}

// One SOF per DUT. An active scheme gives one JIC per DUT, scheme, VCCPGM and clock; a passive one
// gives a PFL IP per DUT, scheme and memory plus one POF per DUT. The groups come out as SOF, JIC,
// PFL IP, POF, each in first-seen order, and repeats are dropped.
std::vector<std::string> model_process(const std::vector<FIELDS>& list) {
    std::vector<std::string> sof, jic, pfl, pof;
    auto add = [](std::vector<std::string>& v, const std::string& s) {
        if (std::find(v.begin(), v.end(), s) == v.end()) {
            v.push_back(s);
        }
    };
    for (const FIELDS& f : list) {
        add(sof, "PROCESS -Generate SOF @" + f[0]);
        // rfind from position 0 is a starts-with test on the scheme name.
        if (f[1].rfind("Active", 0) == 0) {
            add(jic, "PROCESS +Generate JIC @" + f[0] + " @" + f[1] + " @" + f[2] + " @" + f[4]);
        } else {
            add(pfl, "PROCESS +Generate PFL IP @" + f[0] + " @" + f[1] + " @" + f[3]);
            add(pof, "PROCESS +Generate PFL POF @" + f[0]);
        }
    }
    std::vector<std::string> out = sof;
    out.insert(out.end(), jic.begin(), jic.end());
    out.insert(out.end(), pfl.begin(), pfl.end());
    out.insert(out.end(), pof.begin(), pof.end());
    return out;
}

TEST(Planner, SingleTestGetsItsOnlyReason) {
    const std::string t = command("t1", fields(0, 0, 0, 0, 5));
    // The old " !" comment is replaced in the result, and the caller's copy keeps no comment at
    // all.
    const PLAN p = plan({t + " !old reason"});
    EXPECT_EQ(p.ordered, std::vector<std::string>{t + " !Only one test case"});
    EXPECT_EQ(p.caller, std::vector<std::string>{t});
}

TEST(Planner, DutsComeBackInTableOrder) {
    const std::string a = command("a", fields(2, 0, 0, 0, 5));
    const std::string b = command("b", fields(0, 0, 0, 0, 5));
    const PLAN p = plan({a, b});
    EXPECT_EQ(p.ordered, (std::vector<std::string>{b + " !Start new", a + " !Switch DUT (Start new)"}));
    // The caller's array is reordered as well, to match the result without its reasons.
    EXPECT_EQ(p.caller, (std::vector<std::string>{b, a}));
}

TEST(Planner, VccpgmOnlyChangesAreOrderedByTheRailTable) {
    std::vector<std::string> tests;
    // Every field except VCCPGM is the same, and the rails are given out of order as rows 3, 0, 2,
    // 1.
    for (DWORD v : {3u, 0u, 2u, 1u}) {
        tests.push_back(command("v" + std::to_string(v), fields(1, 4, v, 6, 2)));
    }
    const PLAN p = plan(tests);
    ASSERT_EQ(p.ordered.size(), 4u);
    for (DWORD v = 0; v < 4; ++v) {
        EXPECT_NE(p.ordered[v].find("@" + row_name(2, v) + " @"), std::string::npos) << p.ordered[v];
        if (v > 0) {
            EXPECT_NE(p.ordered[v].find("!Only change vccpgm or might need to program flash (Active)"),
                      std::string::npos);
        }
    }
}

TEST(Planner, EachReasonNamesTheMostSignificantChange) {
    const std::vector<std::string> tests = {
        command("1", fields(0, 0, 0, 0, 5)), command("2", fields(0, 0, 0, 1, 5)),
        command("3", fields(0, 1, 0, 1, 5)), command("4", fields(0, 1, 0, 1, 4)),
        command("5", fields(0, 1, 1, 1, 4)),
    };
    const PLAN p = plan(tests);
    const std::vector<std::string> reasons = {
        "Start new", "Reprogram memory", "Update PFL Configure IP (Passive) or regenerate JIC (Active)",
        // clock row 4 sorts before row 5, so tests 4 and 5 come before test 3
        "Only change vccpgm or might need to program flash (Active)",
        "Reconfigure clock IC (Passive) or recompile SOF (Active)"};
    ASSERT_EQ(p.ordered.size(), reasons.size());
    for (size_t i = 0; i < reasons.size(); ++i) {
        // Sorted, the list runs 1, 2, 4, 5, 3. Test 3 differs from test 5 in both clock and
        // VCCPGM, and its reason names the clock.
        EXPECT_EQ(p.ordered[i].substr(p.ordered[i].find(" !") + 2), reasons[i]) << i;
    }
    EXPECT_EQ(p.caller[2], tests[3]);
    EXPECT_EQ(p.caller[3], tests[4]);
    EXPECT_EQ(p.caller[4], tests[2]);
}

TEST(Planner, RefusesWhatItCannotOrder) {
    PGMD_KH_GENERATOR gen;
    // The list is taken by value, so data() gives an array that the planner may rewrite.
    auto run = [&](std::vector<std::string> tests) {
        return internal_error_of([&] {
            std::unique_ptr<std::string[]> r(
                gen.optimize_test_case(static_cast<DWORD>(tests.size()), tests.data()));
        });
    };
    const std::string good = command("g", fields(0, 0, 0, 0, 5));
    FIELDS shorty = fields(0, 0, 0, 0, 5);
    shorty[1] = "ps";
    // A short scheme name is not taken by the ordering, so not every test is placed; a second
    // label with the same fields counts as a duplicate.
    EXPECT_EQ(run({good, command("s", shorty)}), "added == count");
    EXPECT_EQ(run({good, command("again", fields(0, 0, 0, 0, 5))}), "Duplicated test case");
    EXPECT_EQ(run({good, "PROCESS -Generate SOF @x"}), "invalid vector<T> subscript");
    EXPECT_EQ(run({}), "count > 0");
    EXPECT_EQ(internal_error_of([&] { gen.optimize_test_case(1, nullptr); }), "tests != NULL");
    EXPECT_EQ(internal_error_of([&] { gen.determine_process(0, nullptr); }), "count > 0");
}

TEST(Planner, ProcessPlanGroupsFilesByKind) {
    // Three active tests differing only in memory: one SOF, one JIC.
    std::vector<std::string> active;
    for (DWORD m : {0u, 3u, 6u}) {
        // JIC lines leave out memory, so three memories give one JIC and no PFL lines.
        active.push_back(command("a", fields(1, 5, 3, m, 3)));
    }
    const std::string d1 = row_name(0, 1);
    EXPECT_EQ(plan(active).process,
              (std::vector<std::string>{"PROCESS -Generate SOF @" + d1,
                                        "PROCESS +Generate JIC @" + d1 +
                                            " @Active Serial x4 @3.3 V @Internal 100.0 Mhz"}));
    // Two passive tests on one DUT with different memories.
    const std::string d0 = row_name(0, 0);
    const PLAN p = plan({command("p", fields(0, 2, 0, 0, 5)), command("q", fields(0, 2, 0, 5, 5))});
    EXPECT_EQ(
        p.process,
        (std::vector<std::string>{
            "PROCESS -Generate SOF @" + d0,
            "PROCESS +Generate PFL IP @" + d0 + " @Fast Passive Parallel x16 @P30 2Gb 16-bits CFI flash",
            "PROCESS +Generate PFL IP @" + d0 + " @Fast Passive Parallel x16 @Micron 1Gb 16-bits NAND flash",
            "PROCESS +Generate PFL POF @" + d0}));
}

TEST(Planner, SuperModeDescriptionLine) {
    PGMD_KH_GENERATOR gen;
    // Arguments are rows of DUT, scheme, VCCPGM and memory; PGMD_NONE memory prints "-", and the
    // flag chooses between Compression ON and OFF.
    EXPECT_EQ(gen.get_supermode_test_string(0, 1, 2, 3, true),
              "SuperTest Mode ==> Dut: VV5GXB7N2F40C2;\tScheme: Fast Passive Parallel x8;\tVCCPGM: 3.0 V;\t"
              "Memory: 2 x Micron QSPI 256Mb;\tCompression:ON;");
    EXPECT_EQ(gen.get_supermode_test_string(2, 0, 0, PGMD_NONE, false),
              "SuperTest Mode ==> Dut: TV5GXA3N2F27C3;\tScheme: Passive Serial;\tVCCPGM: 1.8 V;\tMemory: "
              "-;\tCompression:OFF;");
}

// Generated lists of many sizes and orders, with and without old comments,
// must agree with the model in order, reasons and process lines.
TEST(Planner, GeneratedListsAgreeWithTheModel) {
    // A fixed seed makes every failing round reproducible.
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        // The first 40 rounds use lists of 1 to 40 tests, the last 20 lists of 1 to 400.
        const size_t size = 1 + random() % (round < 40 ? 40 : 400);
        std::set<FIELDS> seen;
        std::vector<FIELDS> list;
        std::vector<std::string> lines;
        while (list.size() < size) {
            FIELDS f = fields(random() % 3, random() % 6, random() % 4, random() % 7, random() % 6);
            // Repeated field sets are skipped because the planner refuses duplicate tests.
            if (!seen.insert(f).second) {
                continue;
            }
            list.push_back(f);
            lines.push_back(command("t" + std::to_string(list.size()), f));
        }
        std::vector<std::string> input = lines;
        // Every third round gives each line an old comment, which must be replaced and must not
        // change the order.
        if (round % 3 == 0) {
            for (auto& line : input) {
                line += " !Start new";
            }
        }
        const PLAN p = plan(input);
        const std::vector<std::string> expected = model_order(list, lines);
        ASSERT_EQ(p.ordered, expected) << "round " << round;
        for (size_t i = 0; i < expected.size(); ++i) {
            // The caller's array holds the sorted lines with the reason cut off at the last " !".
            ASSERT_EQ(p.caller[i], expected[i].substr(0, expected[i].rfind(" !")));
        }
        // Process lines come from the list as given, so their first-seen order follows the input,
        // not the sorted result.
        ASSERT_EQ(p.process, model_process(list)) << "round " << round;
        // Planning the planned list again changes nothing.
        ASSERT_EQ(plan(p.ordered).ordered, expected);
    }
}

} // namespace
