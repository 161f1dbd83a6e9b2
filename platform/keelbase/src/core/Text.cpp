#include "core/Text.h"

#include "zeltext.h"

namespace tidewire {

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Refuse);
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    return zel::text::ToUtf16(text, zel::text::Invalid::Refuse);
}

std::wstring Utf16ToWide(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char32_t c = zel::text::NextUtf16(text, i);
        out.push_back(wchar_t(zel::text::IsSurrogate(c) ? zel::text::kReplacementCharacter : c));
    }
    return out;
}

std::u16string_view View(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace tidewire
