/*
 * Tests the text helpers of JsonUtilities and two member readers. Split cuts at one separator and
 * can drop empty pieces, and removeQuotes deletes quotation marks. ParsePlaneJsonToMap reads a
 * flat object of string pairs into a map by cutting text rather than by parsing JSON. The member
 * readers work on a document from ParseText, so their results follow how values are held there.
 */
#include "messaging/json/JsonUtilities.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/json/JsonMemberReaders.h"

namespace {

using Map = std::map<std::u16string, std::u16string>;
using Messaging::JsonUtilities::ParsePlaneJsonToMap;
using Messaging::JsonUtilities::Split;
using Pieces = std::vector<std::u16string>;

// An empty text gives no pieces either way. A trailing separator gives a final empty piece unless
// empties are dropped, so a lone comma then gives nothing.
TEST(SplitTest, PiecesWithAndWithoutEmptyOnes) {
    struct Case {
        std::u16string text;
        bool dropEmpty;
        Pieces expected;
    } const cases[] = {
        {u"", false, {}},
        {u"", true, {}},
        {u"a,,b", true, {u"a", u"b"}},
        {u"a,,b", false, {u"a", u"", u"b"}},
        {u"a,", false, {u"a", u""}},
        {u",", true, {}},
        {u"abc", false, {u"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Split(c.text, u',', c.dropEmpty), c.expected)
            << std::string(c.text.begin(), c.text.end()) << " drop=" << c.dropEmpty;
    }
}

// Quotes are removed wherever they stand, including two in a row at the end.
TEST(RemoveQuotesTest, RemovesEveryQuotationMark) {
    std::u16string text = u"\"a\"b\"\"";
    Messaging::JsonUtilities::removeQuotes(text);
    EXPECT_EQ(text, u"ab");
}

// Keys and values are trimmed of blanks and quotes. The map is added to, not cleared, so keep
// survives and id is overwritten.
TEST(ParsePlaneJsonToMapTest, ReadsTrimmedPairsAndKeepsEarlierEntries) {
    Map map{{u"keep", u"1"}, {u"id", u"old"}};
    ASSERT_TRUE(ParsePlaneJsonToMap(u"{\"id\": \"42\", \"name\":  \"Group A\" }", map));
    EXPECT_EQ(map, (Map{{u"keep", u"1"}, {u"id", u"42"}, {u"name", u"Group A"}}));
}

TEST(ParsePlaneJsonToMapTest, ValueWithColonKeepsThePartBeforeIt) {
    Map map;
    ASSERT_TRUE(ParsePlaneJsonToMap(u"{\"url\":\"http://host\"}", map));
    EXPECT_EQ(map[u"url"], u"http");
}

// A piece with no colon, and one with nothing after its colon, add no entry, yet the call still
// returns true.
TEST(ParsePlaneJsonToMapTest, PiecesWithoutAPairAreSkipped) {
    Map map;
    ASSERT_TRUE(ParsePlaneJsonToMap(u"{\"lonely\",\"k\":\"v\",\"half\":}", map));
    EXPECT_EQ(map, (Map{{u"k", u"v"}}));
}

// Each text leaves no pieces once braces and empty pieces are removed, so the call returns false
// and writes exactly one record at level 1, naming its file and function.
TEST(ParsePlaneJsonToMapTest, NoPiecesIsFalseWithTheLogLine) {
    for (const std::u16string text : {u"{}", u"", u"{", u"{,,}"}) {
        ETWLogging::testing::LogCapture capture;
        Map map;
        EXPECT_FALSE(ParsePlaneJsonToMap(text, map));
        EXPECT_TRUE(map.empty());
        const auto records = capture.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 1u);
        EXPECT_EQ(records[0].text, u"Empty json, returning.");
        EXPECT_EQ(records[0].file, u"JsonUtilities.cpp");
        EXPECT_EQ(records[0].function, u"Messaging::JsonUtilities::ParsePlaneJsonToMap");
    }
}

// A wrong type, a missing name or a target that is not an object makes the readers return false
// and leaves the output as it was. The string reader keeps the embedded NUL. The int reader
// refuses 5.0, null and 2147483648, one past the int32 maximum.
TEST(JsonMemberReadersTest, ReadOnlyMatchingMembersOfObjects) {
    Quillon::json::Document doc;
    ASSERT_TRUE(Quillon::json::ParseText(
        doc,
        u"{\"s\":\"a\\u0000b\",\"i\":-5,\"f\":5.0,\"big\":2147483648,\"n\":null,"
        u"\"arr\":[1]}"));
    std::u16string s = u"untouched";
    int32_t i = 99;
    EXPECT_FALSE(getJsonStringMember(doc, u"i", s));
    EXPECT_FALSE(getJsonStringMember(doc, u"missing", s));
    EXPECT_FALSE(getJsonStringMember(doc[u"arr"], u"s", s));
    EXPECT_EQ(s, u"untouched");
    ASSERT_TRUE(getJsonStringMember(doc, u"s", s));
    EXPECT_EQ(s, std::u16string(u"a\0b", 3));

    EXPECT_FALSE(getJsonIntMember(doc, u"f", i));
    EXPECT_FALSE(getJsonIntMember(doc, u"big", i));
    EXPECT_FALSE(getJsonIntMember(doc, u"n", i));
    EXPECT_FALSE(getJsonIntMember(doc, u"s", i));
    EXPECT_FALSE(getJsonIntMember(doc[u"i"], u"i", i));
    EXPECT_EQ(i, 99);
    ASSERT_TRUE(getJsonIntMember(doc, u"i", i));
    EXPECT_EQ(i, -5);
}

}  // namespace
