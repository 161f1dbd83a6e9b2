/*
 * Checks the UTF-16 to UTF-8 conversions and the helpers built on them: round trips, failure
 * reports, map conversion, joining with a limit, hexadecimal text and the policy error texts.
 * Conversion failures are reported through ExceptionCapture, whose client lists the events raised
 * while it is alive. Each failing case therefore makes its own capture, so it can count exactly
 * one event.
 */
#include "messaging/text/TextConversions.h"

#include <gtest/gtest.h>

#include <climits>

#include "diagnostics/testing/ExceptionCapture.h"
#include "messaging/policy/PolicySettingsKeys.h"

namespace {

using namespace Messaging::Utilities;

TEST(TextConversionsTest, RoundTrips) {
    // The length argument keeps the embedded NUL, where the plain literal would stop; the emoji
    // checks a surrogate pair.
    const std::u16string texts[] = {
        u"",
        u"plain ascii",
        u"caf\u00e9 \u20ac 100",
        u"\U0001F600 outside the basic plane",
        std::u16string(u"with\0nul", 8),
    };
    ExceptionReporting::testing::ExceptionCapture reports;
    for (const std::u16string& text : texts) {
        EXPECT_EQ(text, convertToWide(convertFromWide(text)));
    }
    EXPECT_EQ("\xE2\x82\xAC", convertFromWide(u"\u20ac"));
    EXPECT_EQ("\xF0\x9F\x98\x80", convertFromWide(u"\U0001F600"));
    // Good input raises no report.
    EXPECT_TRUE(reports.client->events.empty());
}

// The event names the converting function, so a failure can be traced to its caller.
TEST(TextConversionsTest, UnconvertibleTextGivesEmptyAndOneReport) {
    // A lone high surrogate, a lone low surrogate between letters, and a high surrogate followed
    // by a letter instead of a low surrogate.
    const std::u16string badWide[] = {
        std::u16string(1, char16_t(0xD800)),
        std::u16string(u"a") + char16_t(0xDC00) + u"b",
        std::u16string(1, char16_t(0xDBFF)) + u"x",
    };
    for (const std::u16string& text : badWide) {
        ExceptionReporting::testing::ExceptionCapture reports;
        EXPECT_EQ("", convertFromWide(text));
        ASSERT_EQ(1u, reports.client->events.size());
        const std::u16string& event = reports.client->events[0];
        EXPECT_NE(std::u16string::npos, event.find(u"Messaging::Utilities::convertFromWide"));
        EXPECT_NE(std::u16string::npos, event.find(u"Failed to convert received message. Error "));
    }
    const std::string badUtf8[] = {
        "\xC3",              // cut short
        "\xC0\xAF",          // overlong
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "ok\xFF",
    };
    for (const std::string& text : badUtf8) {
        ExceptionReporting::testing::ExceptionCapture reports;
        EXPECT_EQ(u"", convertToWide(text));
        ASSERT_EQ(1u, reports.client->events.size());
        EXPECT_NE(std::u16string::npos,
                  reports.client->events[0].find(u"Messaging::Utilities::convertToWide"));
    }
}

TEST(TextConversionsTest, MapIsConvertedEntryByEntry) {
    const auto converted =
        ConvertMapToUtf8({{u"AppId", u"app\u00e9"}, {u"ModeId", u"get"}, {u"e", u""}});
    EXPECT_EQ((std::unordered_map<std::string, std::string>{
                  {"AppId", "app\xC3\xA9"}, {"ModeId", "get"}, {"e", ""}}),
              converted);
}

TEST(TextConversionsTest, JoinAppendsInOrder) {
    std::u16string joined = u"kept:";
    // The texts are appended to what joined already holds, the empty one adding nothing, and 2001
    // is the success result.
    EXPECT_EQ(2001u, JoinUtf8ToWide({"a", "\xC3\xA9", "", "z"}, joined));
    EXPECT_EQ(u"kept:a\u00e9z", joined);
    // An empty list still succeeds but leaves joined empty.
    EXPECT_EQ(2001u, JoinUtf8ToWide({}, joined));
    EXPECT_EQ(u"", joined);
}

TEST(TextConversionsTest, JoinLimitsTheNumberOfTexts) {
    std::vector<std::string> texts(kMaxJoinedTexts, "x");
    std::u16string joined;
    // Exactly kMaxJoinedTexts texts are accepted; one more gives 3201 and leaves joined as it was.
    EXPECT_EQ(2001u, JoinUtf8ToWide(texts, joined));
    EXPECT_EQ(kMaxJoinedTexts, joined.size());
    texts.push_back("x");
    joined = u"before";
    EXPECT_EQ(3201u, JoinUtf8ToWide(texts, joined));
    EXPECT_EQ(u"before", joined);
}

TEST(TextConversionsTest, HexText) {
    const struct {
        int32_t value;
        const char16_t* text;
    } cases[] = {
        {0, u"0"},
        {9, u"9"},
        {255, u"ff"},
        {4096, u"1000"},
        {INT32_MAX, u"7fffffff"},
        {-1, u"ffffffff"},
        {INT32_MIN, u"80000000"},
        {static_cast<int32_t>(0x80004005), u"80004005"},
    };
    // Digits are lower case with no leading zeros, and negative values are written as their 32-bit
    // two's complement, for example -1 as ffffffff.
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, ToHexString(c.value)) << c.value;
    }
}

TEST(PolicySettingsErrorTextTest, KnownAndUnknownCodes) {
    EXPECT_EQ(u"GetPolicySettings() has invalid input",
              Messaging::GetPolicySettingsErrorText(2201));
    EXPECT_EQ(u"Marl GetPolicyItem has empty result", Messaging::GetPolicySettingsErrorText(2202));
    EXPECT_EQ(u"Marl GetPolicyItem Failed", Messaging::GetPolicySettingsErrorText(2203));
    // Only 2201 to 2203 have texts; zero, an unrelated code, the next code and a negated code all
    // fall back.
    for (int32_t code : {0, 2001, 2204, -2201}) {
        EXPECT_EQ(u"Unknown failure", Messaging::GetPolicySettingsErrorText(code));
    }
}

}  // namespace
