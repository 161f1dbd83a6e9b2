// UTF-16 ↔ UTF-8 for the layer's own use (paths, file contents, tool output).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

// Unpaired surrogates become U+FFFD.
WIN32_INTERNAL std::string Utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; fails with ERROR_NO_UNICODE_TRANSLATION on malformed bytes (for paths, which
// cannot be given to the system as text unless they are UTF-8).
WIN32_INTERNAL Result<std::u16string> Utf8ToUtf16Strict(std::string_view text);

}  // namespace win32
