#include "messaging/text/TextHelpers.h"

#include <algorithm>

namespace Messaging::text {

std::u16string& TrimWhitespace(std::u16string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsClassicSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsClassicSpace).base();
    if (first >= last) {
        text.clear();
    } else {
        text.assign(first, last);
    }
    return text;
}

void ToLowerInPlace(std::u16string& text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
}

bool ContainsControlCharacter(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace Messaging::text
