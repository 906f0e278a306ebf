// Test selection of the front end: the -k keyword expression (every operator,
// precedence, case and substring matching, and the errors with their columns)
// and the shard split (each test in one part, groups whole, balanced, the same
// parts for the same input).
#include "run_select.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// A test's names: its label and five fields.
const std::vector<std::string> k_cfi = {
    "ps_cfi1", "VV5GXB7N2F40C2", "Passive Serial", "1.8 V", "P30 2Gb 16-bits CFI flash", "DCLK"};
// Its fields contain "Fast Passive Parallel x16", so the word "Passive" selects this test as well
// as the CFI one.
const std::vector<std::string> k_qspi = {"fpp16_qspi1", "QV5GXA5N1F35C2",    "Fast Passive Parallel x16",
                                         "3.3 V",       "Micron QSPI 256Mb", "DCLK"};
const std::vector<std::string> k_active = {"as_x1_25", "VV5GXB7N2F40C2",   "Active Serial", "3.0 V",
                                           "QFM",      "Internal 25.0 Mhz"};

// A word selects a test when it appears, in any case, inside the label or any of the five fields.
TEST(KeywordExpression, SelectsByWordsAndOperators) {
    struct CASE {
        const char* expression;
        bool cfi, qspi, active; // whether it selects each test
    };
    // For example, "qspi or cfi and active" reads as qspi or (cfi and active). The QSPI test
    // matches through qspi. The CFI test has cfi but not active, and the Active Serial test has
    // active but not cfi, so the result is false, true, false.
    const CASE cases[] = {
        {"", true, true, true},
        {"   ", true, true, true},
        {"VV5GXB7", true, false, true},
        {"vv5gxb7", true, false, true}, // case does not matter
        {"cfi", true, false, false},    // part of a field
        {"qspi1", false, true, false},  // part of the label
        {"1.8", true, false, false},    // "1.8 V"
        {"Passive", true, true, false}, // also "Fast Passive Parallel x16"
        {"VV5GXB7 and not cfi", false, false, true},
        {"cfi or qspi", true, true, false},
        {"not dclk", false, false, true},
        {"not not dclk", true, true, false},
        {"qspi or cfi and active", false, true, false}, // and binds tighter than or
        {"(qspi or cfi) and 1.8", true, false, false},
        {"not (qspi or cfi)", false, false, true},
        {"((active))", false, false, true},
        {"x16 or 25.0", false, true, true},
        {"Serial and not Active", true, false, false},
        {"andromeda", false, false, false}, // an operator only as a whole word
        {"AND", false, false, false},       // operators are lower case; this is a word
        {"nomatch", false, false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.expression);
        KEYWORD_EXPRESSION expression;
        std::string error;
        // Every expression here must parse; the empty and blank ones parse and select every test.
        ASSERT_TRUE(expression.parse(c.expression, error)) << error;
        EXPECT_EQ(expression.matches(k_cfi), c.cfi);
        EXPECT_EQ(expression.matches(k_qspi), c.qspi);
        EXPECT_EQ(expression.matches(k_active), c.active);
    }
}

TEST(KeywordExpression, ErrorsNameTheColumnAndWhatWasExpected) {
    // Columns count from 1. The end of the expression is reported one past its last character, for
    // example column 8 for the seven characters of "VV5 and". An unclosed '(' is also named by its
    // own column.
    const std::pair<const char*, const char*> cases[] = {
        {"VV5 and", "at column 8: expected a word, 'not' or '(', found the end of the expression"},
        {"and cfi", "at column 1: expected a word, 'not' or '(', found 'and'"},
        {"cfi or or qspi", "at column 8: expected a word, 'not' or '(', found 'or'"},
        {"cfi qspi", "at column 5: expected 'and', 'or' or the end, found 'qspi'"},
        {"not", "at column 4: expected a word, 'not' or '(', found the end of the expression"},
        {"(cfi or qspi",
         "at column 13: expected 'and', 'or' or ')' closing the '(' at column 1, found the end "
         "of the expression"},
        {"(cfi qspi)", "at column 6: expected 'and', 'or' or ')' closing the '(' at column 1, found 'qspi'"},
        {"cfi)", "at column 4: found ')' without a '(' before it"},
        {"()", "at column 2: expected a word, 'not' or '(', found ')'"},
        {"cfi and (not)", "at column 13: expected a word, 'not' or '(', found ')'"},
    };
    for (const auto& [text, message] : cases) {
        KEYWORD_EXPRESSION expression;
        std::string error;
        EXPECT_FALSE(expression.parse(text, error)) << text;
        EXPECT_EQ(error, message) << text;
    }
}

TEST(Shard, ReadsKOfNAndRejectsTheRest) {
    SHARD shard;
    std::string error;
    ASSERT_TRUE(parse_shard("2/3", shard, error));
    EXPECT_EQ(shard.index, 2u);
    EXPECT_EQ(shard.count, 3u);
    ASSERT_TRUE(parse_shard("1/1", shard, error));
    // K must lie between 1 and N, and N at most 1000. A leading space, a missing number or a third
    // number is refused too. Every refusal gives the same message, quoting the bad text.
    for (const char* bad : {"0/3", "4/3", "3", "/3", "1/", "a/b", "1/3/4", "-1/3", "1/1001", " 1/3"}) {
        EXPECT_FALSE(parse_shard(bad, shard, error)) << bad;
        EXPECT_EQ(error, std::string("--shard ") + bad +
                             ": expected K/N, the K-th of N parts (1 <= K <= N <= 1000)");
    }
}

// Items in plan order: groups "a" to "f" of various sizes, some not contiguous.
std::vector<SHARD_ITEM> items(const std::vector<std::pair<std::string, double>>& list) {
    // Keeps the order of the list, which stands for plan order, so a group may appear again after
    // other groups.
    std::vector<SHARD_ITEM> out;
    for (const auto& [group, weight] : list) {
        out.push_back({group, weight});
    }
    return out;
}

// Checks the split by its properties: every part index is below the count, each group lands in one
// part, and the summed weight per part, in part order, equals the expected loads.
TEST(Shard, GroupsStayWholeAndPartsBalance) {
    struct CASE {
        const char* name;
        std::vector<SHARD_ITEM> items;
        unsigned count;
        std::vector<double> loads; // weight per part
    };
    const CASE cases[] = {
        {"by count",
         items({{"a", 1}, {"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"c", 1}, {"d", 1}}),
         2,
         {4, 3}},
        {"by time: one long group against many short",
         items({{"a", 1}, {"b", 1}, {"c", 30}, {"d", 2}, {"e", 1}, {"c", 10}}),
         2,
         {40, 5}},
        {"a group split in the plan still goes whole",
         items({{"a", 1}, {"b", 1}, {"a", 1}, {"b", 1}}),
         2,
         {2, 2}},
        {"more parts than groups", items({{"a", 2}, {"b", 1}}), 3, {2, 1, 0}},
        {"no time known: groups still spread", items({{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}), 2, {0, 0}},
        {"one part", items({{"a", 1}, {"b", 2}}), 1, {3}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // parts[i] is the part chosen for item i.
        const std::vector<unsigned> parts = split_into_shards(c.items, c.count);
        ASSERT_EQ(parts.size(), c.items.size());
        // The set of parts in which each group's items landed; a size of 1 means the group stayed
        // whole.
        std::map<std::string, std::set<unsigned>> parts_of_group;
        std::vector<double> loads(c.count, 0);
        std::vector<size_t> groups(c.count, 0);
        for (size_t i = 0; i < parts.size(); ++i) {
            ASSERT_LT(parts[i], c.count);
            parts_of_group[c.items[i].group].insert(parts[i]);
            loads[parts[i]] += c.items[i].weight;
        }
        for (const auto& [group, in] : parts_of_group) {
            EXPECT_EQ(in.size(), 1u) << "group " << group << " is split";
            ++groups[*in.begin()];
        }
        EXPECT_EQ(loads, c.loads);
        // With every weight zero, loads cannot show the spread, so the four groups must be split
        // two per part.
        if (c.loads[0] == 0 && c.count == 2) {
            EXPECT_EQ(groups, (std::vector<size_t>{2, 2})); // weightless groups spread by number
        }
        // A second call with the same input must give the same parts, so every shard of a run
        // selects the same split.
        EXPECT_EQ(split_into_shards(c.items, c.count), parts) << "not the same parts twice";
    }
}

} // namespace
