// A getter's run: the classification of the service's answer, the routing to the router and
// the vault, the bus request's statuses, and the retry loop with its waits.
#include <gtest/gtest.h>

#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"
#include "framework/ModuleStatus.h"
#include "messaging/json/SequencerHelpers.h"
#include "modules/retrieval/getters/MsgGetters.h"
#include "modules/retrieval/module/RetrievalFakes.h"

namespace {

using namespace Quillon::ZEL;
using retrievaltest::GetterFixture;
using retrievaltest::RoutingBus;

// A service message as the service sends it.
#define ZEL_TEST_MESSAGE                                                                                    \
    R"({"id":"m1","name":"Tip","priority":"P2","is_active":true,"metadata":{"cohort":{"id":3,"name":"C"},)" \
    R"("experiment":{"id":4,"name":"E"},"target_segment":{"id":5,"name":"T"},"session_id":"s1"},)"          \
    R"("viewers":[{"type":"message-container-zelviewer","content":{"type":"messaging-url","url":"https://x.test/m","timeout":30}}]})"
// The same message text as a narrow string for the service and, through the u"" prefix, as UTF-16
// for matching the routed content.
constexpr char kMessage[] = ZEL_TEST_MESSAGE;
constexpr char16_t kMessage16[] = u"" ZEL_TEST_MESSAGE;

class GetterRunTest : public GetterFixture {
protected:
    // Parses the line into params_, builds the getter through GetGathwickInstance and initializes
    // it for application "a"; params_ is kept because the request methods take it.
    std::shared_ptr<IMsgGetter> Getter(const std::u16string& line, DWORD retries = 0,
                                       DWORD delay = 0) {
        params_ = Messaging::MessagingParams();
        EXPECT_TRUE(params_.ParseCmdLine(line));
        auto getter = GetGathwickInstance(params_, parts);
        std::u16string error;
        cadence = false;
        EXPECT_EQ(0u, getter->Initialize(u"a", marl, retries, delay, error));
        return getter;
    }
    // Names of the bus requests in the order they were sent.
    std::vector<std::u16string> Requested() const {
        std::vector<std::u16string> names;
        for (const auto& message : busRecord->requests) {
            names.push_back(message->getName());
        }
        return names;
    }
    Messaging::MessagingParams params_;
};

// MakeZelWebRequest returns 1 for every answer except a retry, which returns 0. A 204 routes only
// when a digest came; get mode produces no content and retries without a digest; a 404 or a client
// failure (result 4) retries and drops the digest; two messages route only the first as
// service_response.
TEST_F(GetterRunTest, ClassifiesTheServiceAnswer) {
    const struct {
        const char* name;
        const char16_t* line;
        uint32_t serviceResult;
        uint16_t status;
        std::vector<std::string> messages;
        const char16_t* digest;
        eMsgRet expected;
        bool content;
        const char16_t* digestOut;
        // The "service_response" the content carries; nullptr: the content has none.
        const char16_t* response = kMessage16;
    } cases[] = {
        {"204 without digest",
         u"/application_id:a",
         0,
         204,
         {},
         u"",
         kMsgNothingToRoute,
         false,
         u""},
        {"204 with digest", u"/application_id:a", 0, 204, {}, u"d1", kMsgRoute, false, u"d1"},
        {"200 message and digest",
         u"/application_id:a",
         0,
         200,
         {kMessage},
         u"d1",
         kMsgRoute,
         true,
         u"d1"},
        {"200 two messages",
         u"/application_id:a",
         0,
         200,
         {kMessage, "{}"},
         u"",
         kMsgRoute,
         true,
         u""},
        {"get mode without digest",
         u"/application_id:a /mode:get",
         0,
         200,
         {kMessage},
         u"",
         kMsgRetry,
         false,
         u""},
        {"get mode with digest",
         u"/application_id:a /mode:get",
         0,
         200,
         {kMessage},
         u"d1",
         kMsgRoute,
         false,
         u"d1"},
        {"200 empty", u"/application_id:a", 0, 200, {}, u"", kMsgEmpty, false, u""},
        {"200 digest only", u"/application_id:a", 0, 200, {}, u"d1", kMsgRoute, false, u"d1"},
        {"404", u"/application_id:a", 0, 404, {}, u"d1", kMsgRetry, false, u""},
        {"client failure", u"/application_id:a", 4, 0, {}, u"", kMsgRetry, false, u""},
        // A message that is not a JSON object is routed without "service_response".
        {"show mode, a message that is an array",
         u"/application_id:a",
         0,
         200,
         {"[1,2]"},
         u"",
         kMsgRoute,
         true,
         u"",
         nullptr},
        {"show mode, a message that is not JSON",
         u"/application_id:a",
         0,
         200,
         {"not json"},
         u"d1",
         kMsgRoute,
         true,
         u"d1",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->result = c.serviceResult;
        service->status = c.status;
        service->messages = c.messages;
        service->digest = c.digest;
        auto getter = Getter(c.line);
        // Preset to kMsgRetry so each case sees whether the getter overwrote it.
        eMsgRet code = kMsgRetry;
        std::u16string content;
        std::u16string digest;
        uint16_t status = 0;
        EXPECT_EQ(c.expected != kMsgRetry ? 1u : 0u,
                  getter->MakeZelWebRequest(params_, code, content, digest, status));
        EXPECT_EQ(c.expected, code);
        EXPECT_EQ(c.digestOut, digest);
        EXPECT_EQ(c.content, !content.empty());
        if (c.content && c.response != nullptr) {
            EXPECT_NE(std::u16string::npos,
                      content.find(u"\"service_response\":" + std::u16string(c.response)));
        }
        // A message that does not parse as a JSON object still yields content with service_input,
        // but without service_response, and an error is logged.
        if (c.content && c.response == nullptr) {
            Quillon::json::Document document;
            ASSERT_TRUE(Quillon::json::ParseText(document, content));
            EXPECT_TRUE(document.HasMember(u"service_input"));
            EXPECT_FALSE(document.HasMember(u"service_response"));
            EXPECT_TRUE(logs.Contains(ETWLogging::LevelError,
                                      u"failed to convert string into json value for"));
        }
    }
}

// The router content holds 22 service_input members, each an empty string, Cohort.Id among them,
// and the message itself reserialised to exactly its original text.
TEST_F(GetterRunTest, RouterMessageCarriesTheEmptyInputsAndTheMessageObject) {
    service->status = 200;
    service->messages = {kMessage};
    auto getter = Getter(u"/application_id:a");
    eMsgRet code = kMsgRetry;
    std::u16string content;
    std::u16string digest;
    uint16_t status = 0;
    getter->MakeZelWebRequest(params_, code, content, digest, status);
    Quillon::json::Document document;
    ASSERT_TRUE(Quillon::json::ParseText(document, content));
    ASSERT_TRUE(document[u"service_input"].IsObject());
    EXPECT_EQ(22u, document[u"service_input"].MemberCount());
    const Quillon::json::Value& inputs = document[u"service_input"];
    for (const auto& member : inputs.GetObject()) {
        EXPECT_EQ(0u, member.value.GetStringLength());
    }
    EXPECT_TRUE(document[u"service_input"].HasMember(u"Cohort.Id"));
    EXPECT_EQ(Messaging::JsonValueToString(document[u"service_response"]), kMessage16);
}

// A named category that is off yields kMsgCategoryDisabled, no category kMsgScheduledTaskDisabled;
// only the third and fourth cases send a GetAttributeFromPolicyFailed event. The service is never
// called in any case.
TEST_F(GetterRunTest, DisabledCategoryNeverAsksTheService) {
    const struct {
        const char16_t* line;
        Messaging::PolicyItemResult read;
        eMsgRet expected;
        size_t analytics;
    } cases[] = {
        {u"/application_id:a /category_name:offers", {false, S_OK, 2001}, kMsgCategoryDisabled, 0},
        {u"/application_id:a", {false, S_OK, 2001}, kMsgScheduledTaskDisabled, 0},
        {u"/application_id:a /category_name:offers",
         {false, E_FAIL, 2203},
         kMsgCategoryDisabled,
         1},
        {u"/application_id:a", {true, S_OK, 2202}, kMsgScheduledTaskDisabled, 1},
    };
    // The line names whose request it was: the category and the application.
    const std::u16string categoryOff =
        u"Category was turned off or not in Policy. Category: offers, application: a. Halting "
        u"Execution.";
    const std::u16string scheduledTaskOff =
        u"Scheduled task Category was turned off or not in Policy. Application: a. Halting "
        u"Execution.";
    for (const auto& c : cases) {
        logs.Clear();
        analytics->Clear();
        policy->category = c.read;
        auto getter = Getter(c.line);
        eMsgRet code = kMsgRetry;
        std::u16string content;
        std::u16string digest;
        uint16_t status = 0;
        EXPECT_EQ(1u, getter->MakeZelWebRequest(params_, code, content, digest, status));
        EXPECT_EQ(c.expected, code);
        EXPECT_EQ(c.analytics, analytics->Joined("GetAttributeFromPolicyFailed").size());
        // Disabled counts as success and routes nothing.
        EXPECT_EQ(0u, getter->NotifyRouter(code, content, digest));
        EXPECT_TRUE(logs.Contains(ETWLogging::LevelInformation, c.expected == kMsgCategoryDisabled
                                                                    ? categoryOff
                                                                    : scheduledTaskOff));
    }
    EXPECT_TRUE(service->calls.empty());
    // analytics is cleared each round, so this checks the last case's event; its category is empty
    // because that line names none.
    ASSERT_EQ(1u, analytics->Joined("GetAttributeFromPolicyFailed").size());
    EXPECT_EQ(
        u"CheckCategoryEnabled() of PolicyManager failed for category: , failure is : "
        u"Marl GetPolicyItem has empty result|scripted error|0",
        analytics->Joined("GetAttributeFromPolicyFailed")[0]);
}

// The content goes into the bus message: delivered, it is gone; not delivered, it is back for
// the next round.
TEST_F(GetterRunTest, NotifyRouterSendsContentThenDigest) {
    const struct {
        const char* name;
        const char16_t* content;
        const char16_t* digest;
        RoutingBus::Script contentScript;
        DWORD expected;
        std::vector<std::u16string> requests;
        const char16_t* contentAfter;
    } cases[] = {
        {"both",
         u"c",
         u"d",
         {},
         0,
         {CMsgGetterBase::kRouterMessage, CMsgGetterBase::kDigestMessage},
         u""},
        {"content refused, digest still sent",
         u"c",
         u"d",
         {Ostrand::REPLY_STATUS_TIMED_OUT, 0},
         MODULE_STATUS_TIMEOUT,
         {CMsgGetterBase::kRouterMessage, CMsgGetterBase::kDigestMessage},
         u"c"},
        {"content not sent",
         u"c",
         u"",
         {0, 0x80000002},
         0x80000002,
         {CMsgGetterBase::kRouterMessage},
         u"c"},
        {"digest only fails", u"", u"d", {}, 0, {CMsgGetterBase::kDigestMessage}, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        busRecord->requests.clear();
        busScript.clear();
        busScript[CMsgGetterBase::kRouterMessage] = c.contentScript;
        // The digest is scripted to get no reply in every case, so its failure never changes what
        // NotifyRouter returns.
        busScript[CMsgGetterBase::kDigestMessage] = {Ostrand::REPLY_STATUS_NO_REPLY, 0};
        auto getter = Getter(u"/application_id:a");
        std::u16string content = c.content;
        EXPECT_EQ(c.expected, getter->NotifyRouter(kMsgRoute, content, c.digest));
        EXPECT_EQ(c.contentAfter, content);
        EXPECT_EQ(c.requests, Requested());
        for (const auto& message : busRecord->requests) {
            // Every request goes out with Gathwick as its sender.
            EXPECT_EQ(u"Gathwick", message->getSender());
        }
    }
}

// The reply status maps RECEIVED to 0, PENDING to partial success, TIMED_OUT to timeout, NO_REPLY
// to data error; a request error comes back itself (0x80000002, logged as 2147483650), and a
// missing bus gives invalid handle. Each failure sends one analytics event ending with the
// payload's id m1, session s1 and "fail".
TEST_F(GetterRunTest, RequestStatusesMapToModuleCodes) {
    const struct {
        RoutingBus::Script script;
        bool noBus;
        DWORD expected;
        const char16_t* label;
    } cases[] = {
        {{Ostrand::REPLY_STATUS_RECEIVED, 0}, false, 0, nullptr},
        {{Ostrand::REPLY_STATUS_PENDING, 0},
         false,
         MODULE_STATUS_PARTIAL_SUCCESS,
         u"The reply status code for messaging.message.received is 1 on Cadence"},
        {{Ostrand::REPLY_STATUS_TIMED_OUT, 0},
         false,
         MODULE_STATUS_TIMEOUT,
         u"The reply status code for messaging.message.received is 2 on Cadence"},
        {{Ostrand::REPLY_STATUS_NO_REPLY, 0},
         false,
         MODULE_STATUS_DATA_ERROR,
         u"The reply status code for messaging.message.received is 3 on Cadence"},
        {{0, 0x80000002},
         false,
         0x80000002,
         u"Request method failed to process messaging.message.received message. Error code: "
         u"2147483650 on Cadence"},
        {{},
         true,
         MODULE_STATUS_INVALID_HANDLE,
         u"MessageBusClient::GetInstance failed for messaging.message.received on Cadence"},
    };
    const std::u16string payload =
        uR"({"service_input":{},"service_response":)" + std::u16string(kMessage16) + u"}";
    for (const auto& c : cases) {
        analytics->Clear();
        busScript[CMsgGetterBase::kRouterMessage] = c.script;
        noBus = c.noBus;
        auto getter = Getter(u"/application_id:a");
        // Run once only so the getter holds the parsed parameters; the records it leaves are
        // cleared next.
        getter->MakeGetMessageRequest(params_);  // gives the getter its parameters
        busRecord->requests.clear();
        analytics->Clear();
        policy->requestTimeout = 5000000;  // capped, not wrapped
        auto* base = dynamic_cast<CMsgGetterBase*>(getter.get());
        std::u16string reply;
        std::u16string sent = payload;
        EXPECT_EQ(c.expected, base->RequestEvent(CMsgGetterBase::kRouterMessage, sent, reply));
        if (c.label == nullptr) {
            EXPECT_TRUE(sent.empty());  // delivered: taken by the bus message
            EXPECT_TRUE(analytics->Joined("MessagePublishFailed").empty());
            // On success the reply is the request name with ".done", and the bus wait is
            // kMaxWaitMs.
            EXPECT_EQ(u"messaging.message.received.done", reply);
            EXPECT_EQ(CMsgGetterBase::kMaxWaitMs, busRecord->timeouts.back());
        } else {
            EXPECT_EQ(payload, sent);  // kept for a later round
            ASSERT_EQ(1u, analytics->Joined("MessagePublishFailed").size());
            EXPECT_EQ(std::u16string(c.label) + u"|m1|s1|fail",
                      analytics->Joined("MessagePublishFailed")[0]);
        }
    }
}

// A digest carries no message, so its failure event has "Not Available" for both id and session,
// and NotifyRouter still returns 0.
TEST_F(GetterRunTest, DigestFailureReportsNotAvailable) {
    busScript[CMsgGetterBase::kDigestMessage] = {Ostrand::REPLY_STATUS_NO_REPLY, 0};
    auto getter = Getter(u"/application_id:a");
    std::u16string content;
    EXPECT_EQ(0u, getter->NotifyRouter(kMsgRoute, content, u"digest-text"));
    ASSERT_EQ(1u, analytics->Joined("MessagePublishFailed").size());
    EXPECT_NE(std::u16string::npos, analytics->Joined("MessagePublishFailed")[0].find(
                                        u"|Not Available|Not Available|fail"));
}

// An empty answer sends one MessageContentEmpty event; an unknown code such as 9 is reported (with
// two spaces before the number). Both return 0 and send nothing on the bus.
TEST_F(GetterRunTest, EmptyAndUnknownCodes) {
    auto getter = Getter(u"/application_id:a");
    std::u16string content;
    EXPECT_EQ(0u, getter->NotifyRouter(kMsgEmpty, content, u""));
    EXPECT_EQ((std::vector<std::u16string>{u"Message Name: messaging.message.notreceived, the "
                                           u"message received from server is empty"}),
              analytics->Joined("MessageContentEmpty"));
    EXPECT_EQ(0u, getter->NotifyRouter(static_cast<eMsgRet>(9), content, u""));
    EXPECT_EQ(1u, Reports(u"Unknown state  9"));
    EXPECT_TRUE(busRecord->requests.empty());
}

// N retries give N+1 service calls, each carrying its 0-based round as retryCount, and N waits of
// delay×1000 ms; a product past the 32-bit range is held at 0xFFFFFFFE, one under INFINITE. Every
// failed round adds one report.
TEST_F(GetterRunTest, RetriesNTimesWithNWaits) {
    const struct {
        DWORD retries;
        DWORD delay;
        size_t requests;
        std::vector<DWORD> waits;
    } cases[] = {
        {0, 300, 1, {}},
        {3, 0, 4, {0, 0, 0}},
        {2, 300, 3, {300000, 300000}},
        {1, 0xFFFFFFFF, 2, {0xFFFFFFFE}},
    };
    for (const auto& c : cases) {
        service->calls.clear();
        waiter->waits.clear();
        exceptions.client->events.clear();
        service->result = 4;
        auto getter = Getter(u"/application_id:a", c.retries, c.delay);
        EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
        ASSERT_EQ(c.requests, service->calls.size());
        for (size_t i = 0; i < c.requests; ++i) {
            EXPECT_EQ(static_cast<int32_t>(i), service->calls[i].retryCount);
        }
        EXPECT_EQ(c.waits, waiter->waits);
        EXPECT_EQ(c.requests, Reports(u"MakeZelWebRequest failed; MsgRet: 3"));
    }
    EXPECT_TRUE(logs.Contains(ETWLogging::LevelError, u"Retry limit reached"));
}

// The timed-out content is routed again in the next round from the kept payload: one service call,
// two router and digest pairs with identical payloads, and one NotifyRouter report per round.
TEST_F(GetterRunTest, FailedRoutingRoutesTheSameContentAgainWithoutANewRequest) {
    service->status = 200;
    service->messages = {kMessage};
    service->digest = u"d1";
    busScript[CMsgGetterBase::kRouterMessage] = {Ostrand::REPLY_STATUS_TIMED_OUT, 0};
    auto getter = Getter(u"/application_id:a", 1, 0);
    EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
    EXPECT_EQ(1u, service->calls.size());
    EXPECT_EQ((std::vector<std::u16string>{
                  CMsgGetterBase::kRouterMessage, CMsgGetterBase::kDigestMessage,
                  CMsgGetterBase::kRouterMessage, CMsgGetterBase::kDigestMessage}),
              Requested());
    EXPECT_EQ(busRecord->requests[0]->getPayload(), busRecord->requests[2]->getPayload());
    EXPECT_EQ(2u, Reports(u"NotifyRouter failed, RetVal: 2147483661"));
}

// With the environment check failing, each of the three rounds (two retries plus one) checks and
// reports but never calls the service; the user environment report is sent only once, after the
// loop.
TEST_F(GetterRunTest, EnvironmentFailingEveryRoundNeverRequests) {
    nextState = 4;
    checkError = u"Wait timedout.258";
    auto getter = Getter(u"/application_id:a", 2, 0);
    EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
    EXPECT_TRUE(service->calls.empty());
    EXPECT_EQ(3, checks);
    EXPECT_EQ(3u,
              Reports(u"Environment check failed; EnvState: state 4, ErrorMsg Wait timedout.258"));
    // The report was never sent in a round: once after the loop.
    EXPECT_EQ(1, gathered);
}

// A report that returns 1359 is tried again in every round and once after the loop, four times for
// two retries, with no marl event; a successful report is sent once and produces one event.
TEST_F(GetterRunTest, UserEnvironmentReportIsSentOnceAndRetried) {
    service->result = 4;
    gatherResult = 1359;
    auto getter = Getter(u"/application_id:a", 2, 0);
    getter->MakeGetMessageRequest(params_);
    EXPECT_EQ(4, gathered) << "each of three rounds, then once after the loop";
    EXPECT_TRUE(marl->events.empty());

    gathered = 0;
    gatherResult = 0;
    getter = Getter(u"/application_id:a", 2, 0);
    getter->MakeGetMessageRequest(params_);
    EXPECT_EQ(1, gathered);
    EXPECT_EQ((std::vector<std::u16string>{u"event:{\"r\":1}"}), marl->events);
}

// A report the policy turns off (1359) is not sent, as asked: information; a report that could
// not be gathered is an error.
TEST_F(GetterRunTest, AReportThePolicyTurnsOffIsNoError) {
    const struct {
        DWORD result;
        DWORD level;
    } cases[] = {{1359, ETWLogging::LevelInformation}, {5, ETWLogging::LevelError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        logs.Clear();
        gatherResult = c.result;
        EXPECT_EQ(c.result, Getter(u"/application_id:a")->SendUserEnvInfo());
        const std::u16string line = u"sendUserEnvInfo::GetUserEnvInfoJson Failed error " +
                                    std::u16string(helper::ToWString(std::to_string(c.result)));
        EXPECT_TRUE(logs.Contains(c.level, line));
        EXPECT_EQ(c.level == ETWLogging::LevelError, logs.Contains(ETWLogging::LevelError, line));
        // The run's own line after the report says the same at the same level.
        logs.Clear();
        // A 204 ends the run after one round, so the only report attempt is the one whose line is
        // checked.
        service->status = 204;
        Getter(u"/application_id:a")->MakeGetMessageRequest(params_);
        const std::u16string runLine = u"sendUserEnvInfo failed to send user environment";
        EXPECT_TRUE(logs.Contains(c.level, runLine));
        EXPECT_EQ(c.level == ETWLogging::LevelError,
                  logs.Contains(ETWLogging::LevelError, runLine));
    }
}

// A ReportEvent failure returns E_FAIL as a DWORD and is reported with the signed decimal value
// and suberror 2309.
TEST_F(GetterRunTest, ReportEventFailureIsReported) {
    marl->reportResult = E_FAIL;
    auto getter = Getter(u"/application_id:a");
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), getter->SendUserEnvInfo());
    EXPECT_EQ(1u, Reports(u"sendUserEnvInfo:: ReportEvent Failed error -2147467259 suberror 2309"));
}

// The first wait times out and the loop goes on; the second signals the abort event, ending the
// loop after two calls and two waits. Every opened event is closed, the after-loop report is
// skipped and the getter marks itself aborted.
TEST_F(GetterRunTest, AbortEndsTheLoopAtTheWait) {
    service->result = 4;
    gatherResult = 1359;
    waiter->waitResults = {WAIT_TIMEOUT, WAIT_OBJECT_0};
    auto getter = Getter(u"/application_id:a", 10, 300);
    EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
    EXPECT_EQ(2u, service->calls.size());
    EXPECT_EQ(2u, waiter->waits.size());
    EXPECT_EQ(waiter->opened, waiter->closed);
    EXPECT_EQ(2, gathered) << "not sent again after an aborted loop";
    EXPECT_TRUE(dynamic_cast<CMsgGetterBase*>(getter.get())->Aborted());
}

// Without the abort event the wait between rounds is a plain sleep of the retry delay, through
// the waiter's clock (none for a delay of 0), and every retry still runs.
TEST_F(GetterRunTest, WithoutTheAbortEventTheWaitIsASleep) {
    const struct {
        DWORD delay;
        std::vector<DWORD> sleeps;
    } cases[] = {{7, {7000, 7000}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        service->calls.clear();
        waiter->sleeps.clear();
        logs.Clear();
        service->result = 4;
        // Opening the abort event fails with 110, so the getter logs an error and sleeps instead
        // of waiting.
        waiter->openResult = 110;
        auto getter = Getter(u"/application_id:a", 2, c.delay);
        EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
        EXPECT_EQ(3u, service->calls.size());
        EXPECT_TRUE(waiter->waits.empty());
        // A delay of 7 sleeps 7000 ms between each of the three rounds; a delay of 0 never sleeps.
        EXPECT_EQ(c.sleeps, waiter->sleeps);
        EXPECT_TRUE(logs.Contains(ETWLogging::LevelError,
                                  u"Unable to create/open abort event 110. executing sleep "));
        EXPECT_FALSE(dynamic_cast<CMsgGetterBase*>(getter.get())->Aborted());
    }
}

// The real waiter's sleep passes through the clock it is made with, never real time.
TEST(RetryWaiterTest, SleepsThroughItsClock) {
    const auto clock = Ambertide::testing::FakeClock::AdvancingOnWait();
    const ULONGLONG before = clock->TickCount();
    MakeRetryWaiter(clock)->Sleep(7000);
    EXPECT_EQ(before + 7000, clock->TickCount());
}

// A getter built for an environment event runs a single round and never waits, whatever the retry
// count.
TEST_F(GetterRunTest, EnvironmentGetterRunsOneRound) {
    service->result = 4;
    auto getter = Getter(u"/application_id:a /environment_event:user_unlocked", 5, 0);
    EXPECT_EQ(0u, getter->MakeGetMessageRequest(params_));
    EXPECT_EQ(1u, service->calls.size());
    EXPECT_TRUE(waiter->waits.empty());
}

// A 204 without a digest is nothing to route: the run returns 1 with no bus request and no wait,
// despite three retries allowed.
TEST_F(GetterRunTest, NoContentEndsTheRunAsSuccess) {
    service->status = 204;
    auto getter = Getter(u"/application_id:a", 3, 0);
    EXPECT_EQ(1u, getter->MakeGetMessageRequest(params_));
    EXPECT_TRUE(busRecord->requests.empty());
    EXPECT_TRUE(waiter->waits.empty());
}

// Destroying a getter closes its check event exactly once.
TEST_F(GetterRunTest, DestructorClosesTheCheckEvent) {
    Getter(u"/application_id:a").reset();
    EXPECT_EQ(1, checkEventsClosed);
}

}  // namespace
