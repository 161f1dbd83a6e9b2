// UTF-16 ↔ UTF-8 for the layer's own use (paths, names, command lines). Invalid input fails
// instead of being altered, so a name never silently turns into another one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

WIN32_INTERNAL std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
WIN32_INTERNAL std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Length of a null-terminated UTF-16 string.
inline size_t WideLength(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

}  // namespace win32
