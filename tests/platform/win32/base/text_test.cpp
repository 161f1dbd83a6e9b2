// The machine's one UTF-16/UTF-8 codec: each rule for text that is not well formed, both ways.
#include <zeltext.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"

namespace {

using zel::text::Invalid;

// One UTF-16 input with its expected UTF-8 under each rule.
struct Utf16Case {
    const char* name;
    std::u16string text;
    std::optional<std::string> refused;  // nullopt: Invalid::Refuse fails
    std::string replaced;
};

// Lone or reversed surrogates are refused under Refuse, and under Replace each becomes one U+FFFD
// (EF BF BD). The embedded null passes through, because the lengths are explicit.
TEST(ZelTextTest, Utf16ToUtf8UnderEachRule) {
    const Utf16Case cases[] = {
        {"Ascii", u"abc", "abc", "abc"},
        {"TwoAndThreeBytes", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"Pair", u"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"LoneHighAtEnd", u"a\xD83D", std::nullopt, "a\xef\xbf\xbd"},
        {"LoneHighBeforeText", u"\xD83Dz", std::nullopt, "\xef\xbf\xbdz"},
        {"LoneLow", u"\xDE00", std::nullopt, "\xef\xbf\xbd"},
        {"ReversedPair", u"\xDE00\xD83D", std::nullopt, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"EmbeddedNull", std::u16string(u"a\0b", 3), std::string("a\0b", 3),
         std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::text::ToUtf8(c.text, Invalid::Refuse), c.refused) << c.name;
        EXPECT_EQ(zel::text::ToUtf8(c.text, Invalid::Replace), c.replaced) << c.name;
        // The layer's conversions follow the same rules.
        EXPECT_EQ(win32::Utf16ToUtf8(c.text).ok(), c.refused.has_value()) << c.name;
        EXPECT_EQ(win32::Utf16ToUtf8Lossy(c.text), c.replaced) << c.name;
    }
}

// The same as Utf16Case, for UTF-8 input.
struct Utf8Case {
    const char* name;
    std::string text;
    std::optional<std::u16string> refused;
    std::u16string replaced;
};

// Under Replace each bad byte in these inputs gives one U+FFFD. The truncated "a\xe2\x82" gives
// two, the overlong C0 AF gives two, the encoded surrogate three, and the four-byte sequence above
// U+10FFFF four.
TEST(ZelTextTest, Utf8ToUtf16UnderEachRule) {
    const Utf8Case cases[] = {
        {"Ascii", "abc", u"abc", u"abc"},
        {"FourBytes", "\xf0\x9f\x98\x80", u"\U0001F600", u"\U0001F600"},
        {"Truncated", "a\xe2\x82", std::nullopt, u"a\xFFFD\xFFFD"},
        {"BadLead", "\xffz", std::nullopt, u"\xFFFDz"},
        {"Overlong", "\xc0\xaf", std::nullopt, u"\xFFFD\xFFFD"},
        {"EncodedSurrogate", "\xed\xa0\x80", std::nullopt, u"\xFFFD\xFFFD\xFFFD"},
        {"BeyondUnicode", "\xf4\x90\x80\x80", std::nullopt, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::text::ToUtf16(c.text, Invalid::Refuse), c.refused) << c.name;
        EXPECT_EQ(zel::text::ToUtf16(c.text, Invalid::Replace), c.replaced) << c.name;
        EXPECT_EQ(win32::Utf8ToUtf16(c.text).ok(), c.refused.has_value()) << c.name;
        EXPECT_EQ(win32::Utf8ToUtf16Lossy(c.text), c.replaced) << c.name;
    }
}

// NextUtf16 moves i past one code point at a time: one unit for each lone surrogate and two for
// the pair. 1 + 2 + 1 ends i at size 4.
TEST(ZelTextTest, NextUtf16HandsAnUnpairedSurrogateBackAsItself) {
    const std::u16string text = u"\xD83D\U0001F600\xDE00";
    size_t i = 0;
    EXPECT_EQ(zel::text::NextUtf16(text, i), char32_t(0xD83D));
    EXPECT_EQ(zel::text::NextUtf16(text, i), char32_t(0x1F600));
    EXPECT_EQ(zel::text::NextUtf16(text, i), char32_t(0xDE00));
    EXPECT_EQ(i, text.size());
}

// ToRegexText joins a valid pair into one wchar_t code point. An unpaired surrogate keeps its own
// value and is not turned into U+FFFD.
TEST(ZelTextTest, RegexTextJoinsPairsAndKeepsUnpairedSurrogates) {
    const struct {
        const char* name;
        std::u16string text;
        std::wstring wide;
    } cases[] = {
        {"Ascii", u"zel.message.show", L"zel.message.show"},
        {"Pair", u"a\U0001F600", L"a\U0001F600"},
        // An unpaired surrogate stays itself: it is not the U+FFFD a real name may hold.
        {"LoneHigh", std::u16string(1, char16_t(0xD800)), std::wstring(1, wchar_t(0xD800))},
        {"LoneLowAfterText", u"a\xDE00", std::wstring(L"a") + wchar_t(0xDE00)},
        {"Replacement", u"\xFFFD", L"\xFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zel::text::ToRegexText(c.text), c.wide) << c.name;
    }
}

// Both cases of a to f give 10 to 15. Anything else, including the fullwidth digit U+FF10, gives
// -1.
TEST(ZelTextTest, HexDigits) {
    const std::u16string digits = u"0123456789abcdefABCDEF";
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(zel::text::HexDigitValue(digits[i]), values[i]) << i;
    }
    for (const char16_t c : std::u16string(u"gG/:@`\xFF10 ")) {
        EXPECT_EQ(zel::text::HexDigitValue(c), -1) << int(c);
    }
    // 0xE9 as a char is negative where char is signed, and the char overload must still answer -1.
    EXPECT_EQ(zel::text::HexDigitValue(static_cast<char>(0xE9)), -1);  // a negative char
}

}  // namespace
