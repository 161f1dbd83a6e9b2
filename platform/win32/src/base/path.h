// Windows-style paths given to the layer, as Linux paths.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

// A Windows-style path as a Linux path: a leading "\\?\" is dropped and '\' separates folders.
WIN32_INTERNAL std::string LinuxPath(const std::string& path);

// The same for a UTF-16 path; ERROR_NO_UNICODE_TRANSLATION when it is not well-formed.
WIN32_INTERNAL Result<std::string> LinuxPathFromWide(std::u16string_view path);

}  // namespace win32
