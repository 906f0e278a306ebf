// Tokenizer library: splits a line at any of a set of separator characters.
// A run of separators counts as one, so tokens are never empty.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QTL_TOKENIZER {
public:
    explicit QTL_TOKENIZER(std::string_view text, std::string_view separators = " \t");
    size_t size() const { return m_tokens.size(); }
    const std::string& operator[](size_t i) const { return m_tokens[i]; }
    const std::vector<std::string>& tokens() const { return m_tokens; }
    // Hands out the tokens one by one; false when none is left.
    bool get_next(std::string& token);

private:
    std::vector<std::string> m_tokens; // tokens in line order
    size_t m_next = 0;                 // next token for get_next
};
