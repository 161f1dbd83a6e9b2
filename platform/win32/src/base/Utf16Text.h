// UTF-16 <-> UTF-8 for the layer's own use (names stored as UTF-8, the "A" functions, whose
// code page is UTF-8 on this machine).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

// ERROR_NO_UNICODE_TRANSLATION for an unpaired surrogate.
WIN32_INTERNAL Result<std::string> Utf16ToUtf8(std::u16string_view text);

// ERROR_NO_UNICODE_TRANSLATION for bytes that are not well-formed UTF-8.
WIN32_INTERNAL Result<std::u16string> Utf8ToUtf16(std::string_view text);

// The text up to its first null (or the whole view when it has none).
inline std::u16string_view UpToNull(std::u16string_view text) {
    size_t end = text.find(u'\0');
    return end == std::u16string_view::npos ? text : text.substr(0, end);
}

}  // namespace win32
