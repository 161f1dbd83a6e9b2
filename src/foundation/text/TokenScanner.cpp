/*
 * Finds $(Name) tokens and rebuilds a text with each token replaced by the resolver's value. The
 * text between tokens is copied unchanged.
 */
#include "foundation/text/TokenScanner.h"

namespace Ambertide::text {

size_t FindToken(std::u16string_view text, size_t from, size_t* length) {
    // A "$(" that is not followed by a valid name and ")" is skipped, and scanning resumes one
    // unit later: in "$(a$(b)" the token found is "$(b)" at 3.
    for (size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] != u'$' || text[i + 1] != u'(') {
            continue;
        }
        size_t j = i + 2;
        while (j < text.size() && text[j] != u'$' && text[j] != u'(' && text[j] != u')') {
            ++j;
        }
        // *length is written only when a token is found.
        if (j > i + 2 && j < text.size() && text[j] == u')') {
            *length = j + 1 - i;
            return i;
        }
    }
    return std::u16string_view::npos;
}

TokenReplacement ReplaceTokens(std::u16string_view text,
                               const std::function<std::u16string(std::u16string_view)>& resolve) {
    TokenReplacement result;
    size_t pos = 0;
    size_t length = 0;
    // Searching resumes at pos, past the last token, so text brought in by a value is never
    // scanned.
    for (size_t at = FindToken(text, 0, &length); at != std::u16string_view::npos;
         at = FindToken(text, pos, &length)) {
        const std::u16string_view token = text.substr(at, length);
        ++result.found;
        std::u16string value = resolve(token);
        if (value.empty()) {
            value.assign(token);
        }
        if (value != token) {
            ++result.replaced;
        }
        result.text.append(text.substr(pos, at - pos));
        result.text.append(value);
        pos = at + length;
    }
    result.text.append(text.substr(pos));
    return result;
}

}  // namespace Ambertide::text
