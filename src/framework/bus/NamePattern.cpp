#include "framework/bus/NamePattern.h"

namespace Ostrand {

std::wstring toRegexText(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t low = text[++i];
            out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else {
            out.push_back(static_cast<wchar_t>(unit));
        }
    }
    return out;
}

NamePattern::NamePattern(std::u16string_view pattern)
    : regex_(toRegexText(pattern), std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                                       std::regex_constants::optimize) {}

bool NamePattern::matchesWholeName(std::u16string_view name) const {
    return std::regex_match(toRegexText(name), regex_);
}

}  // namespace Ostrand
