// Choosing the tests of a list that a command plans or runs: the -k keyword
// expression (words matched against a test's label and field names, combined with
// and, or, not and parentheses) and the split of a plan into the parts that
// several benches run (--shard K/N). Both are pure: no file, no bench.
#pragma once

#include <string>
#include <vector>

// A compiled -k expression: its words and operators in postfix order.
class KEYWORD_EXPRESSION {
public:
    // Compiles `text`; false with `error` set to "at column N: expected ..., found ..."
    // (columns from 1; the end of the text is the column after its last character).
    // An empty or blank text selects every test.
    bool parse(const std::string& text, std::string& error);
    // Whether the expression holds for a test with these names (its label and its five
    // fields): a word holds when it is part of one of the names, whatever the case.
    bool matches(const std::vector<std::string>& names) const;

private:
    enum class OP { WORD, AND, OR, NOT };
    struct STEP {
        OP op;            // what the step does
        std::string word; // the word, lower case (WORD only)
    };
    std::vector<STEP> m_steps; // postfix program; empty: every test
};

// A part of a plan: the index-th of count parts (from 1). count 0: the whole plan.
struct SHARD {
    unsigned index = 0; // K
    unsigned count = 0; // N
};
// Reads "K/N" (1 <= K <= N <= 1000); false with `error` set.
bool parse_shard(const std::string& text, SHARD& shard, std::string& error);

// One test of a plan for the split: the group it must share a part with (its DUT and
// memory: a passive test reuses the flash its group's test before it left) and its
// expected time.
struct SHARD_ITEM {
    std::string group; // tests with equal groups stay in one part
    double weight;     // expected seconds (or 1 for a split by count)
};
// The part (0 to count - 1) of every item. Every group goes whole into one part; groups
// are placed heaviest first (ties: the earlier in the plan first) into the part with
// the least weight so far (ties: the fewest groups, then the lowest part), so the same
// items always give the
// same parts.
std::vector<unsigned> split_into_shards(const std::vector<SHARD_ITEM>& items, unsigned count);
