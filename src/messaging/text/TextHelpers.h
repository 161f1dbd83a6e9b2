// Small text helpers of the messaging services, with the classic-locale meanings the command
// line and the flat-object reader rely on.
#pragma once

#include <string>
#include <string_view>

#include "foundation/UtilityFunctions.h"

namespace Messaging::text {

// True for the classic locale's white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool IsClassicSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Trimming white space (IsClassicSpace) from both ends and lower-casing A to Z, in place: the
// foundation's helpers.
using helper::ToLowerInPlace;
using helper::TrimWhitespace;

// True when the text holds a C0 control character or DEL.
bool ContainsControlCharacter(std::u16string_view text);

}  // namespace Messaging::text
