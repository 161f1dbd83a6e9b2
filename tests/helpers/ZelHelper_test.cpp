/*
 * Tests two things: how a parsed JSON object is flattened into a map from dotted key paths to
 * string values, and how GetAppContext fetches an application's context through a client and
 * flattens it. Flatten parses the text and flattens it with an empty prefix. The GetAppContext
 * tests set a fake client's result code and context text, then check the map and the error it
 * logs.
 */
#include "helpers/ZelHelper.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "platformclient/testing/ContextMarlClient.h"

namespace {

using ETWLogging::LevelError;

// A parse failure is recorded with EXPECT rather than ASSERT, so the helper still returns a map.
zelhelper::FlatTextMap Flatten(const std::u16string& json) {
    Quillon::json::Document document;
    EXPECT_TRUE(Quillon::json::ParseText(document, json));
    zelhelper::FlatTextMap map;
    flattenJsonObject(document, map, u"");
    return map;
}

TEST(FlattenJsonObjectTest, KeepsOnlyStringsUnderDottedPaths) {
    // "n" holds a number, so it is dropped, and the nested "b" becomes "a.b". Two entries remain.
    const auto map = Flatten(uR"({"a":{"b":"x","n":5},"c":"y"})");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(u"a.b"), u"x");
    EXPECT_EQ(map.at(u"c"), u"y");

    const auto mixed =
        Flatten(uR"({"t":true,"z":null,"arr":["s"],"deep":{"er":{"est":"v"}},"e":{}})");
    EXPECT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed.at(u"DEEP.ER.EST"), u"v");  // keys compare without case
}

TEST(FlattenJsonObjectTest, FirstOfKeysEqualIgnoringCaseWins) {
    // "Aff_Id" and "aff_id" collide when case is ignored, and the nested "p.q" collides with the
    // literal key "P.Q". In each pair the first value seen is kept, which leaves 2 entries.
    const auto map = Flatten(uR"({"Aff_Id":"first","aff_id":"second","p":{"q":"1"},"P.Q":"2"})");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(u"aff_id"), u"first");
    EXPECT_EQ(map.at(u"p.q"), u"1");
    zelhelper::FlatTextMap prefixed;
    Quillon::json::Document document;
    ASSERT_TRUE(Quillon::json::ParseText(document, uR"({"b":"x"})"));
    // A non-empty prefix is joined to each key with a dot.
    flattenJsonObject(document, prefixed, u"root");
    EXPECT_EQ(prefixed.at(u"root.b"), u"x");
}

// Each case fails at a different step: an empty ID, a failing HRESULT, an empty context, text that
// is not JSON, and JSON that is not an object. The logged line gives only the length of the text,
// as in "not json" = 8 and "[1,2]" = 5.
TEST(GetAppContextTest, EveryFailureLeavesTheMapEmptyAndSaysWhy) {
    struct Case {
        const char16_t* id;
        HRESULT result;
        const char16_t* context;
        const char16_t* log;
    } cases[] = {
        {u"", S_OK, uR"({"a":"b"})", u"Failed to fetch application context, empty application ID"},
        {u"app", E_FAIL, u"", u"Failed to get application context"},
        {u"app", S_OK, u"", u"Application doesn't have context set"},
        {u"app", S_OK, u"not json", u"Invalid application context (8 characters, not shown)"},
        {u"app", S_OK, u"[1,2]", u"Invalid application context (5 characters, not shown)"},
    };
    for (const auto& c : cases) {
        ETWLogging::testing::LogCapture log;
        auto client = std::make_shared<Ostrand::testing::ContextMarlClient>();
        client->contextResult = c.result;
        client->context = c.context;
        zelhelper::FlatTextMap map;
        zelhelper::GetAppContext(client, c.id, map);
        SCOPED_TRACE(helper::ToUTF8(c.log));
        EXPECT_TRUE(map.empty());
        EXPECT_TRUE(log.Contains(LevelError, c.log));
    }
    zelhelper::FlatTextMap map;
    // A null client also leaves the map empty.
    zelhelper::GetAppContext(nullptr, u"app", map);
    EXPECT_TRUE(map.empty());
}

TEST(GetAppContextTest, FlattensTheApplicationsContext) {
    auto client = std::make_shared<Ostrand::testing::ContextMarlClient>();
    // "days" is a number and is dropped, so only 2 entries remain.
    client->context = uR"({"aff_id":"1234-new","lic":{"state":"Active","days":30}})";
    zelhelper::FlatTextMap map;
    zelhelper::GetAppContext(client, u"app", map);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(u"aff_id"), u"1234-new");
    EXPECT_EQ(map.at(u"lic.state"), u"Active");
}

}  // namespace
