/*
 * Checks each UTF-16 unit in turn; an empty text has no units, so it gives false.
 */
#include "messaging/text/TextHelpers.h"

#include <algorithm>

namespace Messaging::text {

bool ContainsControlCharacter(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace Messaging::text
