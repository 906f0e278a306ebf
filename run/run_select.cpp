// The -k keyword expression and the shard split (see header).
//
// The expression is read as pytest reads its -k option: words are runs of
// characters other than blanks and parentheses; "and", "or" and "not" are the
// operators (not binds tightest, then and, then or) and parentheses group. A
// recursive-descent parser turns it into a postfix program of words and
// operators, which a small stack machine evaluates per test. Every error names
// the column where the text stops making sense and what was expected there.
//
// The split places whole groups of tests, heaviest first, into the lightest part
// so far: the classic longest-processing-time rule, which keeps every part within
// one group's weight of the others and depends on nothing but its input. Parts
// of equal weight take the one with fewer groups first, so that groups of no
// weight (tests a report timed at 0 s) still spread over the parts.
#include "run_select.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

enum class TOKEN_KIND { WORD, AND, OR, NOT, OPEN, CLOSE, END };

struct TOKEN {
    TOKEN_KIND kind;  // what it is
    std::string text; // as written
    size_t column;    // from 1
};

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::vector<TOKEN> tokens_of(const std::string& text) {
    std::vector<TOKEN> tokens;
    size_t at = 0;
    while (true) {
        while (at < text.size() && is_space(text[at])) {
            ++at;
        }
        if (at == text.size()) {
            tokens.push_back({TOKEN_KIND::END, "", at + 1});
            return tokens;
        }
        if (text[at] == '(' || text[at] == ')') {
            tokens.push_back(
                {text[at] == '(' ? TOKEN_KIND::OPEN : TOKEN_KIND::CLOSE, text.substr(at, 1), at + 1});
            ++at;
            continue;
        }
        const size_t start = at;
        while (at < text.size() && !is_space(text[at]) && text[at] != '(' && text[at] != ')') {
            ++at;
        }
        const std::string word = text.substr(start, at - start);
        const TOKEN_KIND kind = word == "and"   ? TOKEN_KIND::AND
                                : word == "or"  ? TOKEN_KIND::OR
                                : word == "not" ? TOKEN_KIND::NOT
                                                : TOKEN_KIND::WORD;
        tokens.push_back({kind, word, start + 1});
    }
}

std::string found(const TOKEN& token) {
    return token.kind == TOKEN_KIND::END ? "the end of the expression" : "'" + token.text + "'";
}

// expression := and_expr ("or" and_expr)*; and_expr := not_expr ("and" not_expr)*;
// not_expr := "not" not_expr | "(" expression ")" | word.
template <class STEP, class OP> class PARSER {
public:
    PARSER(const std::vector<TOKEN>& tokens, std::vector<STEP>& steps) : m_tokens(tokens), m_steps(steps) {}

    bool parse(std::string& error) {
        if (!expression(error)) {
            return false;
        }
        if (peek().kind != TOKEN_KIND::END) {
            error = at(peek()) + (peek().kind == TOKEN_KIND::CLOSE
                                      ? "found ')' without a '(' before it"
                                      : "expected 'and', 'or' or the end, found " + found(peek()));
            return false;
        }
        return true;
    }

private:
    const TOKEN& peek() const { return m_tokens[m_next]; }
    static std::string at(const TOKEN& token) { return "at column " + std::to_string(token.column) + ": "; }

    bool expression(std::string& error) {
        if (!and_expression(error)) {
            return false;
        }
        while (peek().kind == TOKEN_KIND::OR) {
            ++m_next;
            if (!and_expression(error)) {
                return false;
            }
            m_steps.push_back({OP::OR, ""});
        }
        return true;
    }
    bool and_expression(std::string& error) {
        if (!not_expression(error)) {
            return false;
        }
        while (peek().kind == TOKEN_KIND::AND) {
            ++m_next;
            if (!not_expression(error)) {
                return false;
            }
            m_steps.push_back({OP::AND, ""});
        }
        return true;
    }
    bool not_expression(std::string& error) {
        const TOKEN& token = peek();
        switch (token.kind) {
        case TOKEN_KIND::NOT:
            ++m_next;
            if (!not_expression(error)) {
                return false;
            }
            m_steps.push_back({OP::NOT, ""});
            return true;
        case TOKEN_KIND::OPEN: {
            ++m_next;
            if (!expression(error)) {
                return false;
            }
            if (peek().kind != TOKEN_KIND::CLOSE) {
                error = at(peek()) + "expected 'and', 'or' or ')' closing the '(' at column " +
                        std::to_string(token.column) + ", found " + found(peek());
                return false;
            }
            ++m_next;
            return true;
        }
        case TOKEN_KIND::WORD:
            ++m_next;
            m_steps.push_back({OP::WORD, lower(token.text)});
            return true;
        default:
            error = at(token) + "expected a word, 'not' or '(', found " + found(token);
            return false;
        }
    }

    const std::vector<TOKEN>& m_tokens; // the expression's tokens, END last
    std::vector<STEP>& m_steps;         // the postfix program being built
    size_t m_next = 0;                  // next token
};

} // namespace

bool KEYWORD_EXPRESSION::parse(const std::string& text, std::string& error) {
    m_steps.clear();
    const std::vector<TOKEN> tokens = tokens_of(text);
    if (tokens.front().kind == TOKEN_KIND::END) {
        return true;
    }
    PARSER<STEP, OP> parser(tokens, m_steps);
    if (!parser.parse(error)) {
        m_steps.clear();
        return false;
    }
    return true;
}

bool KEYWORD_EXPRESSION::matches(const std::vector<std::string>& names) const {
    if (m_steps.empty()) {
        return true;
    }
    std::vector<std::string> lowered;
    for (const std::string& name : names) {
        lowered.push_back(lower(name));
    }
    std::vector<bool> stack;
    for (const STEP& step : m_steps) {
        if (step.op == OP::WORD) {
            stack.push_back(std::any_of(lowered.begin(), lowered.end(), [&](const std::string& name) {
                return name.find(step.word) != std::string::npos;
            }));
            continue;
        }
        if (step.op == OP::NOT) {
            stack.back() = !stack.back();
            continue;
        }
        const bool right = stack.back();
        stack.pop_back();
        stack.back() = step.op == OP::AND ? stack.back() && right : stack.back() || right;
    }
    return stack.back();
}

bool parse_shard(const std::string& text, SHARD& shard, std::string& error) {
    const size_t slash = text.find('/');
    const auto number = [](const std::string& digits, unsigned& value) {
        if (digits.empty() || digits.size() > 4 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        value = static_cast<unsigned>(std::stoul(digits));
        return true;
    };
    unsigned index = 0;
    unsigned count = 0;
    if (slash == std::string::npos || !number(text.substr(0, slash), index) ||
        !number(text.substr(slash + 1), count) || index < 1 || index > count || count > 1000) {
        error = "--shard " + text + ": expected K/N, the K-th of N parts (1 <= K <= N <= 1000)";
        return false;
    }
    shard = SHARD{index, count};
    return true;
}

std::vector<unsigned> split_into_shards(const std::vector<SHARD_ITEM>& items, unsigned count) {
    struct GROUP {
        size_t first;      // its first item in the plan
        double weight = 0; // the sum of its items' weights
        unsigned part = 0; // where it goes
    };
    std::vector<GROUP> groups;
    std::map<std::string, size_t> group_of; // group name -> index in groups
    std::vector<size_t> item_group(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        auto [it, added] = group_of.emplace(items[i].group, groups.size());
        if (added) {
            groups.push_back(GROUP{i});
        }
        groups[it->second].weight += items[i].weight;
        item_group[i] = it->second;
    }
    std::vector<size_t> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return groups[a].weight > groups[b].weight; });
    // Per part: its weight so far and its groups (which spread groups of no weight).
    std::vector<std::pair<double, size_t>> load(std::max(count, 1u), {0.0, 0});
    for (const size_t g : order) {
        const auto lightest = std::min_element(load.begin(), load.end());
        groups[g].part = static_cast<unsigned>(lightest - load.begin());
        lightest->first += groups[g].weight;
        ++lightest->second;
    }
    std::vector<unsigned> parts(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        parts[i] = groups[item_group[i]].part;
    }
    return parts;
}
