// Text conversions of the HTTP area: URLs, verbs and header texts travel as UTF-16 in the API
// and as bytes on the wire.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32::http {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
WIN32_INTERNAL std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD.
WIN32_INTERNAL std::u16string FromUtf8(std::string_view text);

// The text of a wide argument that may be null and may be given with a length (-1 or 0 meaning
// "up to the terminating zero", as the header arguments of WinHTTP have it).
std::u16string_view WideArgument(const char16_t* text, DWORD length);

// ASCII case-insensitive equality.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace win32::http
