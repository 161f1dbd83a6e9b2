/*
 * Converts bus text between UTF-16 and UTF-8, refusing invalid input, and views NUL-terminated
 * UTF-16 strings.
 */
#include "core/Text.h"

#include "zeltext.h"

namespace tidewire {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Refuse);
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    return zel::text::ToUtf16(text, zel::text::Invalid::Refuse);
}

std::u16string_view View(const char16_t* text) {
    // A null pointer yields an empty view rather than being measured for its length.
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace tidewire
