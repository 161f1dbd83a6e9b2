// UTF-16 text of the bus interface converted for D-Bus (UTF-8 names). Pattern matching converts
// with zel::text::ToRegexText.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidewire {

// Fails on an unpaired surrogate (D-Bus strings must be valid UTF-8).
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);
// Fails on malformed UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Length of a NUL-terminated UTF-16 string.
std::u16string_view View(const char16_t* text);

}  // namespace tidewire
