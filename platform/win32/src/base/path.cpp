/*
 * Turns Windows-style paths into Linux paths by text alone, dropping the long-path prefix and
 * flipping separators.
 */
#include "base/path.h"

#include <algorithm>

#include "base/text.h"

namespace win32 {

std::string LinuxPath(const std::string& path) {
    constexpr std::string_view kLongPrefix = "\\\\?\\";
    // For example "\\?\C:\a\b" becomes "C:/a/b". The drive letter is kept as ordinary text.
    std::string out = path.compare(0, kLongPrefix.size(), kLongPrefix) == 0
                          ? path.substr(kLongPrefix.size())
                          : path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Result<std::string> LinuxPathFromWide(std::u16string_view path) {
    auto utf8 = Utf16ToUtf8(path);
    if (!utf8.ok()) {
        return utf8;
    }
    return Result<std::string>::Ok(LinuxPath(utf8.value));
}

}  // namespace win32
