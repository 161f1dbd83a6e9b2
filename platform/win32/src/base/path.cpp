#include "base/path.h"

#include <algorithm>

#include "base/text.h"

namespace win32 {

std::string LinuxPath(std::u16string_view path) {
    constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
    if (path.substr(0, kLongPrefix.size()) == kLongPrefix) {
        path.remove_prefix(kLongPrefix.size());
    }
    std::string text = Utf16ToUtf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace win32
