/*
 * Exercises the builder that turns a JSON payload into a CMsgRequest, using fake sequencer
 * services, a log capture and an exception-report capture. Payload and WithMember produce variants
 * of one valid payload. Each test calls Build and then checks the request's getters, the error log
 * and the number of reports. A refused payload yields a null request with one error log line and
 * one report. An accepted payload has its second-valued settings stored in milliseconds.
 */
#include "modules/sequencer/request/CMsgRequestBuilder.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "messaging/json/JSONFormatter.h"
#include "modules/sequencer/testing/SequencerFakes.h"

namespace {

// The members every accepted payload needs; envcheckmask 536870943 is the 0x2000001F that the
// full-payload test reads back.
constexpr char16_t kRequired[] =
    u"\"priority\":\"P3\",\"requesttimeout\":3600,\"rescheduledelay\":300,"
    u"\"envcheckmask\":536870943,\"waitforenv\":true,"
    u"\"extraparams\":\"/application_id:app /category_name:tips\"";

// Extra members are appended directly after the required set, so any text given must begin with
// its own comma; the default empty text yields the required set alone.
std::u16string Payload(const std::u16string& more = u"") {
    return u"{" + std::u16string(kRequired) + more + u"}";
}

// Replaces one member's JSON text in the required set (or removes it with an empty text).
std::u16string WithMember(const std::u16string& name, const std::u16string& valueText) {
    std::u16string payload = Payload();
    // start is the member's opening quote and end is the first comma or closing brace after its
    // colon, so the cut covers the member up to, but not including, that delimiter.
    const size_t start = payload.find(u"\"" + name + u"\":");
    const size_t end = payload.find_first_of(u",}", payload.find(u':', start) + 1);
    // extraparams holds no comma, so its value ends at the closing brace.
    std::u16string member = valueText.empty() ? u"" : u"\"" + name + u"\":" + valueText;
    payload.replace(start, end - start, member);
    // Removing a member leaves two adjacent delimiters, and erasing one comma keeps the JSON
    // valid. For priority, the first member, start is 1 and the comma after it goes. For
    // extraparams, the last member, payload[start] is the closing brace, so the comma before it
    // goes.
    if (valueText.empty()) {
        if (payload[start] == u',') {
            payload.erase(start, 1);
        } else if (payload[start - 1] == u',') {
            payload.erase(start - 1, 1);
        }
    }
    return payload;
}

class CMsgRequestBuilderTest : public ::testing::Test {
protected:
    // built_ owns the result, so the returned pointer stays valid only until the next Build
    // replaces it; a refused payload leaves built_ null and returns nullptr.
    CMsgRequest* Build(const std::u16string& payload) {
        built_ = CMsgRequestBuilder(fakes.services).PrepareRequest(payload);
        return static_cast<CMsgRequest*>(built_.get());
    }
    // Counts exception reports; each refused payload must add exactly one.
    size_t Reports() const { return reports.client->events.size(); }

    sequencertest::Services fakes;
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    RequestPtr built_;
};

TEST_F(CMsgRequestBuilderTest, AFullPayloadBuildsTheRequest) {
    CMsgRequest* request = Build(
        Payload(u",\"amretrydelay\":60,\"amretrymaxcount\":3,\"ignoreonduplicate\":true,\"x\":1"));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getPriority(), u"P3");
    // Second-valued settings come back in milliseconds: 3600 s becomes 3600000 and 300 s becomes
    // 300000.
    EXPECT_EQ(request->getTimeout(), 3600000u);
    EXPECT_EQ(request->getRescheduleDelay(), 300000u);
    EXPECT_EQ(request->getEnvCheckMask(), 0x2000001Fu);
    EXPECT_TRUE(request->getWaitForEnv());
    EXPECT_EQ(request->getMessagingParams().GetAppID(), u"app");
    EXPECT_EQ(request->getMessagingParams().GetCategoryName(), u"tips");
    EXPECT_EQ(request->getAmretryDelay(), 60000u);
    EXPECT_EQ(request->getAmretryMaxCount(), 3u);
    EXPECT_TRUE(request->getIgnoreOnDuplicate());
    // No retrycount member was given, so the request counts as a first attempt and is due at once.
    EXPECT_EQ(request->getRetryCount(), 0u);
    EXPECT_TRUE(request->isDue());
    EXPECT_EQ(Reports(), 0u);
    // Unknown members stay in the stored payload, with the creation time added.
    Quillon::JSONFormatter stored;
    ASSERT_TRUE(stored.Parse(request->getPayload()));
    uint64_t stamp = 0;
    ASSERT_TRUE(stored.GetUInt64(u"request_timestamp", stamp));
    EXPECT_EQ(stamp, request->getCreationTime());
    int32_t x = 0;
    EXPECT_TRUE(stored.GetInt(u"x", x));
}

// Each case breaks one member of the valid set: missing, wrong JSON type, negative, fractional, or
// one past 32 bits (4294967296). The remaining cases give extraparams lines that are empty or
// refused.
TEST_F(CMsgRequestBuilderTest, RefusedPayloads) {
    struct Case {
        std::u16string payload;
        std::u16string report;
    } const cases[] = {
        {u"not json", u"Error parsing json payload"},
        {WithMember(u"priority", u""), u"Attribute priority is not found in json payload"},
        {WithMember(u"priority", u"3"), u"Attribute priority is not found"},
        {WithMember(u"requesttimeout", u"-1"), u"Attribute requesttimeout is not found"},
        {WithMember(u"requesttimeout", u"4294967296"), u"Attribute requesttimeout is not found"},
        {WithMember(u"requesttimeout", u"1.5"), u"Attribute requesttimeout is not found"},
        {WithMember(u"rescheduledelay", u"\"300\""), u"Attribute rescheduledelay is not found"},
        {WithMember(u"envcheckmask", u"\"536870943\""), u"Attribute envcheckmask is not found"},
        {WithMember(u"waitforenv", u"1"), u"Attribute waitforenv is not found"},
        {WithMember(u"extraparams", u""), u"Attribute extraparams is not found"},
        {WithMember(u"extraparams", u"\"\""), u"Missing command line params"},
        {WithMember(u"extraparams", u"\"/mode:get\""),
         u"Error parsing command line params /mode:get"},
        // A cleanup line is accepted by the parser unparsed; it leaves no application id.
        {WithMember(u"extraparams", u"\"cleanup\""), u"Error parsing command line params cleanup"},
        {WithMember(u"extraparams", u"\"/application_id:a /mode:cleanup\""),
         u"Error parsing command line params /application_id:a /mode:cleanup"},
    };
    // The captures are cleared between cases, so each case's single log line and report are
    // counted alone.
    for (const Case& c : cases) {
        log.Clear();
        reports.client->events.clear();
        EXPECT_EQ(Build(c.payload), nullptr) << std::string(c.payload.begin(), c.payload.end());
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.report))
            << std::string(c.report.begin(), c.report.end());
        EXPECT_EQ(Reports(), 1u);
    }
}

// 4294967295 seconds gives the largest 32-bit millisecond value, and the request stays unexpired
// even after the fake clock moves on by half the 64-bit range.
TEST_F(CMsgRequestBuilderTest, TimeoutLimits) {
    CMsgRequest* never = Build(WithMember(u"requesttimeout", u"4294967295"));
    ASSERT_NE(never, nullptr);
    EXPECT_EQ(never->getTimeout(), 4294967295u);
    fakes.clock->Advance(~0ull / 2);
    EXPECT_FALSE(never->isExpired());

    // A time too long for the milliseconds' 32 bits is the longest there is, never a wrapped
    // short one; a retry or reschedule waits at least a second, and at most one below "no due
    // time".
    const struct {
        const char16_t* seconds;
        uint32_t timeout;
        uint32_t delay;
    } cases[] = {{u"0", 0, 1000},
                 {u"4294967", 4294967000u, 4294967000u},
                 {u"4294968", 4294967295u, 4294967294u},
                 {u"2147483647", 4294967295u, 4294967294u}};
    // Traced: 4294967 s is 4294967000 ms and still fits. 4294968 s would be 4294968000 ms, past
    // 4294967295, so the timeout clamps there and the delays clamp to 4294967294. 0 s keeps a zero
    // timeout, but the delays rise to 1000 ms.
    for (const auto& c : cases) {
        const std::u16string value = c.seconds;
        SCOPED_TRACE(helper::ToUTF8(value));
        CMsgRequest* timeout = Build(WithMember(u"requesttimeout", value));
        ASSERT_NE(timeout, nullptr);
        EXPECT_EQ(timeout->getTimeout(), c.timeout);
        CMsgRequest* delays = Build(WithMember(u"rescheduledelay", value));
        ASSERT_NE(delays, nullptr);
        EXPECT_EQ(delays->getRescheduleDelay(), c.delay);
        CMsgRequest* retry =
            Build(Payload(u",\"amretrydelay\":" + value + u",\"amretrymaxcount\":2147483647"));
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->getAmretryDelay(), c.delay);
        // amretrymaxcount takes the largest signed 32-bit value unchanged.
        EXPECT_EQ(retry->getAmretryMaxCount(), 2147483647u);
    }
}

// Absent retry settings fall back to 300000 ms and one attempt, each adding an error log line and
// a report. An absent ignoreonduplicate only logs at information level and adds no report, so the
// count stays at two.
TEST_F(CMsgRequestBuilderTest, MissingRetrySettingsTakeDefaultsWithTwoReports) {
    CMsgRequest* request = Build(Payload());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getAmretryDelay(), 300000u);
    EXPECT_EQ(request->getAmretryMaxCount(), 1u);
    EXPECT_EQ(Reports(), 2u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Attribute amretrydelay is not found"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Attribute amretrymaxcount is not found"));
    EXPECT_FALSE(request->getIgnoreOnDuplicate());
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation,
                             u"Error parsging command line params : ignoreonduplicate"));
}

TEST_F(CMsgRequestBuilderTest, ARetriedPayloadIsDueOneDelayLaterAndMarked) {
    // A retrycount of 0 is raised to 1 while 2 is kept, so the request counts as retried. Its due
    // time is one rescheduledelay (300 s, i.e. 300000 ms) after creation, so it is not yet due.
    for (uint32_t given : {0u, 2u}) {
        CMsgRequest* request =
            Build(Payload(u",\"retrycount\":" + helper::ToWString(std::to_string(given))));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->getRetryCount(), given == 0 ? 1u : given);
        EXPECT_EQ(request->getRetryMarker(), u"viewer_retried");
        EXPECT_EQ(request->getDueTime(), request->getCreationTime() + 300000);
        EXPECT_FALSE(request->isDue());
    }
}

TEST_F(CMsgRequestBuilderTest, AGivenTimestampIsReplacedByTheCreationTime) {
    fakes.clock->Advance(1234);
    CMsgRequest* request = Build(Payload(u",\"request_timestamp\":\"old\""));
    ASSERT_NE(request, nullptr);
    const std::u16string stored = request->getPayload();
    EXPECT_EQ(stored.find(u"old"), std::u16string::npos);
    EXPECT_NE(stored.find(u"\"request_timestamp\":" +
                          helper::ToWString(std::to_string(request->getCreationTime()))),
              std::u16string::npos);
    // find equal to rfind means the key appears exactly once, so the given member was replaced
    // rather than duplicated.
    EXPECT_EQ(stored.find(u"request_timestamp"), stored.rfind(u"request_timestamp"));
}

}  // namespace
