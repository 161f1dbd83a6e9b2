// Windows-style paths given to the layer, as Linux paths.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace win32 {

// UTF-8 path with '\' taken as '/' and a leading "\\?\" dropped.
WIN32_INTERNAL std::string LinuxPath(std::u16string_view path);

}  // namespace win32
