/*
 * Tests the UTF-8, UTF-16 and code page conversions and the hook that receives failed conversions.
 * For each test the fixture installs Collect as the reporter, which appends every report to
 * reports_ through a global pointer, and TearDown puts the previous reporter back. The strict
 * conversions give empty text and exactly one report on bad input. The code page conversion
 * replaces bad bytes and reports nothing.
 */
#include "foundation/HelperFunctions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Report {
    std::u16string function;
    std::u16string message;
};
// Collect is a plain function pointer and cannot capture state, so it reaches the current test's
// vector through this global. SetUp sets it and TearDown clears it.
std::vector<Report>* g_reports = nullptr;

void Collect(const char16_t* function, const std::u16string& message) {
    g_reports->push_back({function, message});
}

class ConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_reports = &reports_;
        // The reporter this replaces is kept and restored in TearDown, so code outside this
        // fixture keeps whatever reporter it had before.
        previous_ = helper::SetConversionFailureReporter(&Collect);
    }
    void TearDown() override {
        helper::SetConversionFailureReporter(previous_);
        g_reports = nullptr;
    }
    std::vector<Report> reports_;
    helper::ConversionFailureReporter previous_ = nullptr;
};

TEST_F(ConversionTest, RoundTripsAcrossPlanes) {
    // Covers the empty text, ASCII, two- and three-byte characters, a surrogate pair, and the
    // highest code point U+10FFFF.
    const std::u16string texts[] = {u"", u"plain", u"\u00e9\u0178\u20ac", u"\U0001F600 smile",
                                    u"\U0010FFFF"};
    for (const auto& t : texts) {
        EXPECT_EQ(helper::ToWString(helper::ToUTF8(t)), t);
    }
    // U+1F600 is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8 sequence, not
    // as two encoded surrogates.
    EXPECT_EQ(helper::ToUTF8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_TRUE(reports_.empty());
}

TEST_F(ConversionTest, TwoByteSequenceDecodesToOneCharacter) {
    EXPECT_EQ(helper::ToWString("\xC5\xB8"), std::u16string(1, char16_t{0x0178}));
}

TEST_F(ConversionTest, LoneSurrogateGivesEmptyTextAndOneReport) {
    // Three broken texts: a high surrogate alone, a low surrogate at the end after valid text, and
    // a high surrogate followed by an ordinary character.
    const std::u16string lone[] = {std::u16string(1, char16_t{0xD83D}),
                                   std::u16string(u"ab") + char16_t{0xDC00},
                                   std::u16string(1, char16_t{0xD800}) + u"x"};
    for (const auto& t : lone) {
        reports_.clear();
        EXPECT_EQ(helper::ToUTF8(t), "");
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].function, u"helper::ToUTF8");
        // rfind from position 0 only tests whether the message starts with this text, so the
        // details after it may vary.
        EXPECT_EQ(reports_[0].message.rfind(u"Failed to convert received message. Error", 0), 0u);
    }
}

TEST_F(ConversionTest, MalformedUtf8GivesEmptyTextAndOneReport) {
    const std::string bad[] = {
        "\xC5",              // truncated
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "a\x80",             // stray continuation byte
    };
    for (const auto& b : bad) {
        reports_.clear();
        // The whole result is empty, even for "a\x80", whose first byte is valid on its own.
        EXPECT_EQ(helper::ToWString(b), u"");
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].function, u"helper::ToWString");
    }
}

// The code page conversion never fails: each byte that starts no well-formed sequence becomes
// U+FFFD, the rest of the text is decoded as usual, and nothing is reported.
TEST_F(ConversionTest, AnsiConversionReplacesEachBadByteAndReportsNothing) {
    const struct {
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"caf\xE9", u"caf\uFFFD"},                // a Latin-1 byte
        {"\xC5", u"\uFFFD"},                      // truncated
        {"\xC0\xAF!", u"\uFFFD\uFFFD!"},          // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"a\x80"
         "b\xC5\xB8",
         std::u16string(u"a\uFFFDb") + char16_t{0x0178}},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // well-formed stays whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::AnsiToWString(c.bytes), c.text);
    }
    EXPECT_TRUE(reports_.empty());
}

}  // namespace
