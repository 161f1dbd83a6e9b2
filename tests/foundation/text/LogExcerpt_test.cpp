/*
 * Tests for LogExcerpt, which shortens text for log lines. Text within the limit is returned
 * unchanged. Longer text is cut at or before the limit so that no character is split, and a marker
 * is appended that counts what was left out: UTF-16 units for u16 text, bytes for UTF-8.
 */
#include "foundation/text/LogExcerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Ambertide::text::kLogExcerptUnits;
using Ambertide::text::LogExcerpt;

// The limit and the marker count are in UTF-16 units. For "abc", a surrogate pair and "e" with
// limit 4, the pair would straddle the cut, so only "abc" is kept and 3 units (pair plus "e") are
// counted. A lone low surrogate is a boundary, so the cut at 3 stands.
TEST(LogExcerptTest, CutsLongUtf16TextAtItsLimitWithoutSplittingAPair) {
    const struct {
        std::u16string text;
        size_t limit;
        std::u16string expected;
    } cases[] = {
        {u"", 4, u""},
        {u"abcd", 4, u"abcd"},
        {u"abcde", 4, u"abcd [... 1 characters left out]"},
        {u"abc\U0001F600e", 4, u"abc [... 3 characters left out]"},  // pair at the cut
        {u"ab\U0001F600e", 4, u"ab\U0001F600 [... 1 characters left out]"},
        {u"abc\xDC00xyz", 3, u"abc [... 4 characters left out]"},  // lone low surrogate
        {u"abc\xD800", 3, u"abc [... 1 characters left out]"},
        {u"abc", 0, u" [... 3 characters left out]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogExcerpt(std::u16string_view(c.text), c.limit), c.expected)
            << "limit " << c.limit << ", length " << c.text.size();
    }
}

// The limit and the count are in bytes. For the 4-byte character with limit 3, nothing fits, so
// the excerpt is only the marker and counts all 5 bytes. Stray continuation bytes without a lead
// byte are kept one by one, so limit 5 keeps 'a' plus four of them.
TEST(LogExcerptTest, CutsLongUtf8TextAtACharacterBoundary) {
    const struct {
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcdef", 4, "abcd [... 2 bytes left out]"},
        {"ab\xC3\xA9z", 3, "ab [... 3 bytes left out]"},      // 2-byte character
        {"a\xE2\x82\xAC", 3, "a [... 3 bytes left out]"},     // 3-byte character
        {"\xF0\x9F\x98\x80z", 3, " [... 5 bytes left out]"},  // 4-byte character
        {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80 [... 1 bytes left out]"},
        {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80 [... 1 bytes left out]"},  // malformed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogExcerpt(std::string_view(c.text), c.limit), c.expected)
            << "limit " << c.limit << ", text " << c.text;
    }
}

// A payload at the answer cap becomes a line of bounded size whose marker counts the rest.
TEST(LogExcerptTest, MegabyteTextIsBoundedByTheDefaultLimit) {
    // 8 MiB is 8388608 units. The marker must count everything past kLogExcerptUnits, so the line
    // length depends only on the limit.
    const size_t size = size_t(8) << 20;
    const std::string count = std::to_string(size - kLogExcerptUnits);
    EXPECT_EQ(LogExcerpt(std::u16string_view(std::u16string(size, u'x'))),
              std::u16string(kLogExcerptUnits, u'x') + u" [... " +
                  std::u16string(count.begin(), count.end()) + u" characters left out]");
    EXPECT_EQ(LogExcerpt(std::string_view(std::string(size, 'y'))),
              std::string(kLogExcerptUnits, 'y') + " [... " + count + " bytes left out]");
}

}  // namespace
