/*
 * Tests CMsgRequest against fakes: the fixture's fake clock drives due times and timeouts, its
 * fake queue receives the requests that reschedule and requeue hand back, and the log and
 * exception captures record what a request writes or reports. Requests come from MakeRequest.
 * Before reschedule, requeue and onDrop, the tests release the request from its unique_ptr and
 * then read it back from the fake queue or from the log. The conversions from seconds are checked
 * as static functions. Readiness, equality, telemetry text and execute are each checked on single
 * requests.
 */
#include "modules/sequencer/request/CMsgRequest.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "modules/sequencer/testing/SequencerFakes.h"

namespace {

using sequencertest::MakeRequest;

// Each test gets fresh fakes and fresh captures, so logs, reports and queued requests from one
// test never reach another.
class CMsgRequestTest : public ::testing::Test {
protected:
    // MakeRequest takes fakes.services, while the tests read fakes.clock and fakes.queue directly
    // to move time and inspect requeued requests.
    sequencertest::Services fakes;
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
};

TEST_F(CMsgRequestTest, ANewRequestIsDueAtOnceAndARescheduledOneAfterItsDelay) {
    auto request = MakeRequest(fakes.services);
    EXPECT_TRUE(request->isDue());
    EXPECT_EQ(request->getTimeToDue(), CMsgRequest::kNever);
    // The clock is not advanced before the reschedule, so the due time is this tick count plus the
    // delay.
    const ULONGLONG created = fakes.clock->TickCount();

    // After release() the request is reached only through the fake queue, cast back from the
    // queue's element type below.
    request.release()->reschedule();
    ASSERT_EQ(fakes.queue.requests.size(), 1u);
    auto& back = static_cast<CMsgRequest&>(*fakes.queue.requests[0]);
    EXPECT_EQ(back.getRetryCount(), 1u);
    // With no delay set, the reschedule delay is 300000 ms, that is 300 seconds.
    EXPECT_EQ(back.getDueTime(), created + 300000);
    EXPECT_FALSE(back.isDue());
    EXPECT_EQ(back.getTimeToDue(), 300000u);
    // One millisecond short of the due time it is still not due, and at exactly the due time it
    // is, so the due time itself counts as due.
    fakes.clock->Advance(299999);
    EXPECT_FALSE(back.isDue());
    fakes.clock->Advance(1);
    EXPECT_TRUE(back.isDue());
    // Past its due time the time to due wraps to a huge number.
    fakes.clock->Advance(1);
    EXPECT_EQ(back.getTimeToDue(), ~0ull);
}

TEST_F(CMsgRequestTest, ExpiresAfterItsTimeoutUnlessItNeverDoes) {
    auto request = MakeRequest(fakes.services);
    // The timeout is in seconds: 10 gives expiry at 10000 ms, one tick after the 9999 ms check.
    request->setTimeout(10);
    fakes.clock->Advance(9999);
    EXPECT_FALSE(request->isExpired());
    fakes.clock->Advance(1);
    EXPECT_TRUE(request->isExpired());

    auto forever = MakeRequest(fakes.services);
    forever->setTimeout(CMsgRequest::kNever);
    // A timeout of kNever is not reached even after half the 64-bit tick range.
    fakes.clock->Advance(~0ull / 2);
    EXPECT_FALSE(forever->isExpired());
}

TEST_F(CMsgRequestTest, SecondsBecomeMillisecondsSaturatingAndRetriesHaveAFloor) {
    // For example 4294967 s gives 4294967000 ms, which still fits 32 bits, while 4294968 s would
    // be 4294968000 and saturates at 4294967295, with the retry delay one below. Zero seconds
    // still retries after 1000 ms.
    const struct {
        uint32_t seconds;
        uint32_t time;   // milliseconds
        uint32_t retry;  // milliseconds
    } cases[] = {{0, 0, 1000},
                 {1, 1000, 1000},
                 {300, 300000, 300000},
                 {4294967, 4294967000u, 4294967000u},
                 {4294968, 4294967295u, 4294967294u},
                 {2147483647, 4294967295u, 4294967294u},
                 {4294967295u, 4294967295u, 4294967294u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(CMsgRequest::ToMilliseconds(c.seconds), c.time);
        EXPECT_EQ(CMsgRequest::RetryDelayMilliseconds(c.seconds), c.retry);
    }
}

// A reschedule delay too long for 32 bits saturates one below "no due time", and a due time
// that happens to equal that number is a due time too: neither is due at once.
TEST_F(CMsgRequestTest, ASaturatedOrSentinelSizedDelayIsNeverDueAtOnce) {
    // The third row starts the clock at kNever - 300000, so a 300-second delay puts the due time
    // exactly at kNever.
    const struct {
        const char* name;
        uint32_t seconds;
        uint64_t start;  // the clock when the request is rescheduled
    } cases[] = {{"saturated delay", 4294968, 1000000},
                 {"longest delay", 4294967295u, 1000000},
                 {"due time equal to the sentinel", 300, CMsgRequest::kNever - 300000ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sequencertest::Services local;
        // Advance moves the clock by a difference, so subtracting the current tick count sets the
        // clock to start.
        local.clock->Advance(c.start - local.clock->TickCount());
        auto request = MakeRequest(local.services);
        request->setRescheduleDelay(c.seconds);
        request.release()->reschedule();
        ASSERT_EQ(local.queue.requests.size(), 1u);
        const auto& back = static_cast<const CMsgRequest&>(*local.queue.requests[0]);
        const uint64_t delay = back.getRescheduleDelay();
        // The stored delay stays strictly below kNever, the value that stands for no due time.
        EXPECT_LT(delay, uint64_t{CMsgRequest::kNever});
        EXPECT_FALSE(back.isDue());
        EXPECT_EQ(back.getTimeToDue(), delay);
        // The request becomes due exactly delay ms after the reschedule, and not one millisecond
        // earlier.
        local.clock->Advance(delay - 1);
        EXPECT_FALSE(back.isDue());
        local.clock->Advance(1);
        EXPECT_TRUE(back.isDue());
    }
}

TEST_F(CMsgRequestTest, EnvironmentReadiness) {
    struct Case {
        uint32_t mask;
        uint32_t environment;
        bool ready;
    } const cases[] = {
        {0x20000000, 0x2000001F, true},  // only the network counts
        {0x20000000, 0x00000000, false},
        {0x2000001F, 0x20000000, true},
        {0x2000001F, 0x20000002, false},  // connected but locked
        {0x2000001F, 0x20000010, false},  // retail mode
        {0x2000001F, 0x00000000, false},
        {0x60000000, 0x20000000, true},  // the two idle bits count as present
        {0xE0000000, 0x20000000, true},
        {0x00000100, 0x00000000, true},  // bits without a meaning are ignored
        {0x00000000, 0x0000001F, true},
    };
    // A fresh request for each row, so no mask or environment carries over between rows.
    for (const Case& c : cases) {
        auto request = MakeRequest(fakes.services);
        request->setEnvCheckMask(c.mask);
        request->setEnvironment(c.environment);
        EXPECT_EQ(request->isEnvironmentReady(), c.ready)
            << std::hex << c.mask << " " << c.environment;
        EXPECT_EQ(request->getEnvironment(), c.environment);  // the stored word is unchanged
    }
}

// Requests are compared as the queue compares them, through the interface.
bool Equal(const IMsgRequest& a, const IMsgRequest& b) {
    return a == b;
}

TEST_F(CMsgRequestTest, EqualityIgnoresCaseOfTheCommandLine) {
    auto first = MakeRequest(fakes.services, u"/application_id:App /category_name:Tips");
    auto third = MakeRequest(fakes.services, u"/application_id:app /category_name:other");
    auto same = MakeRequest(fakes.services, u"/application_id:APP /category_name:TIPS");
    // first and same differ only in letter case, so they compare equal, and the comparison logs
    // the duplicate. third names another category, so it is not equal.
    EXPECT_TRUE(Equal(*first, *same));
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelInformation, u"Instance already exists in the queue"));
    EXPECT_FALSE(Equal(*first, *third));
}

TEST_F(CMsgRequestTest, ADropBeforeAnyFetchReportsEveryFieldExactly) {
    auto request = MakeRequest(
        fakes.services, u"/application_id:app1 /product_event:ev /environment_event:user_unlocked");
    request->setTimeout(CMsgRequest::kNever);
    request->setEnvironment(0x20000002);
    const ULONGLONG created = request->getCreationTime();
    // 61500 ms after creation, Elapsed shows 61 because whole seconds are rounded down.
    fakes.clock->Advance(61500);
    // kNever prints as 4294967295 and 0x20000002 prints as 536870914. RequestSrc and MsgInfo are
    // empty because nothing was fetched.
    const std::u16string expected =
        u"Request Dropped - APPID: app1 Timeout: 4294967295 Elapsed: 61 EventCode: ev EnvName: "
        u"user_unlocked Cmdline: /application_id:app1 /product_event:ev "
        u"/environment_event:user_unlocked RetryCount: 0 RequestTimestamp: " +
        helper::ToWString(std::to_string(created)) +
        u" CurrentEnvironment: 536870914 RequestSrc:  ServiceResCode: 0 MsgInfo:  Errorcode: "
        u"publish failed";
    EXPECT_EQ(request->TelemetryText(u"Request Dropped", u"publish failed"), expected);
    // With no service response, building the text logs a parse failure.
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to parse message response data."));

    log.Clear();
    // onDrop logs the same text at error level and sends exactly one exception report.
    request.release()->onDrop(u"publish failed");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, expected));
    EXPECT_EQ(reports.client->events.size(), 1u);
}

TEST_F(CMsgRequestTest, MessageInfoNamesTheMessageAndSession) {
    auto request = MakeRequest(fakes.services);
    request->setServiceMessage(
        "{\"id\":\"m1\",\"name\":\"n\",\"priority\":\"P3\",\"is_active\":true,"
        "\"metadata\":{\"cohort\":{\"id\":1,\"name\":\"c\"},\"experiment\":{\"id\":2,\"name\":"
        "\"e\"},\"target_segment\":{\"id\":3,\"name\":\"t\"},\"session_id\":\"s9\"},"
        "\"viewers\":[{\"type\":\"toast\",\"content\":{\"n\":1}}]}");
    // Setting the message stamps the content with the current tick.
    EXPECT_EQ(request->getContentTimestamp(), fakes.clock->TickCount());
    // The id comes from the top level and the session from metadata.session_id.
    EXPECT_EQ(request->getMessageInfo(), u"MessageID : m1 SessionID : s9");
}

// The fake services set no web-request factory here, so execute has no web request to run.
TEST_F(CMsgRequestTest, ExecuteWithoutAWebRequestFailsWith6) {
    auto request = MakeRequest(fakes.services);
    EXPECT_EQ(request->execute(), 6u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to create ZEL web request instance"));
}

TEST_F(CMsgRequestTest, ExecuteFetchesThenPublishesAndReturnsThePublishResult) {
    struct Scripted : Messaging::IZelWebRequest {
        std::vector<std::string>* calls;
        uint32_t result;
        // Execute's 99 does not reach the caller: execute returns whatever Publish returns.
        uint32_t Execute() override {
            calls->push_back("execute");
            return 99;
        }
        uint32_t Publish() override {
            calls->push_back("publish");
            return result;
        }
    };
    std::vector<std::string> calls;
    for (uint32_t result : {0u, 449u}) {
        calls.clear();
        log.Clear();
        // The lambda captures calls and result by reference. It is invoked inside execute during
        // the same iteration, so it reads that iteration's result.
        fakes.services->createWebRequest = [&](IMsgRequest&) {
            auto made = std::make_unique<Scripted>();
            made->calls = &calls;
            made->result = result;
            return made;
        };
        auto request = MakeRequest(fakes.services);
        EXPECT_EQ(request->execute(), result);
        EXPECT_EQ(calls, (std::vector<std::string>{"execute", "publish"}));
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Failed to process the request 449"),
                  result == 449);
    }
}

TEST_F(CMsgRequestTest, ARequestWithoutAQueueIsDroppedInsteadOfLost) {
    // A copy of the fake services with no queue, so requeue has nowhere to put the request and
    // drops it instead.
    auto services = std::make_shared<RequestServices>(*fakes.services);
    services->queue = nullptr;
    auto request = MakeRequest(services);
    request.release()->requeue();
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Request Dropped"));
}

}  // namespace
