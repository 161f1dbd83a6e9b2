/*
 * Tests the message web request variants. The factory picks a plain, environment or cached variant
 * from what a request holds. Execute calls the web service and stores its answer, and Publish
 * chooses a result code. Each test builds a request with MakeRequest over the fake services and
 * wraps it in TestWebRequest with the WebFakes service and buses. It then checks what the service
 * was asked, what the request stored, what went out on the bus and what was logged. Execute fills
 * the request's message, digest, status and timestamp, and Publish decides only from those stored
 * values.
 */
#include "modules/sequencer/web/CZelWebRequest.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "modules/sequencer/WebRequestFakes.h"

namespace {

using Messaging::CCachedContentRequest;
using Messaging::CEnvironmentWebRequest;
using Messaging::CZelWebRequest;
using sequencertest::MakeRequest;
using sequencertest::TestWebRequest;

class CZelWebRequestTest : public ::testing::Test {
protected:
    sequencertest::Services fakes;
    sequencertest::WebFakes web;
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
};

TEST_F(CZelWebRequestTest, TheFactoryChoosesTheVariantByWhatTheRequestHolds) {
    // A null request yields no object rather than a plain one.
    EXPECT_EQ(Messaging::createZelWebRequest(nullptr), nullptr);
    struct Case {
        const char16_t* line;
        const char16_t* message;
        const char16_t* digest;
        // At most one of the two dynamic_cast checks below is true: cached or environment, and
        // neither for plain.
        enum { Plain, Environment, Cached } expected;
    } cases[] = {
        {u"/application_id:a", u"", u"", Case::Plain},
        {u"/application_id:a /environment_event:x_policy_refreshy", u"", u"", Case::Environment},
        {u"/application_id:a /environment_event:context_change", u"", u"", Case::Environment},
        // The search is case-sensitive.
        {u"/application_id:a /environment_event:Policy_Refresh", u"", u"", Case::Plain},
        // The words elsewhere in the line do not count.
        {u"/application_id:a /category_name:policy_refresh", u"", u"", Case::Plain},
        {u"/application_id:a /environment_event:policy_refresh", u"{}", u"", Case::Cached},
        {u"/application_id:a", u"", u"d", Case::Cached},
    };
    // The environment variant is chosen when the environment_event value contains policy_refresh
    // or context_change anywhere, as x_policy_refreshy shows; a non-empty service message or
    // digest makes the request cached, and that wins over an environment event.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        auto request = MakeRequest(fakes.services, c.line);
        // Messages are stored as UTF-8, so the UTF-16 text is converted before being set.
        request->setServiceMessage(helper::ToUTF8(c.message));
        request->setDigest(c.digest);
        auto made = Messaging::createZelWebRequest(request.get());
        ASSERT_NE(made, nullptr);
        const bool cached = dynamic_cast<CCachedContentRequest*>(made.get()) != nullptr;
        const bool environment = dynamic_cast<CEnvironmentWebRequest*>(made.get()) != nullptr;
        EXPECT_EQ(cached, c.expected == Case::Cached);
        EXPECT_EQ(environment, c.expected == Case::Environment);
    }
}

TEST_F(CZelWebRequestTest, ExecuteSendsTheEventTextAndRetryCountAndStoresTheResults) {
    struct Case {
        const char16_t* event;
        const char16_t* marker;
        const char16_t* sent;
    } cases[] = {
        {u"", u"", u""},
        {u"", u"viewer_retried", u"viewer_retried"},
        {u"user_unlocked", u"", u"user_unlocked"},
        {u"viewer_closed", u"viewer_retried", u"viewer_closed|viewer_retried"},
    };
    // One canned answer serves every case, so each request's stored message and digest must equal
    // it.
    web.service->content = u"{\"id\":\"m\"}";
    web.service->digest = u"digest-1";
    for (const Case& c : cases) {
        auto request = MakeRequest(fakes.services, u"/application_id:app");
        // The event name and retry marker are sent joined by '|' when both are set, each alone
        // when only one is, and empty when neither is.
        request->setEventName(c.event);
        request->setRetryMarker(c.marker);
        request->setRetryCount(3);
        // Advancing the clock before each execution gives every case a distinct tick count, so the
        // timestamp check shows it is taken when Execute runs.
        fakes.clock->Advance(10);
        TestWebRequest<CZelWebRequest>(*request, web).Execute();
        const auto& asked = web.service->asked.back();
        EXPECT_EQ(asked.event, c.sent);
        EXPECT_EQ(asked.retryCount, 3);
        // The plain variant sends no environment state.
        EXPECT_EQ(asked.environmentState, u"");
        EXPECT_EQ(asked.commandLine, u"/application_id:app");
        EXPECT_EQ(request->getServiceMessage(), "{\"id\":\"m\"}");
        EXPECT_EQ(request->getDigest(), u"digest-1");
        EXPECT_EQ(request->getServiceResultCode(), 200);
        EXPECT_EQ(request->getContentTimestamp(), fakes.clock->TickCount());
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Executed web request successfully"));
}

TEST_F(CZelWebRequestTest, TheEnvironmentVariantSendsTheStateWithoutTheNetworkBit) {
    struct Case {
        uint32_t environment;
        const char16_t* sent;
    } cases[] = {{0x20000002, u"2"}, {0x20000000, u"0"}, {0x20000012, u"18"}};
    for (const Case& c : cases) {
        auto request =
            MakeRequest(fakes.services, u"/application_id:a /environment_event:policy_refresh");
        // The sent state is the decimal value with 0x20000000 cleared: 0x20000012 becomes 0x12,
        // which is 18, and 0x20000000 becomes 0.
        request->setEnvironment(c.environment);
        TestWebRequest<CEnvironmentWebRequest>(*request, web).Execute();
        EXPECT_EQ(web.service->asked.back().environmentState, c.sent);
    }
}

TEST_F(CZelWebRequestTest, AFailedFetchStoresNothingAndIsRescheduled) {
    // A service result of 4 marks the fetch as failed, so its content is not stored and the status
    // stays 0.
    web.service->result = 4;
    web.service->content = u"{}";
    auto request = MakeRequest(fakes.services);
    TestWebRequest<CZelWebRequest> webRequest(*request, web);
    webRequest.Execute();
    EXPECT_EQ(request->getServiceMessage(), "");
    EXPECT_EQ(request->getServiceResultCode(), 0);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to get the message from server. Error 4, Response code 0"));
    // A failed request is not published; Publish asks for a reschedule instead.
    EXPECT_EQ(webRequest.Publish(), CZelWebRequest::kReschedule);

    // No web service at all: the same.
    web.service = nullptr;
    TestWebRequest<CZelWebRequest> without(*request, web);
    without.Execute();
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to get web service instance"));
    EXPECT_EQ(without.Publish(), CZelWebRequest::kReschedule);
}

// A fetch that never reached the service is rescheduled as before, and a following line says so,
// with the transport's code and when the next try is; a service that answered with an error
// gets no such line.
TEST_F(CZelWebRequestTest, AnUnreachableServiceIsNamedWithItsCodeAndTheNextTry) {
    const struct {
        uint32_t result;
        DWORD transportError;
        uint16_t status;
        const char16_t* said;
    } cases[] = {
        {4, ERROR_WINHTTP_CANNOT_CONNECT, 0,
         u"The message service could not be reached (error 12029); the next try is in 300 s"},
        {4, ERROR_WINHTTP_TIMEOUT, 0,
         u"The message service could not be reached (error 12002); the next try is in 300 s"},
        {4, ERROR_WINHTTP_NAME_NOT_RESOLVED, 0,
         u"The message service could not be reached (error 12007); the next try is in 300 s"},
        {4, 0, 0, nullptr},
        {0, 0, 503, nullptr},
    };
    // The unreachable line appears only for a failed fetch with a non-zero transport error,
    // quoting that error's numeric value and the delay set by setRescheduleDelay; a zero transport
    // error, or a 503 answer, is rescheduled with no such line.
    for (const auto& c : cases) {
        // Cleared per case so the absence check below sees only this case's records.
        log.Clear();
        web.service->result = c.result;
        web.service->transportError = c.transportError;
        web.service->status = c.status;
        auto request = MakeRequest(fakes.services);
        request->setRescheduleDelay(300);
        TestWebRequest<CZelWebRequest> webRequest(*request, web);
        webRequest.Execute();
        EXPECT_EQ(webRequest.Publish(), CZelWebRequest::kReschedule);
        // The service-error line stays, the new one follows it.
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                                 u"Received a service error reschedule the request"));
        // Every record is scanned, whatever its level, so any mention fails the cases that expect
        // none.
        bool named = false;
        for (const auto& record : log.Records()) {
            named = named || record.text.find(u"could not be reached") != std::u16string::npos;
        }
        EXPECT_EQ(named, c.said != nullptr);
        if (c.said != nullptr) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.said));
        }
    }
}

TEST_F(CZelWebRequestTest, ACachedRequestDoesNotFetchAgainAndRepublishesTheDigest) {
    auto request = MakeRequest(fakes.services);
    request->setDigest(u"d-1");
    request->setServiceResultCode(204);
    TestWebRequest<CCachedContentRequest> cached(*request, web);
    // With status 204 and a stored digest, the cached variant never asks the service, and Publish
    // returns 0 after posting the digest as zelSequencer.
    cached.Execute();
    EXPECT_TRUE(web.service->asked.empty());
    EXPECT_EQ(cached.Publish(), 0u);
    const auto published = web.buses.Published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].name, u"zel.message.digest.available");
    EXPECT_EQ(published[0].sender, u"zelSequencer");
    EXPECT_EQ(published[0].payload, u"d-1");
}

// Publish decides on the stored status, message and digest.
TEST_F(CZelWebRequestTest, PublishDecidesOnStatusMessageAndDigest) {
    struct Case {
        uint16_t status;
        const char16_t* message;
        const char16_t* digest;
        uint32_t publishMessage;  // what PublishMessage answers
        DWORD publishStatus;      // the bus's answer to the digest
        uint32_t expected;
        int messageCalls;
        bool digestPosted;
    } cases[] = {
        {0, u"", u"", 0, 0, 449, 0, false},
        {500, u"{}", u"d", 0, 0, 449, 0, false},
        {404, u"", u"", 0, 0, 449, 0, false},
        {204, u"", u"", 0, 0, 0, 0, false},
        {204, u"", u"d", 0, 0, 0, 0, true},
        // A digest that cannot be posted does not change the result.
        {204, u"", u"d", 0, 0x80000002u, 0, 0, true},
        {200, u"{}", u"d", 0, 0, 0, 1, true},
        // The digest goes out even when the message was refused.
        {200, u"{}", u"d", 1201, 0, 1201, 1, true},
        {200, u"{}", u"", 1237, 0, 1237, 1, false},
        // Status 200 without a message: 31, and the digest that came with it stays.
        {200, u"", u"d", 0, 0, 31, 0, false},
        {200, u"", u"", 0, 0, 31, 0, false},
    };
    // Status 0, 500 and 404 give 449 and publish nothing; 204 gives 0 and posts only a non-empty
    // digest; 200 with a message returns PublishMessage's answer and posts a non-empty digest
    // whatever that answer was; 200 without a message gives 31 and posts nothing.
    for (const Case& c : cases) {
        // Fresh fakes per case, so the call counter and the published list start empty.
        sequencertest::WebFakes local;
        local.publishMessageResult = c.publishMessage;
        local.buses.publishStatus = c.publishStatus;
        auto request = MakeRequest(fakes.services);
        request->setServiceResultCode(c.status);
        request->setServiceMessage(helper::ToUTF8(c.message));
        request->setDigest(c.digest);
        // Only Publish runs, deciding from the values set above with no fetch.
        const uint32_t result = TestWebRequest<CCachedContentRequest>(*request, local).Publish();
        SCOPED_TRACE(testing::Message() << c.status << " " << c.expected);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(local.publishMessageCalls, c.messageCalls);
        EXPECT_EQ(local.buses.Published().size(), c.digestPosted ? 1u : 0u);
    }
    // Logged by the case whose bus refused the digest with a non-zero status.
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to send message to vault, message "
                             u"zel.message.digest.available, payload d"));
}

}  // namespace
