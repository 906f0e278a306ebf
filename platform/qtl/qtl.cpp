// Tokenizer implementation.
#include "qtl/qtl.h"

// All tokens are split at construction: "  a,,b " with separators " ," gives "a" and "b"; empty
// text or only separators gives none.
QTL_TOKENIZER::QTL_TOKENIZER(std::string_view text, std::string_view separators) {
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = text.find_first_not_of(separators, i);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        m_tokens.emplace_back(text.substr(start, end - start));
        i = end;
    }
}

// Moves a cursor that is never reset; operator[] and tokens() do not use it.
bool QTL_TOKENIZER::get_next(std::string& token) {
    if (m_next >= m_tokens.size()) {
        return false;
    }
    token = m_tokens[m_next++];
    return true;
}
