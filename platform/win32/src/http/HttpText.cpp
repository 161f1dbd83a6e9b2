/*
 * Forwards UTF conversions to the base library's lossy converters and adds two helpers for WinHTTP
 * arguments: turning a possibly null, possibly length-given wide pointer into a view, and
 * comparing byte strings with only ASCII letters folded.
 */
#include "http/HttpText.h"

#include "base/text.h"

#include <cstdint>

namespace win32::http {

std::string ToUtf8(std::u16string_view text) {
    return Utf16ToUtf8Lossy(text);
}

std::u16string FromUtf8(std::string_view text) {
    return Utf8ToUtf16Lossy(text);
}

std::u16string_view WideArgument(const char16_t* text, DWORD length) {
    if (text == nullptr) {
        return {};
    }
    // Both 0 and (DWORD)-1 scan to the terminating zero; any other length is taken as given, so
    // zeros inside that length stay in the view.
    if (length == 0 || length == static_cast<DWORD>(-1)) {
        return std::u16string_view(text);
    }
    return std::u16string_view(text, length);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only A to Z fold, so bytes of multibyte UTF-8 compare exactly and "É" never equals "é".
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace win32::http
