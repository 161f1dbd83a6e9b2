// UTF-16 ↔ UTF-8 for the layer's own use (paths, names, command lines, tool output).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

// Strict conversions: invalid input fails instead of being altered, so a name never silently
// turns into another one.
WIN32_INTERNAL std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
WIN32_INTERNAL std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// For text that is only shown (debugger output, tool output): unpaired surrogates become U+FFFD.
WIN32_INTERNAL std::string Utf16ToUtf8Lossy(std::u16string_view text);

// Length of a null-terminated UTF-16 string.
inline size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace win32
