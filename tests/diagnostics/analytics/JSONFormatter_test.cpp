/*
 * Tests CJSONFormatter on single properties, on an empty set and on a three-member set. FormatOne
 * wraps one name and value in a set, expects Format to succeed and returns the text, so each case
 * can be compared with one exact object.
 */
#include "diagnostics/analytics/JSONFormatter.h"

#include <gtest/gtest.h>

#include "foundation/HelperFunctions.h"

namespace {

using Ostrand::Analytics::CJSONFormatter;
using Ostrand::Analytics::PropertySet;

std::u16string FormatOne(const std::u16string& name, const std::u16string& value) {
    std::u16string out;
    EXPECT_TRUE(CJSONFormatter().Format({{name, value}}, out));
    return out;
}

TEST(JSONFormatterTest, EscapesEachUnitAsTheWireFormatWants) {
    struct Case {
        std::u16string value;
        std::u16string escaped;
    };
    const Case cases[] = {
        {u"plain text", u"plain text"},
        {u"\b\t\n\f\r", u"\\b\\t\\n\\f\\r"},
        {u"\"q\"", u"\\\"q\\\""},
        {u"a/b", u"a\\/b"},
        {u"C:\\A", u"C:\\\\A"},
        {std::u16string(1, u'\0'), u"\\u0000"},
        {u"\x01\x1F\x0B", u"\\u0001\\u001F\\u000B"},
        {u"\x7F", u"\\u007F"},
        {u"\x80\x9F", u"\\u0080\\u009F"},
        {u"\xA0\u00E9\u20AC\U0001F600", u"\xA0\u00E9\u20AC\U0001F600"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(helper::ToUTF8(c.escaped));
        EXPECT_EQ(FormatOne(u"n", c.value), u"{\"n\":\"" + c.escaped + u"\"}");
    }
    // Names are escaped the same way as values.
    EXPECT_EQ(FormatOne(u"a/\"b\"", u"v"), u"{\"a\\/\\\"b\\\"\":\"v\"}");
}

TEST(JSONFormatterTest, EmptySetIsRefusedWithEmptyText) {
    std::u16string out = u"left over";
    EXPECT_FALSE(CJSONFormatter().Format({}, out));
    // A refused set also clears the output text.
    EXPECT_TRUE(out.empty());
}

TEST(JSONFormatterTest, EveryPropertyBecomesOneMember) {
    const PropertySet properties = {{u"a", u"1"}, {u"b", u"2"}, {u"c", u""}};
    std::u16string out = u"replaced";
    ASSERT_TRUE(CJSONFormatter().Format(properties, out));
    EXPECT_EQ(out.front(), u'{');
    EXPECT_EQ(out.back(), u'}');
    // Member order is not fixed, so the test checks the total length and that each member is
    // present.
    EXPECT_EQ(out.size(), std::u16string(u"{\"a\":\"1\",\"b\":\"2\",\"c\":\"\"}").size());
    for (const char16_t* member : {u"\"a\":\"1\"", u"\"b\":\"2\"", u"\"c\":\"\""}) {
        EXPECT_NE(out.find(member), std::u16string::npos) << helper::ToUTF8(member);
    }
}

}  // namespace
