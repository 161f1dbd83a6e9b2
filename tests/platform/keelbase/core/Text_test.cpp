/*
 * Checks text conversion between UTF-16 and UTF-8, and how session names and process ids map to
 * session numbers.
 */
#include "core/Text.h"
#include "core/Sessions.h"

#include <gtest/gtest.h>

namespace tidewire {
namespace {

TEST(TextTest, RoundTripsThroughUtf8) {
    const std::u16string texts[] = {u"", u"zel.message.show", u"caf\u00e9 \u4e2d", u"\U0001F600x"};
    for (const auto& text : texts) {
        auto utf8 = Utf16ToUtf8(text);
        ASSERT_TRUE(utf8.has_value());
        EXPECT_EQ(Utf8ToUtf16(*utf8), text);
    }
    // U+00E9 takes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(*Utf16ToUtf8(u"\u00e9"), "\xC3\xA9");
}

TEST(TextTest, RefusesMalformedText) {
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))).has_value());
    EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))).has_value());
    // Each string breaks a UTF-8 rule: a cut-off sequence, an overlong NUL, an encoded surrogate,
    // a code point past U+10FFFF, a byte UTF-8 never uses, and a stray continuation byte.
    const char* bad[] = {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Utf8ToUtf16(text).has_value());
    }
}

TEST(SessionTest, SessionNamesBecomeStableNumbers) {
    EXPECT_EQ(SessionNumber(""), 0u);
    EXPECT_EQ(SessionNumber("3"), 3u);
    // Decimal ids up to 1073741823 are kept as the number itself.
    EXPECT_EQ(SessionNumber("1073741823"), 1073741823u);
    // Ids that are no usable session number still name a user session: hashed, never 0.
    EXPECT_TRUE(SessionNumber("1073741824") & 0x80000000u);
    EXPECT_TRUE(SessionNumber("2147483648") & 0x80000000u);
    EXPECT_TRUE(SessionNumber("0") & 0x80000000u);
    EXPECT_EQ(SessionNumber("c1"), SessionNumber("c1"));
    EXPECT_NE(SessionNumber("c1"), SessionNumber("c2"));
    EXPECT_TRUE(SessionNumber("c1") & 0x80000000u);
}

TEST(SessionTest, ProcessWithoutSessionHasZero) {
    // A zero or negative process id yields 0, the number for no session.
    EXPECT_EQ(SessionOfProcess(0), 0u);
    EXPECT_EQ(SessionOfProcess(-5), 0u);
}

}  // namespace
}  // namespace tidewire
