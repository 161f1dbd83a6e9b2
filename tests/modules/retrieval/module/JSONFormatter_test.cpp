// The router payload document and the text-to-object conversion under it.
#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/json/JsonConversion.h"
#include "modules/retrieval/json/JSONFormatter.h"

namespace {

TEST(JSONFormatterTest, InputsAndResponseInCallOrder) {
    const struct {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> inputs;
        const char16_t* response;  // nullptr: addObject not called
        const char16_t* expected;
    } cases[] = {
        {"nothing", {}, nullptr, u"{}"},
        {"no inputs", {}, uR"({"id":"m"})", uR"({"service_response":{"id":"m"}})"},
        {"inputs",
         {{u"a", u"1"}, {u"b", u"2"}},
         uR"({"x":[1,{"y":null}]})",
         uR"({"service_input":{"a":"1","b":"2"},"service_response":{"x":[1,{"y":null}]}})"},
        {"same key twice: the last member takes its place",
         {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}, {u"a", u"4"}},
         nullptr,
         uR"({"service_input":{"c":"3","b":"2","a":"4"}})"},
        {"not JSON", {{u"a", u""}}, u"{nope", uR"({"service_input":{"a":""}})"},
        {"array", {}, u"[1,2]", u"{}"},
        {"plain value", {}, u"\"text\"", u"{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Messaging::JSONFormatter formatter;
        for (const auto& [key, value] : c.inputs) {
            formatter.addServiceInput(key, value);
        }
        if (c.response != nullptr) {
            formatter.addObject(c.response);
        }
        EXPECT_EQ(c.expected, formatter.ToString());
    }
}

TEST(JSONFormatterTest, RefusedTextIsLogged) {
    const struct {
        const char16_t* text;
        const char16_t* reason;
    } cases[] = {
        {u"{nope", u"Unable to parse JSON message"},
        {u"[1]", u"JSON Message improperly formatted: Unable to Parse JSON String to document."},
    };
    for (const auto& c : cases) {
        ETWLogging::testing::LogCapture logs;
        Messaging::JSONFormatter formatter;
        formatter.addObject(c.text);
        EXPECT_TRUE(logs.Contains(ETWLogging::LevelError, c.reason));
        EXPECT_TRUE(logs.Contains(
            ETWLogging::LevelError,
            u"JSON Message improperly formatted: Could not create json document from \"" +
                std::u16string(c.text) + u"\" "));
        EXPECT_TRUE(logs.Contains(
            ETWLogging::LevelError,
            u"failed to convert string into json value for \"" + std::u16string(c.text) + u"\" "));
    }
}

TEST(JsonConversionTest, CopiesOutliveTheParsedText) {
    Quillon::json::Document target;
    target.SetObject();
    Quillon::json::Value value(7);
    {
        std::u16string text = uR"({"k":"a long enough string to be allocated","n":{"m":[1]}})";
        ASSERT_TRUE(Messaging::convertStringToJsonValue(text, value, target.GetAllocator()));
        text.assign(text.size(), u'x');
    }
    EXPECT_EQ(u"a long enough string to be allocated", std::u16string(value[u"k"].GetString()));
    EXPECT_EQ(1, value[u"n"][u"m"][0].GetInt());

    Quillon::json::Value untouched(7);
    EXPECT_FALSE(Messaging::convertStringToJsonValue(u"", untouched, target.GetAllocator()));
    EXPECT_EQ(7, untouched.GetInt());
}

}  // namespace
