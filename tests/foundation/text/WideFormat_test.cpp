/*
 * Tests for Format and FormatTo, a printf-style formatter for UTF-16 text. It follows Windows
 * wide-format meanings: %s is wide, %hs and %S are narrow UTF-8, l means 32 bits, and I64 and ll
 * mean 64 bits. A bad or missing argument leaves a readable %!...! marker in the output. FormatTo
 * writes into a fixed buffer and must produce exactly the start of what Format would return, with
 * no write past the given size.
 */
#include "foundation/text/WideFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/HelperFunctions.h"

namespace {

using Ambertide::text::Format;
using Ambertide::text::FormatTo;

// Converts to UTF-8 so that expected values can be plain narrow literals and failures print
// readably.
std::string N(const std::u16string& s) {
    return helper::ToUTF8(s);
}

// %S is narrow here, the opposite of %s. %lu and %lx take 32-bit values, as Windows long is 32
// bits. A precision on an integer pads with zeros ("%0.3lu" gives "007"). A null wide pointer
// prints "(null)".
TEST(WideFormatTest, ConversionsKeepWindowsWideMeanings) {
    const std::u16string wide = u"wide";
    const char* narrow = "narrow";
    const struct {
        std::u16string got;
        const char* want;
    } cases[] = {
        {Format(u"%s", wide), "wide"},
        {Format(u"%s|%hs", u"a", narrow), "a|narrow"},
        {Format(u"%S", narrow), "narrow"},
        {Format(u"%ls", wide), "wide"},
        {Format(u"%d %i", -5, 7), "-5 7"},
        {Format(u"%ld", static_cast<int32_t>(-2147483647 - 1)), "-2147483648"},
        {Format(u"%lu", static_cast<uint32_t>(4294967295u)), "4294967295"},
        {Format(u"%lx", static_cast<uint32_t>(0xBEEF)), "beef"},
        {Format(u"%08X", static_cast<uint32_t>(0x80000008u)), "80000008"},
        {Format(u"%08X", static_cast<uint32_t>(0x2A)), "0000002A"},
        {Format(u"%I64u", static_cast<uint64_t>(18446744073709551615ull)), "18446744073709551615"},
        {Format(u"%llu", static_cast<uint64_t>(1) << 40), "1099511627776"},
        {Format(u"%I64d", static_cast<int64_t>(-9)), "-9"},
        {Format(u"100%%"), "100%"},
        {Format(u"[%5d]", 42), "[   42]"},
        {Format(u"[%-5d]", 42), "[42   ]"},
        {Format(u"[%05d]", -42), "[-0042]"},
        {Format(u"%0.3lu", static_cast<uint32_t>(7)), "007"},
        {Format(u"[%20s]", u"file.cpp"), "[            file.cpp]"},
        {Format(u"[%.3s]", u"abcdef"), "[abc]"},
        {Format(u"[%*d]", 4, 1), "[   1]"},
        {Format(u"%c%c", u'x', static_cast<int32_t>('y')), "xy"},
        {Format(u"%.2f", 3.14159), "3.14"},
        {Format(u"%s", static_cast<const char16_t*>(nullptr)), "(null)"},
        {Format(u"%#x", static_cast<uint32_t>(255)), "0xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N(c.got), c.want);
    }
}

// Argument types are checked against the conversion. Because l means 32 bits, a 64-bit value for
// %lu is the wrong type. A format that runs out of arguments, uses %n or ends in a bare % gets a
// marker instead of reading past the arguments.
TEST(WideFormatTest, MismatchedOrMissingArgumentLeavesAMarker) {
    const struct {
        std::u16string got;
        const char* want;
    } cases[] = {
        {Format(u"%s", "narrow"), "%!s(wrong argument type)!"},
        {Format(u"%hs", u"wide"), "%!hs(wrong argument type)!"},
        {Format(u"%d", u"text"), "%!d(wrong argument type)!"},
        {Format(u"%lu", static_cast<uint64_t>(1)), "%!lu(wrong argument type)!"},
        {Format(u"%I64u", static_cast<uint32_t>(1)), "%!I64u(wrong argument type)!"},
        {Format(u"%d and %d", 1), "1 and %!d(missing argument)!"},
        {Format(u"%n", 1), "%!n(unsupported conversion)!"},
        {Format(u"%f", 1), "%!f(wrong argument type)!"},
        {Format(u"tail %"), "tail %!(incomplete)!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(N(c.got), c.want);
    }
}

TEST(WideFormatTest, BufferFormCutsAndNeverOverruns) {
    char16_t buffer[8];
    for (auto& ch : buffer) {
        ch = u'#';
    }
    // The count includes the terminator: 6 units hold 5 characters and the null. Truncation
    // returns -1, and buffer[6] keeps its '#'.
    EXPECT_EQ(FormatTo(buffer, 6, u"%s-%d", u"abcdef", 12), -1);
    EXPECT_EQ(std::u16string(buffer), u"abcde");
    EXPECT_EQ(buffer[6], u'#');  // nothing past the named size is touched

    // 7 digits need 8 units, so a count of 8 fits and returns 7, while a count of 7 is cut to 6
    // digits and returns -1.
    EXPECT_EQ(FormatTo(buffer, 8, u"%d", 1234567), 7);
    EXPECT_EQ(std::u16string(buffer), u"1234567");
    EXPECT_EQ(FormatTo(buffer, 7, u"%d", 1234567), -1);
    EXPECT_EQ(std::u16string(buffer), u"123456");
    EXPECT_EQ(FormatTo(buffer, 0, u"x"), -1);
}

// The buffer form against the whole text of the same call: its first units (all of them when
// they fit), -1 when they did not, and nothing past the buffer touched.
template <typename... Args>
void ExpectBeginningOfWhole(size_t count, std::u16string_view format, const Args&... args) {
    // At most count-1 units fit beside the terminator. The buffer has one extra slot holding '#'
    // as a sentinel that must stay untouched.
    const std::u16string whole = Format(format, args...);
    std::vector<char16_t> buffer(count + 1, u'#');
    const int got = FormatTo(buffer.data(), count, format, args...);
    EXPECT_TRUE(std::u16string(buffer.data()) == whole.substr(0, std::min(whole.size(), count - 1)))
        << N(std::u16string(format));
    EXPECT_EQ(got, whole.size() < count ? static_cast<int>(whole.size()) : -1);
    EXPECT_EQ(buffer[count], u'#');
}

// Long arguments (a message of megabytes in a log line) are cut as the whole text would be.
TEST(WideFormatTest, BufferFormIsTheBeginningOfTheWholeText) {
    // 100000 four-byte UTF-8 characters each become a surrogate pair. Counts of 5 and 6 leave 4
    // and 5 units, putting the cut at and inside a pair.
    const std::u16string longWide = u"<" + std::u16string(1 << 20, u'w') + u">";
    std::string smileys;
    for (int i = 0; i < 100000; ++i) {
        smileys += "\xF0\x9F\x98\x80";
    }
    const std::string longNarrow = "\xC3\xA9" + std::string(300000, 'n');
    ExpectBeginningOfWhole(10, u"%s!", longWide);
    ExpectBeginningOfWhole(4096, u"payload %s end %d", longWide, 7);
    ExpectBeginningOfWhole(12, u"%.3s-%s", longWide, longWide);
    ExpectBeginningOfWhole(5, u"%hs", smileys);
    ExpectBeginningOfWhole(6, u"%hs", smileys);
    ExpectBeginningOfWhole(7, u"%hs|%d", longNarrow, 5);
    ExpectBeginningOfWhole(10, u"[%20s]", u"abc");
    ExpectBeginningOfWhole(10, u"[%-20s]", u"abc");
    ExpectBeginningOfWhole(30, u"[%8hs]", "\xC3\xA9t\xC3\xA9");
    ExpectBeginningOfWhole(100, u"%s and %hs", u"short", "narrow");
    ExpectBeginningOfWhole(3, u"%d%%%s", 12345, longWide);
}

TEST(WideFormatTest, TextWithEmbeddedNullAndSupplementaryCharacters) {
    const std::u16string withNull(u"a\0b", 3);
    // The length comes from the string object, not from a null, so the embedded null is kept.
    EXPECT_EQ(Format(u"%s", withNull).size(), 3u);
    EXPECT_EQ(Format(u"%hs", "\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
}

// Each malformed byte sequence becomes U+FFFD. An overlong 2-byte form gives two replacements, and
// an encoded surrogate gives three, one per byte.
TEST(WideFormatTest, MalformedNarrowBytesShowAsReplacementCharacters) {
    const struct {
        const char* narrow;
        std::u16string wide;
    } cases[] = {
        {"a\xC3", u"a\uFFFD"},                    // cut short at the end
        {"\xC3(b", u"\uFFFD(b"},                  // a lead byte without its continuation
        {"\xC0\x80", u"\uFFFD\uFFFD"},            // an overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xFFz", u"\uFFFDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(Format(u"%hs", c.narrow), c.wide);
    }
}

}  // namespace
