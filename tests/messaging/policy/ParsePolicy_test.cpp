/*
 * Checks how PolicyManager::ParsePolicy reads the policy_general_settings object of a policy
 * document into a PolicyGeneralSettings record. Each table case fills the record with marker
 * values before parsing, so the comparison shows both the boolean result and which fields the
 * parser wrote before it stopped. The failing cases show that fields are read in the order
 * zel_enabled, ttl, retry frequency, retry attempts, glancer time, and that a bad member stops the
 * read while earlier writes stay. A separate test checks that broken JSON, a wrong layout and a
 * missing member give three different log lines. A last test fixes the default record, track and
 * priority.
 */
#include "messaging/policy/PolicyManager.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"

namespace {

using Messaging::PolicyGeneralSettings;

// A policy document whose general settings hold the members given (already JSON text).
std::u16string Policy(const std::u16string& members) {
    // Splices already-quoted members into the general settings object: Policy(u"\"a\":\"1\"")
    // gives {"policy_general_settings":{"a":"1"}}, and an empty argument gives an object with no
    // members.
    return u"{\"policy_general_settings\":{" + members + u"}}";
}

// The three members a successful parse needs besides zel_enabled. Their values are JSON strings
// holding decimal text, and the RetryAttemptsMissing case shows that dropping one of them fails
// the parse.
const std::u16string kRequired =
    u"\"zel_ttl_call_frequency\":\"7200\",\"zel_retry_frequency\":\"60\","
    u"\"zel_retry_max_attempts\":\"3\"";

// One table row. name becomes the gtest parameter name, so it may hold only letters, digits and
// underscores. expected is compared field by field against the record after parsing.
struct ParseCase {
    const char* name;
    std::u16string text;
    bool parsed;
    PolicyGeneralSettings expected;  // starts from a record holding the markers below
};

// Field order is enabled, ttlCallFrequency, retryFrequency, retryMaxAttempts, glancerFallbackTime.
// A field that still holds its marker after parsing was never assigned.
PolicyGeneralSettings Markers() {
    return {true, -1, -2, -3, -4};
}

// Builds an expected record in the same field order as Markers, so cases read as With(enabled,
// ttl, retry, attempts, glancer).
PolicyGeneralSettings With(bool enabled, int32_t ttl, int32_t retry, int32_t attempts,
                           int32_t glancer) {
    return {enabled, ttl, retry, attempts, glancer};
}

class ParsePolicyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePolicyTest, ReadsTheGeneralSettings) {
    const ParseCase& c = GetParam();
    Messaging::PolicyManager policy(std::make_shared<Ostrand::QnRegAPI>(),
                                    std::make_shared<Ambertide::testing::FakeClock>());
    // Starting from markers lets failures show partial writes. In
    // OutOfRangeKeepsWhatWasReadBefore, "2147483648" does not fit int32, so enabled=false and
    // ttl=10 are already written while retry and attempts keep -2 and -3.
    PolicyGeneralSettings settings = Markers();
    EXPECT_EQ(c.parsed, policy.ParsePolicy(c.text, settings));
    EXPECT_EQ(c.expected.enabled, settings.enabled);
    EXPECT_EQ(c.expected.ttlCallFrequency, settings.ttlCallFrequency);
    EXPECT_EQ(c.expected.retryFrequency, settings.retryFrequency);
    EXPECT_EQ(c.expected.retryMaxAttempts, settings.retryMaxAttempts);
    EXPECT_EQ(c.expected.glancerFallbackTime, settings.glancerFallbackTime);
}

// Cases to note: a missing glancer member still succeeds and writes 0; zel_enabled "2" is read as
// off; " +1", "45x" and "\t3 " convert to 1, 45 and 3; a JSON number 1 for zel_enabled counts as
// missing; "x" and "" fail before anything is written; a bad glancer fails after the four earlier
// fields are stored.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParsePolicyTest,
    ::testing::Values(
        ParseCase{"AllMembers",
                  Policy(u"\"zel_enabled\":\"1\"," + kRequired +
                         u",\"zel_glancer_fallback_time\":\"15\""),
                  true, With(true, 7200, 60, 3, 15)},
        ParseCase{"GlancerMissingTakesTheDefault", Policy(u"\"zel_enabled\":\"1\"," + kRequired),
                  true, With(true, 7200, 60, 3, 0)},
        ParseCase{"EnabledTwoIsOff", Policy(u"\"zel_enabled\":\"2\"," + kRequired), true,
                  With(false, 7200, 60, 3, 0)},
        ParseCase{"StandardConversionAllowsBlanksSignAndTrailingText",
                  Policy(u"\"zel_enabled\":\" +1\",\"zel_ttl_call_frequency\":\"45x\","
                         u"\"zel_retry_frequency\":\"-5\",\"zel_retry_max_attempts\":\"\\t3 \""),
                  true, With(true, 45, -5, 3, 0)},
        ParseCase{"Int32Limits",
                  Policy(u"\"zel_enabled\":\"0\",\"zel_ttl_call_frequency\":\"2147483647\","
                         u"\"zel_retry_frequency\":\"-2147483648\","
                         u"\"zel_retry_max_attempts\":\"0\""),
                  true, With(false, 2147483647, -2147483648, 0, 0)},
        ParseCase{"EnabledAsAJsonNumberIsMissing", Policy(u"\"zel_enabled\":1," + kRequired), false,
                  Markers()},
        ParseCase{"NotANumber", Policy(u"\"zel_enabled\":\"x\"," + kRequired), false, Markers()},
        ParseCase{"EmptyNumber", Policy(u"\"zel_enabled\":\"\"," + kRequired), false, Markers()},
        ParseCase{"OutOfRangeKeepsWhatWasReadBefore",
                  Policy(u"\"zel_enabled\":\"0\",\"zel_ttl_call_frequency\":\"10\","
                         u"\"zel_retry_frequency\":\"2147483648\","
                         u"\"zel_retry_max_attempts\":\"3\""),
                  false, With(false, 10, -2, -3, -4)},
        ParseCase{"BadGlancerNumberFails",
                  Policy(u"\"zel_enabled\":\"1\"," + kRequired +
                         u",\"zel_glancer_fallback_time\":\"soon\""),
                  false, With(true, 7200, 60, 3, -4)},
        ParseCase{"RetryAttemptsMissing",
                  Policy(u"\"zel_enabled\":\"1\",\"zel_ttl_call_frequency\":\"1\","
                         u"\"zel_retry_frequency\":\"2\""),
                  false, With(true, 1, 2, -3, -4)},
        ParseCase{"NoGeneralSettings", u"{\"zel_enabled\":\"1\"}", false, Markers()},
        ParseCase{"GeneralSettingsNotAnObject", u"{\"policy_general_settings\":\"1\"}", false,
                  Markers()},
        ParseCase{"ArrayRoot", u"[{\"policy_general_settings\":{}}]", false, Markers()},
        ParseCase{"NotJson", u"policy", false, Markers()},
        ParseCase{"Empty", u"", false, Markers()}),
    [](const auto& info) { return info.param.name; });

// Messages build up in the one capture, so each check only asks whether its line has appeared by
// then. "{" cannot be parsed at all, "{}" parses but lacks the settings object, and Policy(u"")
// has the object but no zel_enabled, which is logged as a warning rather than an error.
TEST(ParsePolicyLogTest, MissingAndMalformedAreToldApart) {
    ETWLogging::testing::LogCapture log;
    Messaging::PolicyManager policy(std::make_shared<Ostrand::QnRegAPI>(),
                                    std::make_shared<Ambertide::testing::FakeClock>());
    PolicyGeneralSettings settings;
    policy.ParsePolicy(u"{", settings);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to parse policy info"));
    policy.ParsePolicy(u"{}", settings);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Policy info JSON has incorrect format"));
    policy.ParsePolicy(Policy(u""), settings);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelWarning, u"Failed to read zel_enabled from policy info."));
}

// The glancer default of 0 matches what a successful parse writes when zel_glancer_fallback_time
// is absent.
TEST(PolicyDefaultsTest, DefaultRecord) {
    Messaging::PolicyManager policy(std::make_shared<Ostrand::QnRegAPI>(),
                                    std::make_shared<Ambertide::testing::FakeClock>());
    const PolicyGeneralSettings settings = policy.GetDefaultPolicySettings();
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(14400, settings.ttlCallFrequency);
    EXPECT_EQ(300, settings.retryFrequency);
    EXPECT_EQ(10, settings.retryMaxAttempts);
    EXPECT_EQ(0, settings.glancerFallbackTime);
    EXPECT_EQ(u"legacy", policy.GetDefaultMessageTrack());
    EXPECT_EQ(u"P3", policy.GetDefaultMessagePriority());
}

}  // namespace
