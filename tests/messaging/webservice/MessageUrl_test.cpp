/*
 * Tests percent-encoding and BuildMessageUrl, which turns a MessageQuery into a route under a base
 * URL plus query parameters, along with a redacted copy. Most cases parse the built URL back with
 * ParseUrlQuery and compare the path and the multiset of name and value pairs, so parameter order
 * is not checked there. The exact-text test pins the separators as they are emitted.
 */
#include "messaging/webservice/MessageUrl.h"

#include <gtest/gtest.h>

#include "messaging/webservice/UrlQuery.h"

namespace {

using Parameters = std::multiset<std::pair<std::string, std::string>>;
using webservicetest::ParseUrlQuery;

constexpr char16_t kBase[] = u"https://messages.zel.test/zel/v3/";

TEST(PercentEncodeTest, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::u16string text;
        std::u16string encoded;
    } cases[] = {
        {u"aZ09-._~", u"aZ09-._~"},
        {u" ", u"%20"},
        {u"&=?#/+%,|", u"%26%3D%3F%23%2F%2B%25%2C%7C"},
        {u"\u00e9", u"%C3%A9"},
        {u"\u20ac", u"%E2%82%AC"},
        {u"\U0001F600", u"%F0%9F%98%80"},
        {std::u16string(1, char16_t(0xD800)) + u"x", u"%EF%BF%BDx"},
        {std::u16string(1, char16_t(0xDC00)), u"%EF%BF%BD"},
        {u"\r\n", u"%0D%0A"},
        {u"", u""},
    };
    // Letters, digits and -._~ stay as they are; every other character is written as the
    // upper-case hex bytes of its UTF-8 form. An unpaired surrogate becomes the replacement
    // character U+FFFD, encoded as EF BF BD.
    for (const auto& c : cases) {
        EXPECT_EQ(Messaging::PercentEncode(c.text), c.encoded) << helper::ToUTF8(c.encoded);
    }
}

// path is relative to kBase, and parameters holds the decoded pairs expected.
struct UrlCase {
    const char* name;
    Messaging::MessageQuery query;
    std::string path;
    Parameters parameters;
};

class MessageUrlGrammarTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MessageUrlGrammarTest, BuildsRouteAndParameters) {
    const UrlCase& c = GetParam();
    const auto url = Messaging::BuildMessageUrl(kBase, c.query);
    const auto parsed = ParseUrlQuery(url.url);
    EXPECT_EQ(parsed.path, "https://messages.zel.test/zel/v3/" + c.path);
    EXPECT_EQ(parsed.parameters, c.parameters) << helper::ToUTF8(url.url);
}

// The client id is always dev-1, so every case expects that one client_id pair.
Messaging::MessageQuery Query(std::unordered_set<std::u16string> events, std::u16string category,
                              std::unordered_map<std::u16string, std::u16string> context = {},
                              std::u16string environmentEvent = u"", int32_t retry = 0,
                              std::u16string state = u"") {
    Messaging::MessageQuery q;
    q.eventCodes = std::move(events);
    q.category = std::move(category);
    q.clientId = u"dev-1";
    q.context = std::move(context);
    q.environmentEvent = std::move(environmentEvent);
    q.retryCount = retry;
    q.environmentState = std::move(state);
    return q;
}

// With no events and no category the route is from-current-context, and a category alone gives
// from-category with category_code. Any event code gives from-event, and the category then follows
// as a pair the parser names from-category?category_code. A client_id in the context is dropped in
// favour of the query's, an empty context value is still sent, and a retry of zero or less is left
// out. Characters in names and values are encoded, so they neither add pairs nor change the path.
INSTANTIATE_TEST_SUITE_P(
    Routes, MessageUrlGrammarTest,
    ::testing::Values(UrlCase{"CurrentContext",
                              Query({}, u""),
                              "messages/from-current-context",
                              {{"client_id", "dev-1"}}},
                      UrlCase{"Category",
                              Query({}, u"offers", {{u"os", u"win"}}),
                              "messages/from-category",
                              {{"category_code", "offers"}, {"client_id", "dev-1"}, {"os", "win"}}},
                      UrlCase{"EventAndCategory",
                              Query({u"E"}, u"C", {{u"os", u"win"}, {u"lang", u"en"}},
                                    u"user_unlocked|policy_refresh", 2, u"locked"),
                              "messages/from-event",
                              {{"event_code", "E"},
                               {"from-category?category_code", "C"},
                               {"client_id", "dev-1"},
                               {"os", "win"},
                               {"lang", "en"},
                               {"environment_event", "user_unlocked|policy_refresh"},
                               {"retry_count", "2"},
                               {"env_state", "locked"}}},
                      UrlCase{"OnlyEmptyEventCodes",
                              Query({u""}, u""),
                              "messages/from-event",
                              {{"event_code", ""}, {"client_id", "dev-1"}}},
                      UrlCase{"ClientIdInContextIsNotSent",
                              Query({}, u"", {{u"client_id", u"other"}, {u"k", u""}}),
                              "messages/from-current-context",
                              {{"client_id", "dev-1"}, {"k", ""}}},
                      UrlCase{"RetryZeroOrBelowIsNotSent",
                              Query({}, u"", {}, u"", -3),
                              "messages/from-current-context",
                              {{"client_id", "dev-1"}}},
                      UrlCase{"ValuesCannotAddParametersOrChangeThePath",
                              Query({u"a,b&x=1"}, u"../admin?x=1#f",
                                    {{u"k=&", u"v&client_id=evil"}, {u"q", u"1/2 3"}},
                                    u"e&retry_count=9"),
                              "messages/from-event",
                              {{"event_code", "a,b&x=1"},
                               {"from-category?category_code", "../admin?x=1#f"},
                               {"client_id", "dev-1"},
                               {"k=&", "v&client_id=evil"},
                               {"q", "1/2 3"},
                               {"environment_event", "e&retry_count=9"}}}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

TEST(MessageUrlTest, SeveralEventCodesAreJoinedByCommas) {
    // The empty code among several is dropped, while a single empty code is still sent as
    // event_code=.
    const auto url = Messaging::BuildMessageUrl(kBase, Query({u"a", u"b", u"", u"c"}, u""));
    const auto parsed = ParseUrlQuery(url.url);
    ASSERT_EQ(parsed.parameters.count({"client_id", "dev-1"}), 1u);
    std::string codes;
    for (const auto& [name, value] : parsed.parameters) {
        if (name == "event_code") {
            codes = value;
        }
    }
    std::multiset<std::string> split;
    // Splits on every comma, including the piece after the last one, so an empty or trailing piece
    // would show up as an empty string; the order of the codes is not checked.
    for (size_t start = 0; start <= codes.size();) {
        const size_t comma = std::min(codes.find(',', start), codes.size());
        split.insert(codes.substr(start, comma - start));
        start = comma + 1;
    }
    EXPECT_EQ(split, (std::multiset<std::string>{"a", "b", "c"}));
}

TEST(MessageUrlTest, KeepsTheSeparatorsOfAnEmptyContext) {
    // Peers have always seen these exact texts.
    EXPECT_EQ(
        Messaging::BuildMessageUrl(kBase, Query({}, u"", {}, u"user_unlocked")).url,
        std::u16string(kBase) +
            u"messages/from-current-context?client_id=dev-1&&environment_event=user_unlocked");
    EXPECT_EQ(
        Messaging::BuildMessageUrl(kBase, Query({u""}, u"c")).url,
        std::u16string(kBase) +
            u"messages/from-event?event_code=&from-category?category_code=c&client_id=dev-1&");
    // With a context present, the separators are single.
    EXPECT_EQ(Messaging::BuildMessageUrl(kBase, Query({}, u"", {{u"os", u"w"}}, u"", 3)).url,
              std::u16string(kBase) +
                  u"messages/from-current-context?client_id=dev-1&os=w&retry_count=3");
}

TEST(MessageUrlTest, TheShownUrlHidesEveryContextValueOnly) {
    // In the redacted text every context value becomes *, while the event, category, client id,
    // environment event, retry and state are shown. The real URL keeps the encoded email, with @
    // written as %40.
    const auto url = Messaging::BuildMessageUrl(
        kBase, Query({u"E"}, u"offers", {{u"accnt_id", u"12345"}, {u"email", u"a@b.c"}},
                     u"user_unlocked", 1, u"idle"));
    const auto shown = ParseUrlQuery(url.redacted);
    EXPECT_EQ(shown.parameters, (Parameters{{"event_code", "E"},
                                            {"from-category?category_code", "offers"},
                                            {"client_id", "dev-1"},
                                            {"accnt_id", "*"},
                                            {"email", "*"},
                                            {"environment_event", "user_unlocked"},
                                            {"retry_count", "1"},
                                            {"env_state", "idle"}}));
    EXPECT_EQ(url.redacted.find(u"12345"), std::u16string::npos);
    EXPECT_EQ(url.redacted.find(u"a%40b.c"), std::u16string::npos);
    EXPECT_NE(url.url.find(u"a%40b.c"), std::u16string::npos);
}

}  // namespace
