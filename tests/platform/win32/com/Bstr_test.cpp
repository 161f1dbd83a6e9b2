/*
 * Tests the BSTR allocation functions: the byte-length prefix stored before the returned pointer,
 * the trailing terminator, null versus empty strings, embedded NULs, odd byte lengths, overflowing
 * lengths and reallocation. PrefixOf reads the prefix directly so it can be compared with
 * SysStringByteLen.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include <windows.h>
#include <oleauto.h>

namespace {

// The byte length Windows keeps in the four bytes before the first character.
UINT PrefixOf(BSTR text) {
    UINT length = 0;
    // memcpy avoids an unaligned, type-punned read; text must not be null, or this reads before a
    // null pointer.
    std::memcpy(&length, reinterpret_cast<const char*>(text) - sizeof(UINT), sizeof(length));
    return length;
}

TEST(BstrTest, NullAndEmptyStayDifferent) {
    // A null source gives a null BSTR, while an empty source gives a real allocation with prefix 0
    // and a terminator.
    BSTR null = SysAllocString(nullptr);
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(null, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(null), 0u);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(SysStringByteLen(null), 0u);
    EXPECT_EQ(empty[0], u'\0');
    EXPECT_EQ(PrefixOf(empty), 0u);

    // With length 0 the source text is never read.
    BSTR emptyByLength = SysAllocStringLen(u"ignored", 0);
    ASSERT_NE(emptyByLength, nullptr);
    EXPECT_EQ(SysStringLen(emptyByLength), 0u);
    SysFreeString(emptyByLength);
    SysFreeString(empty);
    SysFreeString(nullptr);
}

TEST(BstrTest, LengthPrefixCountsBytesWithoutTheTerminator) {
    BSTR text = SysAllocString(u"h\u00e9llo");
    ASSERT_NE(text, nullptr);
    // Each of the five UTF-16 units takes two bytes, so 5 × 2 = 10, and the terminator is not
    // counted.
    EXPECT_EQ(PrefixOf(text), 10u);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(SysStringByteLen(text), 10u);
    EXPECT_EQ(text[5], u'\0');
    EXPECT_EQ(std::u16string(text), u"h\u00e9llo");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(text) % 8, 0u);
    SysFreeString(text);
}

TEST(BstrTest, KeepsEmbeddedNuls) {
    const char16_t source[] = {u'a', u'\0', u'b', u'\0', u'c'};
    BSTR text = SysAllocStringLen(source, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    // The length is passed because std::u16string(text) alone would stop at the first NUL.
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), std::u16string(source, 5));
    EXPECT_EQ(text[5], u'\0');
    SysFreeString(text);
}

TEST(BstrTest, LengthWithoutSourceGivesZeroedCharacters) {
    BSTR text = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 4u);
    // The loop runs to index 4 inclusive so the terminator after the four zeroed characters is
    // checked too.
    for (UINT i = 0; i <= 4; ++i) {
        EXPECT_EQ(text[i], u'\0');
    }
    SysFreeString(text);
}

TEST(BstrTest, OddByteLengthKeepsItsBytesAndATerminator) {
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    // Three bytes hold one whole UTF-16 unit, since 3 / 2 rounds down to 1.
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes)[3], '\0');
    EXPECT_EQ(reinterpret_cast<const char*>(bytes)[4], '\0');
    SysFreeString(bytes);
}

// With UINT max / 2 + 1 characters, doubling to bytes gives 0x100000000, which does not fit in 32
// bits, so allocation must fail.
TEST(BstrTest, LengthWhoseByteCountDoesNotFitFails) {
    EXPECT_EQ(SysAllocStringLen(nullptr, std::numeric_limits<UINT>::max()), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, std::numeric_limits<UINT>::max() / 2 + 1), nullptr);
}

TEST(BstrTest, ReAllocReplacesAndAcceptsItsOwnText) {
    BSTR text = SysAllocString(u"first");
    ASSERT_TRUE(SysReAllocString(&text, u"second one"));
    EXPECT_EQ(std::u16string(text), u"second one");
    // The new text may come from the old string itself.
    ASSERT_TRUE(SysReAllocStringLen(&text, text + 7, 3));
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"one");
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    SysFreeString(text);
}

}  // namespace
