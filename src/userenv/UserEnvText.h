// Text helpers of the user-environment report.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace Messaging::UserEnv {

// Blanks and letters or digits (by Unicode class, as the C runtime's iswalnum counts them on
// Windows) stay; every other UTF-16 unit becomes "%" and its value in lower-case hexadecimal,
// at least two digits ('.' → "%2e", '—' → "%2014"; each half of a surrogate pair on its own).
std::u16string EscapeText(const std::u16string& text);

// The pieces between runs of delimiter characters; empty pieces are dropped, nothing is trimmed.
std::vector<std::u16string> Tokenize(const std::u16string& text, const std::u16string& delimiters);

// The C library's wide-to-long reading on Windows (32-bit long): leading white space, a sign,
// then digits up to the first other character; 0 without digits; clamped to 32 bits.
INT32 ParseLong32(const std::u16string& text);

}  // namespace Messaging::UserEnv
