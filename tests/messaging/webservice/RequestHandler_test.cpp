/*
 * Exercises Messaging::RequestHandler against a scripted FakeMarlClient through the HandlerTest
 * fixture, which supplies handler_, marl_, log_ and analytics_. Each test scripts the fake's
 * answers, policy map or token arrays, then calls one handler method. It then checks the result,
 * the out-parameters, which Marl items were read, and what reached the error log or analytics.
 * Several tests loop over a case table with one shared handler, so fake state such as policy and
 * policyReads is cleared per row when a check depends on it. Several tests also assert that keys,
 * tokens and enrollment context never appear in any log record.
 */
#include "messaging/webservice/RequestHandler.h"

#include <gtest/gtest.h>

#include "diagnostics/names/ZelConstants.h"
#include "messaging/webservice/HandlerFixture.h"

namespace {

using webservicetest::FakeMarlClient;
using webservicetest::HandlerTest;
using webservicetest::kApp;

// Each row removes one prerequisite of Initialize: the id, the Marl client, the client's
// initialized state, or the connection. Every row must return false and leave the application id
// empty.
TEST(RequestHandlerInitializeTest, RefusesWhatCannotServeARequest) {
    struct Case {
        const char* name;
        std::u16string id;
        bool withMarl;
        bool marlInitialized;
        bool withConnection;
        const char16_t* log;  // null: nothing logged
    } cases[] = {
        {"EmptyId", u"", true, true, true, nullptr},
        {"NoMarl", u"a", false, true, true, u"Marl client is null"},
        {"MarlNotInitialized", u"a", true, false, true, u"Marl client is not initialized"},
        {"NoConnection", u"a", true, true, false, u"HTTPConnection is null"},
    };
    // A new LogCapture per row means the "nothing logged" check for EmptyId sees only that row's
    // records.
    for (const auto& c : cases) {
        ETWLogging::testing::LogCapture log;
        // The fake is built even when withMarl is false so its initialized flag can be set the
        // same way in every row; the ternary below then passes it or nullptr.
        auto marl = std::make_shared<FakeMarlClient>();
        marl->initialized = c.marlInitialized;
        Messaging::RequestHandler handler(
            c.withMarl ? marl : nullptr,
            c.withConnection ? std::make_shared<Messaging::HTTPConnection>(nullptr) : nullptr);
        // The case name is streamed into each expectation so a failure names its row.
        EXPECT_FALSE(handler.Initialize(c.id)) << c.name;
        EXPECT_TRUE(handler.GetApplicationId().empty()) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.log)) << c.name;
        } else {
            // An empty id is refused without any log record, unlike the three missing-dependency
            // rows, which each log one error.
            EXPECT_TRUE(log.Records().empty()) << c.name;
        }
    }
}

// The fixture has already initialized handler_ with "app-1". A failure from an empty id, and then
// one from an uninitialized client, must both leave that id in place.
TEST_F(HandlerTest, AFailedInitializeKeepsTheEarlierId) {
    EXPECT_FALSE(handler_->Initialize(u""));
    marl_->initialized = false;
    EXPECT_FALSE(handler_->Initialize(u"other"));
    EXPECT_EQ(handler_->GetApplicationId(), u"app-1");
}

// Rows trace how the item name is built and which status pair comes back. For example,
// "policy_general_settings." + "app-1" + ".message_categories" + "." + "offers" + ".enabled" gives
// the first name. An empty category drops the suffix, and an empty middle drops the application id
// too ("p." and "c" give "p..c"). Rows with an empty prefix or a dotted category read nothing.
// Every row except the three {0, 2001} rows leaves value at "before".
TEST_F(HandlerTest, PolicyItemNamesAndResults) {
    struct Case {
        std::u16string prefix, middle, category, suffix;
        bool stored;  // false: no such item
        FakeMarlClient::Answer answer;
        std::u16string item;  // empty: nothing read
        Messaging::PolicyStatus status;
        std::u16string value;
    } cases[] = {
        {u"policy_general_settings.",
         u".message_categories",
         u"offers",
         u".enabled",
         true,
         FakeMarlClient::Answer{S_OK, u"1"},
         u"policy_general_settings.app-1.message_categories.offers.enabled",
         {0, 2001},
         u"1"},
        {u"policy_general_settings.",
         u".message_categories",
         u"",
         u".enabled",
         true,
         FakeMarlClient::Answer{S_OK, u"{}"},
         u"policy_general_settings.app-1.message_categories",
         {0, 2001},
         u"{}"},
        {u"policy_general_settings.",
         u"",
         u"",
         u"",
         true,
         FakeMarlClient::Answer{S_OK, u"x"},
         u"policy_general_settings.",
         {0, 2001},
         u"x"},
        {u"", u".m", u"c", u".s", false, {}, u"", {0, 2201}, u"before"},
        {u"p.",
         u".m",
         u"c",
         u".s",
         true,
         FakeMarlClient::Answer{S_OK, u""},
         u"p.app-1.m.c.s",
         {0, 2202},
         u"before"},
        {u"p.", u"", u"c", u"", false, {}, u"p..c", {E_FAIL, 2203}, u"before"},
        // A "." in the category would name another item: refused before anything is read.
        {u"p.", u".m", u"offers.enabled", u"", false, {}, u"", {0, 2201}, u"before"},
        {u"p.", u".m", u"a.b", u".s", false, {}, u"", {0, 2201}, u"before"},
        {u"p.",
         u"",
         u"c",
         u"",
         true,
         FakeMarlClient::Answer{S_FALSE, u"", true},
         u"p..c",
         {S_FALSE, 2203},
         u"before"},
    };
    // Clearing both maps per row makes each row see only its own stored item and exactly its own
    // reads.
    for (const auto& c : cases) {
        marl_->policy.clear();
        marl_->policyReads.clear();
        if (c.stored) {
            // Only the expected item name is stored, so a call that builds a different name misses
            // it and fails the status check.
            marl_->policy[c.item] = c.answer;
        }
        // Sentinel values show which outputs a failing call leaves untouched.
        Messaging::PolicyStatus status{-1, -1};
        std::u16string value = u"before";
        const auto result =
            handler_->GetPolicySettings(status, value, c.prefix, c.middle, c.category, c.suffix);
        EXPECT_EQ(result, c.status) << helper::ToUTF8(c.item);
        // The returned pair and the status out-parameter must agree.
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(value, c.value);
        if (c.item.empty()) {
            EXPECT_TRUE(marl_->policyReads.empty());
        } else {
            ASSERT_EQ(marl_->policyReads.size(), 1u);
            EXPECT_EQ(marl_->policyReads[0], c.item);
            // The read is made under the messaging application id, not the id given to Initialize.
            EXPECT_EQ(marl_->policyApps[0], Messaging::Constants::kMessagingApplicationId);
        }
    }
    // log_ is shared by all rows, so these messages may come from any row. The first is expected
    // from the row whose stored value is empty, the second from the rows whose category "c" item
    // fails.
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"Policy settings from Marl is empty."));
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Failed to read settings for c category from the policy."));
}

// With a client the handler returns the fake's scripted last error; with no client it falls back
// to a fixed text instead of failing.
TEST_F(HandlerTest, GetMarlLastErrorWithoutAClient) {
    EXPECT_EQ(handler_->GetMarlLastError(), u"scripted error");
    Messaging::RequestHandler none(nullptr, nullptr);
    EXPECT_EQ(none.GetMarlLastError(), u"Not available");
}

// One scripted GetAppInfo answer and its expected outcome; an empty log means no particular error
// text is checked for that row.
struct AppInfoCase {
    const char* name;
    FakeMarlClient::Answer answer;
    bool ok;
    std::u16string baseUrl;
    std::u16string log;
};

class AppInfoTest : public HandlerTest, public ::testing::WithParamInterface<AppInfoCase> {};

// Only the first array element's urls are searched, for the messaging service name without regard
// to case. On failure both outputs must keep "before".
TEST_P(AppInfoTest, FindsTheMessagingServiceInTheFirstElement) {
    const AppInfoCase& c = GetParam();
    marl_->appInfo = c.answer;
    std::u16string clientId = u"before";
    std::u16string baseUrl = u"before";
    EXPECT_EQ(handler_->GetDeviceAppInfo(clientId, baseUrl), c.ok);
    EXPECT_EQ(clientId, c.ok ? u"dev-1" : u"before");
    EXPECT_EQ(baseUrl, c.ok ? c.baseUrl : u"before");
    if (!c.log.empty()) {
        EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, c.log)) << helper::ToUTF8(c.log);
    }
    // Every row, failing ones included, must have sent the same get request naming the messaging
    // application id.
    EXPECT_EQ(marl_->appInfoRequest, std::u16string(u"{\"application_id\":\"") +
                                         Messaging::Constants::kMessagingApplicationId +
                                         u"\", \"op\":\"get\"}");
}

// Builds one urls entry by literal concatenation, so name and url must be string literals.
#define SERVICE(name, url) u"{\"service_name\":\"" name u"\",\"primary_url\":\"" url u"\"}"

// EntryWithoutUrlThenAGoodOne shows that an entry lacking primary_url is logged and skipped, and a
// later upper-case match still wins. NoReply and EmptyReply differ only in the third Answer field,
// which yields a null reply rather than an empty one. CallFails shows the HRESULT printed as hex.
INSTANTIATE_TEST_SUITE_P(
    Answers, AppInfoTest,
    ::testing::Values(
        AppInfoCase{"Found",
                    {S_OK, u"[{\"deviceid\":\"dev-1\",\"urls\":[" SERVICE(
                               u"Other", u"https://o/") u"," SERVICE(u"Marl_Farrow_Messaging_V3",
                                                                     u"https://m/") u"]}]"},
                    true,
                    u"https://m/",
                    u""},
        AppInfoCase{
            "NameWithoutRegardToCase",
            {S_OK, u"[{\"deviceid\":\"dev-1\",\"urls\":[" SERVICE(u"marl_farrow_messaging_v3",
                                                                  u"https://m/") u"]}]"},
            true,
            u"https://m/",
            u""},
        AppInfoCase{"OnlyTheFirstElementCounts",
                    {S_OK,
                     u"[{\"deviceid\":\"dev-1\",\"urls\":[]},{\"deviceid\":\"dev-2\","
                     u"\"urls\":[" SERVICE(u"Marl_Farrow_Messaging_V3", u"https://m/") u"]}]"},
                    false,
                    u"",
                    u"Unable to find service"},
        AppInfoCase{"EntryWithoutUrlThenAGoodOne",
                    {S_OK,
                     u"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":"
                     u"\"Marl_Farrow_Messaging_V3\"},{\"primary_url\":\"https://x/\"}," SERVICE(
                         u"MARL_FARROW_MESSAGING_V3", u"https://good/") u"]}]"},
                    true,
                    u"https://good/",
                    u"Unable to get JSON element: primary_url"},
        AppInfoCase{
            "EntryWithoutName",
            {S_OK, u"[{\"deviceid\":\"dev-1\",\"urls\":[{\"primary_url\":\"https://x/\"}]}]"},
            false,
            u"",
            u"Unable to get JSON element: service_name"},
        AppInfoCase{"NotJson", {S_OK, u"[{"}, false, u"", u"AppInfo JSON is invalid"},
        AppInfoCase{
            "ObjectRoot", {S_OK, u"{}"}, false, u"", u"AppInfo JSON is not in expected format"},
        AppInfoCase{
            "EmptyArray", {S_OK, u"[]"}, false, u"", u"AppInfo JSON is not in expected format"},
        AppInfoCase{"DeviceIdNotText",
                    {S_OK, u"[{\"deviceid\":5,\"urls\":[]}]"},
                    false,
                    u"",
                    u"Unable to get JSON element: deviceid"},
        AppInfoCase{"NoUrls",
                    {S_OK, u"[{\"deviceid\":\"d\"}]"},
                    false,
                    u"",
                    u"Unable to get JSON element: urls"},
        AppInfoCase{"UrlsNotArray",
                    {S_OK, u"[{\"deviceid\":\"d\",\"urls\":{}}]"},
                    false,
                    u"",
                    u"AppInfo urls member JSON is not as expected"},
        AppInfoCase{"NoReply", {S_OK, u"", true}, false, u"", u"AppInfo response is null"},
        AppInfoCase{"EmptyReply", {S_OK, u""}, false, u"", u"AppInfo response is empty"},
        AppInfoCase{"CallFails",
                    {E_ACCESSDENIED, u"", true},
                    false,
                    u"",
                    u"GetAppInfo failed with result 0x80070005"}),
    [](const ::testing::TestParamInfo<AppInfoCase>& info) { return info.param.name; });

// A failed GetAppInfo must produce exactly one MarlFailed event with three values: the call site,
// the client's last error text, and the HRESULT as hex without a prefix.
TEST_F(HandlerTest, AFailedAppInfoCallIsReportedToAnalytics) {
    marl_->appInfo = {E_ACCESSDENIED, u"", true};
    std::u16string clientId, baseUrl;
    EXPECT_FALSE(handler_->GetDeviceAppInfo(clientId, baseUrl));
    ASSERT_EQ(analytics_->Events().size(), 1u);
    EXPECT_EQ(analytics_->Events()[0].name, "MarlFailed");
    EXPECT_EQ(analytics_->Events()[0].values,
              (std::vector<std::u16string>{
                  u"MarlClientAPI GetAppInfo failed on RequestHandler::GetDeviceAppInfo",
                  u"scripted error", u"80070005"}));
}

// Each builder returns a fresh SAFEARRAY shape for TokenArrayBounds. Per the messages expected
// there, dimension 1 holds the name/value columns and dimension 2 the rows.
SAFEARRAY* RowsZeroToTwo() {
    return FakeMarlClient::MakeTokenArray({{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}, 0);
}
SAFEARRAY* RowOneOnly() {
    return FakeMarlClient::MakeTokenArray({{u"a", u"1"}}, 1);
}
SAFEARRAY* RowsOneToThree() {
    return FakeMarlClient::MakeTokenArray({{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}, 1);
}
SAFEARRAY* NoRows() {
    return FakeMarlClient::MakeTokenArray({}, 0);
}
// A one-dimensional vector of two BSTRs, refused for its dimension count before any bound is read.
SAFEARRAY* OneDimension() {
    return SafeArrayCreateVector(VT_BSTR, 0, 2);
}
// SAFEARRAYBOUND is {element count, lower bound}, with bounds[0] as dimension 1. Three elements
// from 0 span 0..2, which is refused, while the accepted arrays use columns 0..1.
SAFEARRAY* ThreeColumns() {
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {1, 0}};
    return SafeArrayCreate(VT_BSTR, 2, bounds);
}
// Two elements from 1 span 1..2: the column count is right, but the lower bound is refused.
SAFEARRAY* ColumnsFromOne() {
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {1, 0}};
    return SafeArrayCreate(VT_BSTR, 2, bounds);
}
// The shape is accepted, but the VT_I4 elements make reading the token name as a string fail.
SAFEARRAY* NotText() {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {1, 0}};
    return SafeArrayCreate(VT_I4, 2, bounds);
}

// Every refused array leaves the caller's list as {{"old","v"}}. An accepted one replaces it
// entirely, even with an empty list for zero rows.
TEST_F(HandlerTest, TokenArrayBounds) {
    struct Case {
        const char* name;
        SAFEARRAY* (*make)();
        bool ok;
        Messaging::TokenList tokens;
        std::u16string log;
    } cases[] = {
        {"RowsZeroToTwo", &RowsZeroToTwo, true, {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}}, u""},
        {"OneRowFromOne", &RowOneOnly, true, {{u"a", u"1"}}, u""},
        {"NoRows", &NoRows, true, {}, u""},
        {"RowsOneToThree",
         &RowsOneToThree,
         false,
         {{u"old", u"v"}},
         u"GetTokens array is invalid, wrong dimension 2 upper/lower bounds: 1, 3"},
        {"OneDimension",
         &OneDimension,
         false,
         {{u"old", u"v"}},
         u"GetTokens array is invalid, wrong dimensions: 1"},
        {"ThreeColumns",
         &ThreeColumns,
         false,
         {{u"old", u"v"}},
         u"GetTokens array is invalid, wrong dimension 1 upper/lower bounds: 0, 2"},
        {"ColumnsFromOne",
         &ColumnsFromOne,
         false,
         {{u"old", u"v"}},
         u"GetTokens array is invalid, wrong dimension 1 upper/lower bounds: 1, 2"},
        {"NotText",
         &NotText,
         false,
         {{u"old", u"v"}},
         u"Failed to get token name from array of tokens"},
    };
    for (const auto& c : cases) {
        // The fake calls make for the array it returns, so each row gets its own array.
        marl_->tokenArray = c.make;
        Messaging::TokenList tokens = {{u"old", u"v"}};
        EXPECT_EQ(handler_->GetDeviceSecurityTokens(tokens), c.ok) << c.name;
        EXPECT_EQ(tokens, c.tokens) << c.name;
        if (!c.log.empty()) {
            EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, c.log)) << c.name;
        }
    }
}

// The request must carry both key values from the fixture's settings key file, plus a fixed
// security version and type. The closing loop checks that no log record holds a fragment of either
// key.
TEST_F(HandlerTest, TokenRequestCarriesTheMachineKeysAndNoLogShowsThem) {
    Messaging::TokenList tokens;
    ASSERT_TRUE(handler_->GetDeviceSecurityTokens(tokens));
    EXPECT_EQ(marl_->tokenRequest,
              u"{\"method\": \"get\",\"appkey\":\"0123456789ABCDEF0123456789ABCDEFXYZ\","
              u"\"sharedkey\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=\","
              u"\"security_version\":\"V1\",\"security_type\":\"1\"}");
    // First a successful call with no array, then a failing HRESULT; both return false, but only
    // the failing HRESULT adds an analytics event.
    marl_->noTokenArray = true;
    EXPECT_FALSE(handler_->GetDeviceSecurityTokens(tokens));
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"GetTokens token array is null"));
    marl_->tokensResult = E_ACCESSDENIED;
    EXPECT_FALSE(handler_->GetDeviceSecurityTokens(tokens));
    ASSERT_EQ(analytics_->Events().size(), 1u);
    EXPECT_EQ(analytics_->Events()[0].values[0],
              u"MarlClientAPI GetTokens failed on RequestHandler::GetDeviceSecurityTokens");
    for (const auto& record : log_.Records()) {
        EXPECT_EQ(record.text.find(u"0123456789ABCDEF"), std::u16string::npos);
        EXPECT_EQ(record.text.find(u"AAAAAAAAAAAA"), std::u16string::npos);
    }
}

// Without the key file the call fails before any token request reaches the client.
TEST_F(HandlerTest, WithoutTheMachineKeysNoTokensAreAskedFor) {
    std::filesystem::remove(root() + "/settings/service.keys");
    Messaging::TokenList tokens;
    EXPECT_FALSE(handler_->GetDeviceSecurityTokens(tokens));
    EXPECT_TRUE(marl_->tokenRequest.empty());
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"Failed to read the service key"));
}

// Nested objects flatten into dotted keys: {"a":{"c":{"d":"2"}}} becomes "a.c.d" = "2". Number,
// array, null and bool leaves are dropped. A key the caller already has keeps the caller's value.
TEST_F(HandlerTest, AppContextKeepsStringLeavesUnderDottedKeys) {
    marl_->appContext = {S_OK,
                         u"{\"a\":{\"b\":\"1\",\"c\":{\"d\":\"2\"}},\"e\":\"3\",\"f\":4,"
                         u"\"g\":[\"x\"],\"h\":null,\"i\":true,\"keep\":\"context\"}"};
    Messaging::Context context = {{u"keep", u"caller"}};
    zelhelper::GetAppContext(marl_, kApp, context);
    EXPECT_EQ(context, (Messaging::Context{
                           {u"a.b", u"1"}, {u"a.c.d", u"2"}, {u"e", u"3"}, {u"keep", u"caller"}}));
}

// Each row fails at a different step: empty id, failed call, empty reply, or JSON that is not an
// object. None may change the caller's context.
TEST_F(HandlerTest, AppContextFailuresLeaveTheContextAlone) {
    struct Case {
        std::u16string id;
        FakeMarlClient::Answer answer;
        std::u16string log;
    } cases[] = {
        {u"",
         {S_OK, u"{\"a\":\"1\"}"},
         u"Failed to fetch application context, empty application ID"},
        {kApp, {E_FAIL, u"", true}, u"Failed to get application context"},
        {kApp, {S_OK, u""}, u"Application doesn't have context set"},
        {kApp, {S_OK, u"[\"secret-enrollment\"]"}, u"Invalid application context"},
    };
    for (const auto& c : cases) {
        marl_->appContext = c.answer;
        Messaging::Context context = {{u"k", u"v"}};
        zelhelper::GetAppContext(marl_, c.id, context);
        EXPECT_EQ(context, (Messaging::Context{{u"k", u"v"}}));
        EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, c.log)) << helper::ToUTF8(c.log);
    }
    // An unreadable context is not shown in the log: it holds enrollment data.
    for (const auto& record : log_.Records()) {
        EXPECT_EQ(record.text.find(u"secret-enrollment"), std::u16string::npos);
    }
}

// Listed keys count whole, with any separator between them and exact case.
TEST_F(HandlerTest, FilterKeepsOnlyWholeListedKeys) {
    const struct {
        std::u16string list;
        Messaging::Context kept;
    } cases[] = {
        {u"os,lang", {{u"os", u"1"}, {u"lang", u"2"}}},
        {u" os ; lang|locale ", {{u"os", u"1"}, {u"lang", u"2"}, {u"locale", u"5"}}},
        {u"os.version,device.os", {}},
        {u"o", {{u"o", u"3"}}},
        {u"OS", {{u"OS", u"6"}}},
        {u"a.b", {{u"a.b", u"7"}}},
        {u"a.b.c", {}},
    };
    // The same seven-entry context is rebuilt per row. "o" keeps only "o", not "os" or "locale";
    // "a.b.c" keeps nothing, although "a.b" is its prefix. Spaces, ";" and "|" all separate keys.
    for (const auto& c : cases) {
        marl_->policy[webservicetest::kFilterItem] = {S_OK, c.list};
        Messaging::Context context = {{u"os", u"1"}, {u"lang", u"2"},   {u"o", u"3"},
                                      {u"s", u"4"},  {u"locale", u"5"}, {u"OS", u"6"},
                                      {u"a.b", u"7"}};
        // The call returns true whenever the filter item was read, even if nothing is kept.
        EXPECT_TRUE(handler_->FilterAppContext(context));
        EXPECT_EQ(context, c.kept) << helper::ToUTF8(c.list);
    }
}

// With no filter item stored, the read fails, false is returned and the context stays whole. An
// empty context instead returns true, with its own error line.
TEST_F(HandlerTest, WithoutFilterKeysTheContextStaysWhole) {
    Messaging::Context context = {{u"os", u"1"}};
    EXPECT_FALSE(handler_->FilterAppContext(context));
    EXPECT_EQ(context, (Messaging::Context{{u"os", u"1"}}));
    EXPECT_TRUE(
        log_.Contains(ETWLogging::LevelError, u"Failed to get filter keys from Marl policy"));
    Messaging::Context empty;
    EXPECT_TRUE(handler_->FilterAppContext(empty));
    EXPECT_TRUE(log_.Contains(
        ETWLogging::LevelError,
        u"Not a valid application ID or application context is empty nothing to filter"));
}

// An application id with a "." would name another policy item: nothing is read for it.
TEST_F(HandlerTest, ADottedApplicationIdReadsNoPolicy) {
    // Initialize accepts a dotted id; only the later policy read refuses it, with the same {0,
    // 2201} as a dotted category.
    ASSERT_TRUE(handler_->Initialize(u"app.1"));
    marl_->policyReads.clear();
    Messaging::PolicyStatus status{-1, -1};
    std::u16string value = u"before";
    handler_->GetPolicySettings(status, value, u"offers", u".enabled");
    EXPECT_EQ(status, (Messaging::PolicyStatus{0, 2201}));
    EXPECT_EQ(value, u"before");
    EXPECT_TRUE(marl_->policyReads.empty());
}

}  // namespace
