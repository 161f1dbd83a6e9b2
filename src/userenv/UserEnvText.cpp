/*
 * Three text helpers, each working through one string in a single pass with no shared state:
 * unit-by-unit escaping into lower-case hexadecimal, splitting on runs of delimiters, and a signed
 * decimal read clamped to 32 bits.
 */
#include "userenv/UserEnvText.h"

#include <algorithm>

namespace Messaging::UserEnv {

std::u16string EscapeText(const std::u16string& text) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string out;
    out.reserve(text.size());
    for (char16_t unit : text) {
        WORD type = 0;
        // A failed GetStringTypeW call leaves type at 0, so the unit is escaped.
        if (unit == u' ' ||
            (::GetStringTypeW(CT_CTYPE1, &unit, 1, &type) && (type & (C1_ALPHA | C1_DIGIT)) != 0)) {
            out.push_back(unit);
            continue;
        }
        // "%%%02x": as many digits as the value has, at least two.
        out.push_back(u'%');
        // Starts at the top nibble and drops leading zero nibbles, stopping at shift 4 so two
        // digits remain: '.' (0x2E) gives "2e", 0x2014 keeps all four and gives "2014".
        int shift = 12;
        while (shift > 4 && (unit >> shift) == 0) {
            shift -= 4;
        }
        for (; shift >= 0; shift -= 4) {
            out.push_back(kHex[(unit >> shift) & 0xF]);
        }
    }
    return out;
}

std::vector<std::u16string> Tokenize(const std::u16string& text, const std::u16string& delimiters) {
    std::vector<std::u16string> pieces;
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::u16string::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        // When no delimiter follows, npos as the length takes the rest of the text.
        pieces.push_back(text.substr(start, end == std::u16string::npos ? end : end - start));
        start = end == std::u16string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return pieces;
}

INT32 ParseLong32(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        // Capping at 0x80000000 on every digit keeps long digit runs from overflowing and leaves
        // room for exactly INT32_MIN.
        value = std::min<long long>(value * 10 + (text[i] - u'0'), 0x80000000ll);
    }
    // "-99999999999" gives -2147483648; "3000000000" gives 2147483647.
    value = negative ? -value : std::min<long long>(value, 0x7FFFFFFFll);
    return static_cast<INT32>(value);
}

}  // namespace Messaging::UserEnv
