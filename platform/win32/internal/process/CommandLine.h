// Windows command lines: splitting into arguments and quoting arguments back into a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace win32 {

// Splits by the rules CommandLineToArgvW and the C runtime (since 2008) share: the first
// argument runs to the next blank, or when it starts with '"' to the next '"', with no escapes;
// in the others 2n backslashes before '"' give n backslashes and a quote that opens or closes
// a quoted part, 2n+1 give n backslashes and a literal '"', other backslashes are literal, and
// '""' inside a quoted part is a literal '"'. Blanks are space and tab.
WIN32_INTERNAL std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

// Quotes one argument so that SplitCommandLine gives it back unchanged (not for the first).
WIN32_INTERNAL std::u16string QuoteArgument(std::u16string_view argument);

// Joins arguments into a command line; the first is quoted when it holds a blank.
WIN32_INTERNAL std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace win32
