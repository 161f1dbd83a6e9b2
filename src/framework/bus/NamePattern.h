// A regular expression over whole message names. std::regex has no char16_t support, so the
// pattern and each name are matched as converted wide (UTF-32) copies (zel::text::ToRegexText):
// ECMAScript grammar, no sub-expression capture, case-sensitive, the whole name must match.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace Ostrand {

class NamePattern {
public:
    // Throws std::regex_error when the pattern is not a valid ECMAScript expression.
    explicit NamePattern(std::u16string_view pattern);

    bool matchesWholeName(std::u16string_view name) const;

private:
    std::wregex regex_;
};

}  // namespace Ostrand
