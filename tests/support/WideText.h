#pragma once

#include <string>

#include <zeltext.h>

namespace zeltest {

// UTF-16 from a test's UTF-8 literal (which is always valid).
inline std::u16string W(const std::string& text) {
    return zel::text::ToUtf16(text, zel::text::Invalid::Refuse).value();
}

// The UTF-16LE bytes a file written by a Windows tool holds, with its byte-order mark or without.
inline std::string Utf16LE(const std::u16string& text, bool bom = true) {
    std::string bytes = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

}  // namespace zeltest
