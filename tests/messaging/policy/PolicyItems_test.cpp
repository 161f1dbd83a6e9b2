// Policy items and the policy document read from the service platform.
#include "messaging/policy/PolicyManager.h"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace {

using ETWLogging::LevelError;
using Messaging::PolicyItemResult;
using Messaging::PolicyManager;
using Answer = Ostrand::testing::MarlAnswer;
using Ostrand::testing::FakeMarlClient;

// The Marl calls never touch the registry: a registry that fails every call makes sure of it.
class NoRegistry : public Ostrand::QnRegAPI {
public:
    // ADD_FAILURE marks the test failed but lets it go on. Returning an error makes a stray
    // registry call also look like a failure to the caller.
    LONG RegReadValue(HKEY, const std::u16string&, LPCWSTR, DWORD*, void*, ULONG*, DWORD) override {
        ADD_FAILURE() << "registry read";
        return ERROR_ACCESS_DENIED;
    }
    LONG RegWriteValue(HKEY, const std::u16string&, LPCWSTR, DWORD, const void*, ULONG,
                       DWORD) override {
        ADD_FAILURE() << "registry write";
        return ERROR_ACCESS_DENIED;
    }
};

// Each test gets a fresh manager and fake client, so recorded reads and configured answers never
// carry over between tests.
class PolicyItemsTest : public ::testing::Test {
protected:
    PolicyManager policy{std::make_shared<NoRegistry>(),
                         std::make_shared<Ambertide::testing::FakeClock>()};
    std::shared_ptr<FakeMarlClient> marl = [] {
        auto made = std::make_shared<FakeMarlClient>();
        // Paths missing from marl->policy get this answer: success with null text. This is why
        // policy.clear() later yields status 2203 with result S_OK rather than a failed call.
        made->missingItem = {S_OK, nullptr};  // an item the platform does not hold: no text
        return made;
    }();
};

// path is the one item the getter must request. defaultValue is what the output holds after a
// missing, empty or failed read, or when there is no client. get wraps each method in one
// signature; the GetRequestTimeout wrapper drops the application id.
struct IntegerGetter {
    const char* name;
    std::u16string path;
    DWORD defaultValue;
    std::function<bool(PolicyManager&, std::shared_ptr<FakeMarlClient>, DWORD&)> get;
};

// Per-application items put the id between policy_general_settings and the item name.
// request_timeout is a global item with no id segment.
const IntegerGetter kIntegerGetters[] = {
    {"GetRetryDelay", u"policy_general_settings.app1.retry_frequency", 300,
     [](PolicyManager& p, auto marl, DWORD& v) { return p.GetRetryDelay(u"app1", marl, v); }},
    {"GetRetries", u"policy_general_settings.app1.retry_max_attempts", 10,
     [](PolicyManager& p, auto marl, DWORD& v) { return p.GetRetries(u"app1", marl, v); }},
    {"GetAMRetryDelay", u"policy_general_settings.app1.amretrydelay", 300,
     [](PolicyManager& p, auto marl, DWORD& v) { return p.GetAMRetryDelay(u"app1", marl, v); }},
    {"GetAMRetries", u"policy_general_settings.app1.amretrymaxcount", 1,
     [](PolicyManager& p, auto marl, DWORD& v) { return p.GetAMRetries(u"app1", marl, v); }},
    {"GetRequestTimeout", u"policy_general_settings.request_timeout", 30,
     [](PolicyManager& p, auto marl, DWORD& v) { return p.GetRequestTimeout(marl, v); }},
};

// Every getter is tried against every answer. Each getter returns true whatever the answer, so
// only the output value shows whether the default was used.
TEST_F(PolicyItemsTest, IntegerItemsFallBackToTheirDefaults) {
    constexpr int64_t kDefault = -1;
    // Text that holds something is converted even when it is odd: "45x" gives 45, "x" and "-5"
    // give 0, "  12" gives 12, and "99999999999" is capped at 2147483647. Only empty text, null
    // text or a failing HRESULT gives the default, even when "45" comes back with E_FAIL. kDefault
    // is -1, which no real expectation uses.
    const struct {
        const char* name;
        Answer answer;
        int64_t expected;  // kDefault: the getter's default
    } answers[] = {
        {"number", {S_OK, u"45"}, 45},
        {"number and letter", {S_OK, u"45x"}, 45},
        {"no leading digits", {S_OK, u"x"}, 0},
        {"negative", {S_OK, u"-5"}, 0},
        {"leading blanks", {S_OK, u"  12"}, 12},
        {"too large", {S_OK, u"99999999999"}, 2147483647},
        {"empty", {S_OK, u""}, kDefault},
        {"no text", {S_OK, nullptr}, kDefault},
        {"failed call", {E_FAIL, u"45"}, kDefault},
        {"failed without text", {E_FAIL, nullptr}, kDefault},
    };
    for (const IntegerGetter& getter : kIntegerGetters) {
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(getter.name) + ": " + a.name);
            // Clearing the recorded reads and application ids for each answer means the equality
            // checks below see this call alone: exactly one read of the exact path, made for the
            // messaging application id.
            marl->policy = {{getter.path, a.answer}};
            marl->policyReads.clear();
            marl->policyApps.clear();
            DWORD value = 12345;
            EXPECT_TRUE(getter.get(policy, marl, value));
            EXPECT_EQ(a.expected == kDefault ? getter.defaultValue : static_cast<DWORD>(a.expected),
                      value);
            EXPECT_EQ(std::vector<std::u16string>{getter.path}, marl->policyReads);
            EXPECT_EQ(std::vector<std::u16string>{Messaging::Constants::kMessagingApplicationId},
                      marl->policyApps);
        }
        // With a null client nothing can be requested, yet the getter still returns true and
        // writes its default.
        DWORD value = 12345;
        EXPECT_TRUE(getter.get(policy, nullptr, value)) << getter.name;
        EXPECT_EQ(getter.defaultValue, value) << getter.name;
    }
}

// A missing request_timeout is logged as an error, followed by a normal-level line giving the
// value in use, here the default 30. A failing HRESULT is logged in hex even when text came back,
// as the E_ACCESSDENIED answer with text "7" shows.
TEST_F(PolicyItemsTest, IntegerItemFailuresAreLoggedInOrder) {
    ETWLogging::testing::LogCapture log;
    DWORD value = 0;
    marl->policy = {{u"policy_general_settings.request_timeout", {E_FAIL, nullptr}}};
    policy.GetRequestTimeout(marl, value);
    EXPECT_TRUE(log.Contains(LevelError, u"request_timeout settings from Marl is not found"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"Request Timeout value : 30"));

    marl->policy = {{u"policy_general_settings.app1.retry_frequency", {E_ACCESSDENIED, u"7"}}};
    policy.GetRetryDelay(u"app1", marl, value);
    EXPECT_TRUE(
        log.Contains(LevelError, u"Failed to read retry_frequency, error code: 0x80070005"));
}

// An id containing a dot is rejected before any request. Integer getters still return true with
// their default. The track, priority and frequency getters return status 2201 and leave their
// output untouched, and the empty policyReads confirms the client was never called.
TEST_F(PolicyItemsTest, ApplicationIdWithADotIsRefusedBeforeAnyCall) {
    // "app1.retry_max_attempts" would otherwise ask for another item of app1.
    marl->policy = {{u"policy_general_settings.app1.retry_max_attempts", {S_OK, u"99"}}};
    DWORD value = 0;
    EXPECT_TRUE(policy.GetRetryDelay(u"app1.retry_max_attempts", marl, value));
    EXPECT_EQ(300u, value);
    EXPECT_TRUE(policy.GetRetries(u"x.y", marl, value));
    EXPECT_EQ(10u, value);
    EXPECT_TRUE(policy.GetAMRetryDelay(u".", marl, value));
    EXPECT_EQ(300u, value);
    EXPECT_TRUE(policy.GetAMRetries(u"a.", marl, value));
    EXPECT_EQ(1u, value);

    std::u16string track = u"legacy";
    EXPECT_EQ(2201, policy.GetMessageTrack(u"a.b", marl, track).status);
    EXPECT_EQ(2201, policy.GetMessagePriority(u"a.b", marl, track).status);
    DWORD frequency = 7;
    EXPECT_EQ(2201, policy.GetTtlCallFrequency(u"a.b", marl, frequency).status);
    EXPECT_EQ(u"legacy", track);
    EXPECT_EQ(7u, frequency);
    EXPECT_TRUE(marl->policyReads.empty());
}

// PolicyItemResult is compared on all three fields; the brace lists in the tables give them in the
// order value, result, status.
void ExpectResult(const PolicyItemResult& expected, const PolicyItemResult& actual) {
    EXPECT_EQ(expected.value, actual.value);
    EXPECT_EQ(expected.result, actual.result);
    EXPECT_EQ(expected.status, actual.status);
}

// On success the track is lower-cased ("AlertManager" becomes "alertmanager") with result 0 and
// status 2001. A failed call or null text gives status 2203, empty text gives 2202, and in every
// such case the output keeps "unchanged". A null client reports E_POINTER as the result.
TEST_F(PolicyItemsTest, MessageTrackIsLowerCasedAndWrittenOnlyOnSuccess) {
    const std::u16string path = u"policy_general_settings.app1.track";
    const struct {
        const char* name;
        Answer answer;
        PolicyItemResult expected;
        const char16_t* track;
    } cases[] = {
        {"alert manager", {S_OK, u"AlertManager"}, {true, 0, 2001}, u"alertmanager"},
        {"legacy", {S_OK, u"legacy"}, {true, 0, 2001}, u"legacy"},
        {"failed", {E_FAIL, u"AlertManager"}, {false, E_FAIL, 2203}, u"unchanged"},
        {"no text", {S_OK, nullptr}, {false, S_OK, 2203}, u"unchanged"},
        {"empty", {S_FALSE, u""}, {false, S_FALSE, 2202}, u"unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marl->policy = {{path, c.answer}};
        std::u16string track = u"unchanged";
        ExpectResult(c.expected, policy.GetMessageTrack(u"app1", marl, track));
        EXPECT_EQ(c.track, track);
    }
    std::u16string track = u"unchanged";
    ExpectResult({false, E_POINTER, 2203}, policy.GetMessageTrack(u"app1", nullptr, track));
}

// Unlike GetMessageTrack, the stored case is kept. The query path is logged at normal level. A
// missing item and a dotted id give the same statuses as the track getter.
TEST_F(PolicyItemsTest, MessageTrackAsStoredKeepsItsCase) {
    ETWLogging::testing::LogCapture log;
    marl->policy = {{u"policy_general_settings.app1.track", {S_OK, u"AlertManager"}}};
    std::u16string track;
    ExpectResult({true, 0, 2001}, policy.GetMessageTrackAsStored(u"app1", marl, track));
    EXPECT_EQ(u"AlertManager", track);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal,
                             u"query string to get track: policy_general_settings.app1.track."));
    marl->policy.clear();
    track = u"unchanged";
    ExpectResult({false, S_OK, 2203}, policy.GetMessageTrackAsStored(u"app1", marl, track));
    EXPECT_EQ(u"unchanged", track);
    ExpectResult({false, 0, 2201}, policy.GetMessageTrackAsStored(u"a.b", marl, track));
}

// Priority text is returned as stored, spaces included. The call frequency is read from leading
// digits, so "3600s" gives 3600; a missing item leaves the earlier 14400 in place.
TEST_F(PolicyItemsTest, PriorityAsStoredAndCallFrequencyAsANumber) {
    marl->policy = {{u"policy_general_settings.app1.priority", {S_OK, u"P1 High"}},
                    {u"policy_general_settings.app1.ttl_call_frequency", {S_OK, u"3600s"}}};
    std::u16string priority;
    ExpectResult({true, 0, 2001}, policy.GetMessagePriority(u"app1", marl, priority));
    EXPECT_EQ(u"P1 High", priority);
    DWORD frequency = 0;
    ExpectResult({true, 0, 2001}, policy.GetTtlCallFrequency(u"app1", marl, frequency));
    EXPECT_EQ(3600u, frequency);

    marl->policy.clear();
    frequency = 14400;
    ExpectResult({false, S_OK, 2203}, policy.GetTtlCallFrequency(u"app1", marl, frequency));
    EXPECT_EQ(14400u, frequency);
}

// Only the exact text "1" gives value true. " 1", "true" and "11" are still successful reads
// (2001) but give false. Empty text gives 2202, null text 2203, and a failed call 2203 with
// E_FAIL. The same table is used for both overloads.
TEST_F(PolicyItemsTest, OnlyTheExactTextOneEnablesACategory) {
    const std::u16string path = u"policy_general_settings.app1.message_categories.tips.enabled";
    const struct {
        const char* name;
        Answer answer;
        PolicyItemResult expected;
    } cases[] = {
        {"one", {S_OK, u"1"}, {true, S_OK, 2001}},
        {"zero", {S_OK, u"0"}, {false, S_OK, 2001}},
        {"leading blank", {S_OK, u" 1"}, {false, S_OK, 2001}},
        {"true", {S_OK, u"true"}, {false, S_OK, 2001}},
        {"eleven", {S_OK, u"11"}, {false, S_OK, 2001}},
        {"empty", {S_OK, u""}, {false, S_OK, 2202}},
        {"no text", {S_OK, nullptr}, {false, S_OK, 2203}},
        {"failed", {E_FAIL, u"1"}, {false, E_FAIL, 2203}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marl->policy = {{path, c.answer}};
        ExpectResult(c.expected, policy.CheckCategoryEnabled(u"tips", u"app1", marl));
        // The scheduled-task form reads its own item the same way.
        marl->policy = {{u"policy_general_settings.app1.context_scheduled_task", c.answer}};
        ExpectResult(c.expected, policy.CheckCategoryEnabled(u"app1", marl));
    }
}

// An empty category, or a dot in the category or the id, is rejected with result 0 and status
// 2201. The empty policyReads shows that no request went out for any of these.
TEST_F(PolicyItemsTest, CategoryChecksRefuseInputThatWouldChangeThePath) {
    marl->policy = {{u"policy_general_settings.app1.message_categories.tips.enabled", {S_OK, u"1"}},
                    {u"policy_general_settings.app1.context_scheduled_task", {S_OK, u"1"}}};
    const struct {
        const char16_t* category;
        const char16_t* app;
    } cases[] = {
        {u"", u"app1"},
        {u"tips.enabled", u"app1"},
        {u"x.message_categories.tips", u"app1"},
        {u"tips", u"app1.message_categories"},
        {u"tips", u"."},
    };
    for (const auto& c : cases) {
        ExpectResult({false, 0, 2201}, policy.CheckCategoryEnabled(c.category, c.app, marl));
    }
    ExpectResult({false, 0, 2201}, policy.CheckCategoryEnabled(u"app1.x", marl));
    EXPECT_TRUE(marl->policyReads.empty());
}

// The policy document of one application's cache-integrity keys.
std::u16string IntegrityPolicy(const std::u16string& params) {
    // Puts params under app1.cache_integrity_params, for example IntegrityPolicy(u"[]") gives an
    // empty array for app1.
    return u"{\"policy_general_settings\":{\"app1\":{\"cache_integrity_params\":" + params + u"}}}";
}

TEST_F(PolicyItemsTest, CacheIntegrityKeys) {
    const struct {
        const char* name;
        HRESULT result;
        std::u16string text;  // "<none>": no text returned
        DWORD expected;
        Messaging::CacheIntegrityKeyMap keys;
        bool reported;
    } cases[] = {
        {"two keys",
         S_OK,
         IntegrityPolicy(u"[{\"key\":\"lang\",\"serve_stale\":true},"
                         u"{\"key\":\"sku\",\"serve_stale\":false}]"),
         0,
         {{u"lang", true}, {u"sku", false}},
         false},
        {"keys differing in case are one; the later flag wins",
         S_OK,
         IntegrityPolicy(u"[{\"key\":\"Lang\",\"serve_stale\":true},"
                         u"{\"key\":\"LANG\",\"serve_stale\":false}]"),
         0,
         {{u"Lang", false}},  // the first spelling stays
         false},
        {"second element lacks serve_stale",
         S_OK,
         IntegrityPolicy(u"[{\"key\":\"lang\",\"serve_stale\":true},{\"key\":\"sku\"}]"),
         13,
         {{u"lang", true}},
         true},
        {"serve_stale as text",
         S_OK,
         IntegrityPolicy(u"[{\"key\":\"lang\",\"serve_stale\":\"true\"}]"),
         13,
         {},
         true},
        {"element not an object", S_OK, IntegrityPolicy(u"[\"lang\"]"), 13, {}, true},
        {"empty array", S_OK, IntegrityPolicy(u"[]"), 8219, {}, false},
        {"not an array", S_OK, IntegrityPolicy(u"{}"), 13, {}, true},
        {"other application",
         S_OK,
         u"{\"policy_general_settings\":{\"app2\":{\"cache_integrity_params\":[]}}}",
         13,
         {},
         true},
        {"no general settings", S_OK, u"{\"app1\":{}}", 13, {}, true},
        {"not JSON", S_OK, u"{\"policy_general_settings\":", 13, {}, true},
        {"empty policy", S_OK, u"", 8219, {}, true},
        {"no policy", S_OK, u"<none>", 8219, {}, true},
        {"failed call", E_FAIL, u"<none>", 8219, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExceptionReporting::testing::ExceptionCapture reports;
        // c.text outlives this iteration because c is an element of the cases array, so the
        // pointer handed to the fake stays valid during the call.
        marl->policyDocument = {c.result, c.text == u"<none>" ? nullptr : c.text.c_str()};
        Messaging::CacheIntegrityKeyMap keys{{u"stale", true}};
        EXPECT_EQ(c.expected, policy.GetCacheIntegrityParamKeys(u"app1", marl, keys));
        EXPECT_EQ(c.keys, keys);
        EXPECT_EQ(c.reported ? 1u : 0u, reports.client->events.size());
    }
}

// An empty id returns 87 and still clears the map. A null client returns 87 as well, and the empty
// policyApps shows no document was requested.
TEST_F(PolicyItemsTest, CacheIntegrityKeysNeedAnIdAndAClient) {
    Messaging::CacheIntegrityKeyMap keys{{u"stale", true}};
    EXPECT_EQ(87u, policy.GetCacheIntegrityParamKeys(u"", marl, keys));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(87u, policy.GetCacheIntegrityParamKeys(u"app1", nullptr, keys));
    EXPECT_TRUE(marl->policyApps.empty());
}

// The hash must agree with equality for case-insensitive map keys. Case folding covers ASCII
// letters only, so é and É stay distinct.
TEST(CaseInsensitiveKeysTest, HashAgreesWithEquality) {
    Messaging::CaseInsensitiveHash hash;
    Messaging::CaseInsensitiveEqual equal;
    EXPECT_TRUE(equal(u"Serve-Key_1", u"sERVE-kEY_1"));
    EXPECT_EQ(hash(u"Serve-Key_1"), hash(u"sERVE-kEY_1"));
    EXPECT_FALSE(equal(u"key", u"keys"));
    EXPECT_FALSE(equal(u"k\u00e9y", u"k\u00c9y"));  // ASCII only
}

}  // namespace
