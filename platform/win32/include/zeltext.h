// The machine's one UTF-16/UTF-8 codec and hex-digit reader, shared by the layer and the system.
// Not part of the Windows API (whose WideCharToMultiByte and MultiByteToWideChar the layer builds
// on it).
//
// The rule for text that is not well formed is the caller's, and is named at each call:
//   Invalid::Refuse    an unpaired surrogate (UTF-16) or malformed bytes (UTF-8) fail the whole
//                      conversion, so a name never silently turns into another one
//   Invalid::Replace   each such unit becomes U+FFFD (one per unpaired surrogate, one per byte
//                      that does not start a well-formed sequence), for text that is shown or
//                      passed on as it is
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zel::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

enum class Invalid { Refuse, Replace };

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
constexpr bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The code point at text[i], advancing i past it. An unpaired surrogate comes back as itself
// (IsSurrogate is true), for the caller's rule.
constexpr char32_t NextUtf16(std::u16string_view text, size_t& i) {
    const char32_t c = text[i++];
    if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
        return 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i++]) - 0xDC00);
    }
    return c;
}

// The code point of the UTF-8 sequence at text[i], advancing i past it; nullopt (advancing one
// byte) for bytes that are not a well-formed sequence (overlong forms and surrogates included).
inline std::optional<char32_t> NextUtf8(std::string_view text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t extra = lead < 0x80             ? 0
                         : (lead & 0xE0) == 0xC0 ? 1
                         : (lead & 0xF0) == 0xE0 ? 2
                         : (lead & 0xF8) == 0xF0 ? 3
                                                 : 4;
    if (extra == 4 || i + extra >= text.size()) {
        ++i;
        return std::nullopt;
    }
    char32_t c = extra == 0   ? lead
                 : extra == 1 ? (lead & 0x1F)
                 : extra == 2 ? (lead & 0x0F)
                              : (lead & 0x07);
    for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || IsSurrogate(c)) {
        ++i;
        return std::nullopt;
    }
    i += extra + 1;
    return c;
}

// The UTF-8 bytes of a code point into out; answers their count (1 to 4).
constexpr size_t EncodeUtf8(char32_t c, char out[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

inline void AppendUtf8(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, EncodeUtf8(c, bytes));
}

inline void AppendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

// UTF-16 to UTF-8 under the rule; nullopt only with Invalid::Refuse.
inline std::optional<std::string> ToUtf8(std::u16string_view text, Invalid rule) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = NextUtf16(text, i);
        if (IsSurrogate(c)) {
            if (rule == Invalid::Refuse) {
                return std::nullopt;
            }
            c = kReplacementCharacter;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// UTF-8 to UTF-16 under the rule; nullopt only with Invalid::Refuse.
inline std::optional<std::u16string> ToUtf16(std::string_view text, Invalid rule) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const std::optional<char32_t> c = NextUtf8(text, i);
        if (!c && rule == Invalid::Refuse) {
            return std::nullopt;
        }
        AppendUtf16(out, c.value_or(kReplacementCharacter));
    }
    return out;
}

// UTF-16 to the code points a std::wregex matches (wchar_t holds UTF-32 here): the one
// conversion of bus-name patterns and of the names matched against them. A pair becomes its code
// point; an unpaired surrogate stays as itself, so it matches only itself. (Made U+FFFD, a pattern
// holding one would match a name that holds a real U+FFFD, which the bus carries, and two
// different names would match alike.)
inline std::wstring ToRegexText(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        out.push_back(static_cast<wchar_t>(NextUtf16(text, i)));
    }
    return out;
}

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
constexpr int HexDigitValue(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return int(c - U'0');
    }
    if (c >= U'a' && c <= U'f') {
        return int(c - U'a') + 10;
    }
    if (c >= U'A' && c <= U'F') {
        return int(c - U'A') + 10;
    }
    return -1;
}

}  // namespace zel::text
