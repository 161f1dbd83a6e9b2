// The router payload document and the text-to-object conversion the document route used: an answer
// written from its UTF-8 text must read exactly as that document of it would be written.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/json/JsonConversion.h"
#include "foundation/HelperFunctions.h"
#include "messaging/json/SequencerHelpers.h"
#include "modules/retrieval/json/JSONFormatter.h"

namespace {

// Each case starts a new formatter, adds the inputs in their listed order and then the response if
// there is one, and compares the whole UTF-16 output. A response that does not parse, or parses to
// an array or a plain string, is dropped while any inputs stay. With nothing taken, the output is
// "{}".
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
            // For the inputs a,b,c,a the expected text is {"c":"3","b":"2","a":"4"}. The earlier
            // "a" is gone, "c" has moved to the front and the new "a" comes last, so the test pins
            // both the value and that order.
            formatter.addServiceInput(key, value);
        }
        if (c.response != nullptr) {
            formatter.addObject(c.response);
        }
        // ToString gives a UTF-16 string, so the expected text stays a char16_t literal.
        EXPECT_EQ(c.expected, formatter.ToString());
    }
}

// The router message of an answer in UTF-8 against the document of the same answer: the inputs,
// then the answer parsed (ParseText's rules) and written in compact form.
TEST(JSONFormatterTest, Utf8AnswerReadsAsItsDocument) {
    // The answers cover number forms at the edges of 64-bit integers and doubles (negative zero, a
    // trailing zero, the largest and smallest magnitudes), whitespace around the document, escaped
    // and raw multi-byte text, control escapes, a repeated key and nested empty containers.
    // Whatever the parser makes of each, both routes must agree.
    const std::string answers[] = {
        std::string(R"({"id":"m","n":[0,-0,1.50,1e2,0.1,-1.5e-7,1e308,5e-324,)") +
            R"(18446744073709551615,-9223372036854775808,9223372036854775808,true,false,null],)" +
            R"("e":{},"a":[]})",
        " {\n\t\"t\" : \"\\u00e9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\/\\n\\t\\\"\\\\\" } \r\n",
        R"({"esc":"\u0000\u001f\ud83d\ude00\b\f","d":1,"d":2,"o":{"p":{"q":[[[]]]}}})",
        "{\"raw\":\"\x7f\xef\xbf\xbf\xe2\x80\xa8\"}",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        // The expected document is built by hand. It holds the same input pair under
        // "service_input", then the answer converted to UTF-16 and parsed by
        // convertStringToJsonValue under "service_response", so the UTF-8 addObject overload is
        // measured against the UTF-16 route.
        Quillon::json::Document expected;
        expected.SetObject();
        auto& allocator = expected.GetAllocator();
        Quillon::json::Value inputs(rapidjson::kObjectType);
        // The input value holds a non-ASCII letter and a quote, so the escaping of inputs is
        // compared too.
        inputs.AddMember(Quillon::json::Value(u"k", allocator),
                         Quillon::json::Value(u"v\u00e9\"", allocator), allocator);
        expected.AddMember(Quillon::json::Value(u"service_input", allocator), inputs, allocator);
        Quillon::json::Value parsed;
        // If one answer fails to parse as UTF-16, this ASSERT ends the whole test, not just that
        // answer.
        ASSERT_TRUE(
            Messaging::convertStringToJsonValue(helper::ToWString(answer), parsed, allocator));
        expected.AddMember(Quillon::json::Value(u"service_response", allocator), parsed, allocator);

        Messaging::JSONFormatter formatter;
        formatter.addServiceInput(u"k", u"v\u00e9\"");
        // answer is a std::string, which selects the UTF-8 overload of addObject.
        formatter.addObject(answer);
        EXPECT_EQ(Messaging::JsonValueToString(expected), formatter.ToString());
    }
}

// What the document route refused stays out, in UTF-8 as in UTF-16; answers that are taken
// follow the inputs, each as a member of its own.
TEST(JSONFormatterTest, Utf8AnswersRefusedOrAppended) {
    // The bracket nest alone goes one level past the limit; the enclosing object adds one level
    // more.
    const size_t deep = Quillon::json::kMaxNestingDepth + 1;
    // Each text must be refused: empty input, two documents, a trailing comma, a raw control
    // character, byte sequences that are not valid UTF-8, a number beyond double range, lone
    // escaped surrogates, nesting past the limit, and top-level values that are not objects.
    const std::string refused[] = {
        "",
        "{} {}",
        "{\"a\":1,}",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\xed\xa0\x80\"}",
        "{\"a\":1e400}",
        R"({"a":"\ud800"})",
        R"({"a":"\udc00"})",
        "{\"a\":" + std::string(deep, '[') + std::string(deep, ']') + "}",
        "[1,2]",
        "\"text\"",
    };
    for (const std::string& answer : refused) {
        SCOPED_TRACE(answer);
        // Bytes that are not UTF-8 never reached the document route: the body was refused.
        if (std::optional<std::u16string> wide = helper::TryToWString(answer)) {
            // TryToWString gives no value for the non-UTF-8 texts, so only the texts that convert
            // are also checked to fail on the UTF-16 route.
            Quillon::json::Document ignored;
            EXPECT_FALSE(
                Messaging::convertStringToJsonValue(*wide, ignored, ignored.GetAllocator()));
        }
        Messaging::JSONFormatter formatter;
        // The explicit std::string copy picks the UTF-8 overload, even for the empty text.
        formatter.addObject(std::string(answer));
        EXPECT_EQ(u"{}", formatter.ToString());
    }
    Messaging::JSONFormatter formatter;
    formatter.addObject(std::string(R"({"id":"m"})"));
    formatter.addServiceInput(u"a", u"1");
    formatter.addObject(std::string("{}"));
    // "service_input" comes first even though the input was added after the first answer. Each
    // taken answer becomes its own "service_response" member in call order, so the output holds
    // that key twice.
    EXPECT_EQ(uR"({"service_input":{"a":"1"},"service_response":{"id":"m"},"service_response":{}})",
              formatter.ToString());
}

// Each refused UTF-16 text leaves three error lines. One gives a reason that tells text that does
// not parse from text that parses to something other than an object. The other two quote the text
// and end with a quote and a space.
TEST(JSONFormatterTest, RefusedTextIsLogged) {
    const struct {
        const char16_t* text;
        const char16_t* reason;
    } cases[] = {
        {u"{nope", u"Unable to parse JSON message"},
        {u"[1]", u"JSON Message improperly formatted: Unable to Parse JSON String to document."},
    };
    for (const auto& c : cases) {
        // The capture is made inside the loop, so each case checks only the lines taken for it.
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
    // An answer of megabytes is logged by its start.
    ETWLogging::testing::LogCapture logs;
    // An array answer of 100000 characters is refused. Its log line must start with the text and
    // mark the cut with "bytes left out]", and it must hold no run of 3000 x, so fewer than 3000
    // characters of the body are logged.
    Messaging::JSONFormatter().addObject("[\"" + std::string(100000, 'x') + "\"]");
    EXPECT_TRUE(logs.Contains(ETWLogging::LevelError,
                              u"failed to convert string into json value for \"[\"xxx"));
    EXPECT_TRUE(logs.Contains(ETWLogging::LevelError, u"bytes left out]\" "));
    EXPECT_FALSE(logs.Contains(ETWLogging::LevelError, std::u16string(3000, u'x')));
}

// Parsed strings must be copied into the target's allocator, because the source text is
// overwritten with x and destroyed before the value is read.
TEST(JsonConversionTest, CopiesOutliveTheParsedText) {
    Quillon::json::Document target;
    target.SetObject();
    Quillon::json::Value value(7);
    {
        std::u16string text = uR"({"k":"a long enough string to be allocated","n":{"m":[1]}})";
        ASSERT_TRUE(Messaging::convertStringToJsonValue(text, value, target.GetAllocator()));
        text.assign(text.size(), u'x');
    }
    // Reading the original characters after the text is gone shows that no member points into it.
    EXPECT_EQ(u"a long enough string to be allocated", std::u16string(value[u"k"].GetString()));
    EXPECT_EQ(1, value[u"n"][u"m"][0].GetInt());

    // An empty text fails and leaves the target value as it was, here the integer 7.
    Quillon::json::Value untouched(7);
    EXPECT_FALSE(Messaging::convertStringToJsonValue(u"", untouched, target.GetAllocator()));
    EXPECT_EQ(7, untouched.GetInt());
}

}  // namespace
