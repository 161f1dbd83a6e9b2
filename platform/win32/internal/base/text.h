// UTF-16 <-> UTF-8 for the layer's own use: names stored as UTF-8, paths, command lines, the
// "A" functions (whose code page is UTF-8 on this machine) and tool output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "zeltext.h"

namespace win32 {

// Strict conversions: ERROR_NO_UNICODE_TRANSLATION for an unpaired surrogate or bytes that are
// not well-formed UTF-8, so a name never silently turns into another one.
WIN32_INTERNAL Result<std::string> Utf16ToUtf8(std::u16string_view text);
WIN32_INTERNAL Result<std::u16string> Utf8ToUtf16(std::string_view text);

// For text that is only shown (debugger output, tool output): unpaired surrogates become U+FFFD.
WIN32_INTERNAL std::string Utf16ToUtf8Lossy(std::u16string_view text);
// Malformed bytes become U+FFFD (text received from peers, shown or passed on as it is).
WIN32_INTERNAL std::u16string Utf8ToUtf16Lossy(std::string_view text);

// Length of a null-terminated UTF-16 string.
inline size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// 0 to 15 for a hexadecimal digit of either case; -1 for any other character.
using zel::text::HexDigitValue;

// The text up to its first null (or the whole view when it has none).
inline std::u16string_view UpToNull(std::u16string_view text) {
    size_t end = text.find(u'\0');
    return end == std::u16string_view::npos ? text : text.substr(0, end);
}

// Whether two texts are equal without regard to the case of ASCII letters.
inline bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace win32
