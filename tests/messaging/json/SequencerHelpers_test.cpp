/*
 * Tests two helpers of SequencerHelpers. JsonValueToString writes any value of a parsed document
 * as compact text. MapAppContextToAnalytics copies named context entries into a map under
 * analytics dimension names.
 */
#include "messaging/json/SequencerHelpers.h"

#include <gtest/gtest.h>

#include "diagnostics/names/ZelConstants.h"

namespace {

using Map = std::map<std::u16string, std::u16string>;

TEST(JsonValueToStringTest, WritesCompactTextInDocumentOrder) {
    Quillon::json::Document document;
    ASSERT_TRUE(Quillon::json::ParseText(
        document, u"{ \"name\" : \"w\\u00e9\",\n \"list\": [1, 2.5, true, null], \"o\": {} }"));
    EXPECT_EQ(Messaging::JsonValueToString(document),
              u"{\"name\":\"w\u00e9\",\"list\":[1,2.5,true,null],\"o\":{}}");
    EXPECT_EQ(Messaging::JsonValueToString(document[u"list"]), u"[1,2.5,true,null]");
}

// With an empty context, all 22 dimensions are still written, each as empty text.
TEST(MapAppContextToAnalyticsTest, WritesAllDimensionsFromTheContext) {
    Map empty;
    Map target;
    Messaging::MapAppContextToAnalytics(empty, target);
    ASSERT_EQ(target.size(), 22u);
    for (const auto& [name, value] : target) {
        EXPECT_EQ(value, u"") << std::string(name.begin(), name.end());
    }

    // Dimensions already in the target are overwritten, an entry like Other that is no dimension
    // stays, and an unmapped context key such as app_id is not copied.
    Map culture{{u"lang_id", u"de-DE"}, {u"app_id", u"not mapped"}};
    Map out{{u"Culture", u"old"}, {u"Product.SKU", u"old"}, {u"Other", u"kept"}};
    Messaging::MapAppContextToAnalytics(culture, out);
    EXPECT_EQ(out.size(), 23u);
    EXPECT_EQ(out[u"Culture"], u"de-DE");
    EXPECT_EQ(out[u"Product.SKU"], u"");  // overwritten with the empty text
    EXPECT_EQ(out[u"Other"], u"kept");
    EXPECT_EQ(out.count(u"app_id"), 0u);

    // Sample source keys, each checked under the dimension name it lands in.
    Map full{{u"cohort_id", u"7"}, {u"client_id", u"dev"}, {u"eula_accept_date", u"2024"}};
    Map mapped;
    Messaging::MapAppContextToAnalytics(full, mapped);
    EXPECT_EQ(mapped[u"Cohort.Id"], u"7");
    EXPECT_EQ(mapped[u"Device.ID"], u"dev");
    EXPECT_EQ(mapped[u"Brenmoor.Eula.Accept.Date"], u"2024");
}

}  // namespace
