/*
 * Compiles the pattern once into a wide regex; each name then goes through the same conversion to
 * wide text before it is matched.
 */
#include "framework/bus/NamePattern.h"

#include <zeltext.h>

namespace Ostrand {

NamePattern::NamePattern(std::u16string_view pattern)
    : regex_(zel::text::ToRegexText(pattern), std::regex_constants::ECMAScript |
                                                  std::regex_constants::nosubs |
                                                  std::regex_constants::optimize) {}

bool NamePattern::matchesWholeName(std::u16string_view name) const {
    // regex_match succeeds only when the whole converted name matches, never a part of it.
    return std::regex_match(zel::text::ToRegexText(name), regex_);
}

}  // namespace Ostrand
