#include "framework/bus/NamePattern.h"

#include <zeltext.h>

namespace Ostrand {

std::wstring toRegexText(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    // A pair becomes its code point; an unpaired surrogate stays as it is, so it matches only
    // itself.
    for (size_t i = 0; i < text.size();) {
        out.push_back(static_cast<wchar_t>(zel::text::NextUtf16(text, i)));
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
