// The strict parse, in both its forms (strings copied, strings decoded in place), and the
// compact write: both parses accept and refuse the same texts and give the same documents.
#include "messaging/json/JsonText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "foundation/HelperFunctions.h"

namespace {

using Quillon::json::Document;

std::u16string Deep(int levels) {
    return u"{\"a\":" + std::u16string(levels, u'[') + std::u16string(levels, u']') + u"}";
}

// An array of `count` small objects: the document of many values a small text makes.
std::u16string Many(size_t count) {
    std::u16string text = u"[";
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? u"{}" : u",{}";
    }
    return text + u"]";
}

TEST(JsonTextTest, BothParsesAgreeOnEveryText) {
    const struct {
        const char* name;
        std::u16string text;
        std::optional<std::u16string> written;  // none: refused, the document keeps its root
    } cases[] = {
        {"an object", u" {\"k\" : \"v\", \"n\": [1, 2.5, true, null]} ",
         u"{\"k\":\"v\",\"n\":[1,2.5,true,null]}"},
        {"escapes", u"{\"e\":\"a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\"}",
         u"{\"e\":\"a\\\"b\\\\c\\n\u00e9\U0001F600\"}"},
        {"a plain value", u"\"text\"", u"\"text\""},
        {"up to the first NUL", std::u16string(u"{\"a\":1}\0garbage", 15), u"{\"a\":1}"},
        {"nested as deep as allowed", Deep(255), Deep(255)},
        {"nested too deep", Deep(300), std::nullopt},
        // The root, the array and each object counts once, each separator once more.
        {"as many values as allowed", Many(Quillon::json::kMaxValues / 2 - 1),
         Many(Quillon::json::kMaxValues / 2 - 1)},
        {"more values than allowed", Many(Quillon::json::kMaxValues / 2), std::nullopt},
        {"a lone low surrogate", u"{\"a\":\"\\udc00\"}", std::nullopt},
        {"a number too large", u"{\"a\":1e400}", std::nullopt},
        {"trailing text", u"{\"a\":1} x", std::nullopt},
        {"unterminated", u"{\"a\":\"b", std::nullopt},
        {"empty", u"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document copied;
        copied.Parse(u"{\"kept\":1}");
        Document inPlace;
        inPlace.Parse(u"{\"kept\":1}");
        std::u16string text = c.text;
        const bool parsed = Quillon::json::ParseText(copied, c.text);
        EXPECT_EQ(parsed, Quillon::json::ParseTextInPlace(inPlace, text));
        EXPECT_EQ(Quillon::json::WriteCompact(copied), Quillon::json::WriteCompact(inPlace));
        EXPECT_EQ(parsed, c.written.has_value());
        EXPECT_EQ(Quillon::json::WriteCompact(copied), c.written.value_or(u"{\"kept\":1}"));
    }
}

// The bounds check answers for UTF-8 text as for the same text in UTF-16: only ASCII counts,
// so brackets, quotes and backslashes inside multi-byte characters' strings are read alike.
TEST(JsonTextTest, TheBoundsAreTheSameInUtf8AndUtf16) {
    const struct {
        const char* name;
        std::u16string text;
        bool within;
    } cases[] = {
        {"an object", u"{\"k\":\"v\",\"n\":[1,2.5]}", true},
        {"text beyond ASCII", u"{\"\u00e9\":\"\u4e2d\U0001F600[[[\",\"e\":\"\\u00e9\"}", true},
        {"brackets in a string", u"{\"a\":\"" + std::u16string(300, u'[') + u"\"}", true},
        {"nested as deep as allowed", Deep(255), true},
        {"nested too deep", Deep(300), false},
        {"as many values as allowed", Many(Quillon::json::kMaxValues / 2 - 1), true},
        {"more values than allowed", Many(Quillon::json::kMaxValues / 2), false},
        {"a lone low surrogate", u"{\"a\":\"\\udc00\"}", false},
        {"a surrogate pair", u"{\"a\":\"\\ud83d\\ude00\"}", true},
        {"an escaped quote", u"{\"a\":\"\\\"[[\",\"b\":" + Deep(254) + u"}", true},
        {"beyond the first NUL", std::u16string(u"{}\0", 3) + Deep(300), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quillon::json::IsWithinParseBounds(c.text), c.within);
        EXPECT_EQ(Quillon::json::IsWithinParseBounds(helper::ToUTF8(c.text)), c.within);
    }
}

// What a parse in place keeps is the text's own storage; a long string is not copied.
TEST(JsonTextTest, AParseInPlaceKeepsItsStringsInTheText) {
    std::u16string text = u"{\"html\":\"" + std::u16string(1 << 20, u'x') + u"\",\"n\":1}";
    const std::u16string original = text;
    Document document;
    ASSERT_TRUE(Quillon::json::ParseTextInPlace(document, text));
    const char16_t* html = document[u"html"].GetString();
    EXPECT_GE(html, text.data());
    EXPECT_LT(html, text.data() + text.size());
    EXPECT_EQ(document[u"html"].GetStringLength(), 1u << 20);
    EXPECT_EQ(Quillon::json::WriteCompact(document), original);
}

// A copying parse owns what it keeps: the document's strings live in its own allocator, not in
// the caller's text, so they stay whole after the text is changed or gone, and a deep copy of
// them stays whole after a second parse into the same document.
TEST(JsonTextTest, ACopyingParseKeepsItsStringsInTheDocument) {
    Document document;
    Quillon::json::Value kept;
    {
        std::u16string text =
            u"{\"html\":\"" + std::u16string(1 << 16, u'x') + u"\",\"e\":\"\\u00e9\"}";
        ASSERT_TRUE(Quillon::json::ParseText(document, text));
        const char16_t* html = document[u"html"].GetString();
        EXPECT_FALSE(html >= text.data() && html < text.data() + text.size());
        std::fill(text.begin(), text.end(), u'?');
    }
    kept.CopyFrom(document, document.GetAllocator());  // a value drawing on the same pool
    ASSERT_TRUE(Quillon::json::ParseText(document, u"{\"n\":1}"));
    EXPECT_FALSE(Quillon::json::ParseText(document, u"{\"n\":"));
    EXPECT_EQ(Quillon::json::WriteCompact(document), u"{\"n\":1}");
    EXPECT_EQ(Quillon::json::WriteCompact(kept),
              u"{\"html\":\"" + std::u16string(1 << 16, u'x') + u"\",\"e\":\"\u00e9\"}");
}

}  // namespace
