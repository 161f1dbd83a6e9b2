// Small text helpers of the messaging services, with the classic-locale meanings the command
// line and the flat-object reader rely on.
#pragma once

#include <string>
#include <string_view>

namespace Messaging::text {

// True for the classic locale's white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool IsClassicSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Removes white space (IsClassicSpace) from both ends, in place; returns the text.
std::u16string& TrimWhitespace(std::u16string& text);

// Turns A to Z into a to z, in place; every other character stays.
void ToLowerInPlace(std::u16string& text);

// True when the text holds a C0 control character or DEL.
bool ContainsControlCharacter(std::u16string_view text);

}  // namespace Messaging::text
