// UTF-16 ↔ UTF-8 for the layer's own use (paths, file contents, tool output). Unpaired
// surrogates and malformed bytes become U+FFFD; callers that must refuse bad text check first.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

WIN32_INTERNAL std::string Utf16ToUtf8(std::u16string_view text);
WIN32_INTERNAL std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace win32
