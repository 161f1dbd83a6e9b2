/*
 * Tests MessageBusClient against FakeMessageBus, which records each bus entry the shim calls and
 * lets a test deliver messages and settle replies by index. Every client here is built on a
 * MessageBusShimImpl over the fake's handle and functions, a FakeProcessSessionQuery for process
 * 42, and a shared FakeClock. The groups cover: construction and session lookup, publishing with
 * the reply's non-reply copy, request bookkeeping by reply index, alias-keyed subscriptions,
 * direct dispatch, the session filter, and handlers running on several threads.
 */
#include "framework/bus/MessageBusClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "framework/ModuleException.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakeProcessSessionQuery.h"
#include "foundation/time/testing/FakeClock.h"

namespace {

using namespace Ostrand;
using Ambertide::testing::FakeClock;
using Ostrand::testing::FakeMessageBus;
using Ostrand::testing::FakeProcessSessionQuery;

// Bounds the waits of the concurrency tests, so a regression fails instead of hanging.
constexpr auto kFailsafe = std::chrono::seconds(20);

// Members are built in declaration order, so log, bus and clock exist before MakeClient uses them
// for client. They are destroyed in reverse, so the client goes before the bus it releases.
class MessageBusClientTest : public ::testing::Test {
protected:
    static constexpr DWORD kOwnSession = 7;

    ETWLogging::testing::LogCapture log;
    FakeMessageBus bus;
    // The client receives this clock, so reply timeouts run on fake time. The timeout test reads
    // the clock back.
    std::shared_ptr<FakeClock> clock = FakeClock::AdvancingOnWait(5000);
    std::unique_ptr<MessageBusClient> client = MakeClient(kOwnSession);

    // With sessionKnown false the fake query reports failure, which the client logs and turns into
    // session 0.
    std::unique_ptr<MessageBusClient> MakeClient(DWORD session, bool sessionKnown = true) {
        return std::make_unique<MessageBusClient>(
            std::make_shared<MessageBusShimImpl>(bus.handle(), bus.functions()),
            std::make_shared<FakeProcessSessionQuery>(42, session, sessionKnown), clock);
    }

    // The count is captured by reference, so the atomic must outlive every subscription that uses
    // the handler.
    static MessageHandler Counting(std::atomic<int>& count, ModuleStatus result = 0) {
        return [&count, result](const std::shared_ptr<Message>&) {
            ++count;
            return result;
        };
    }

    static MessageHeader WithSession(DWORD session) {
        MessageHeader h = makeMessageHeaderTemplate();
        h.sessionId = session;
        return h;
    }

    // The request gets id 55 and asks for a reply, so the reply made from it carries inReplyToId
    // 55, as the publish tests check.
    std::shared_ptr<Message> MakeReply(ULONGLONG messageId = 55) {
        auto request = Message::create(u"q", u"peer", u"");
        request->getHeader().messageId = messageId;
        setFlag(request->getHeader(), MESSAGE_FLAG_REPLY_REQUESTED);
        return request->createReply(u"q.reply", u"me", u"{}");
    }
};

// --- construction ---

TEST_F(MessageBusClientTest, LearnsItsSession) {
    EXPECT_EQ(client->getSessionId(), kOwnSession);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"Found session id 7 for process 42"));
}

// The session 9 handed to the fake is ignored once the lookup fails.
TEST_F(MessageBusClientTest, UnknownSessionIsLoggedAndZero) {
    auto unknown = MakeClient(9, false);
    EXPECT_EQ(unknown->getSessionId(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to get the session id for process 42 - defaulting to 0"));
}

TEST_F(MessageBusClientTest, NullShimIsRefused) {
    // A client without a shim can't be built at all; construction throws.
    EXPECT_THROW(MessageBusClient(nullptr), ModuleException);
}

// --- publish ---

TEST_F(MessageBusClientTest, PublishesAnOrdinaryMessageOnce) {
    // A message that is not a reply costs exactly one bus call on the entry matching the method.
    EXPECT_EQ(client->publish(Message::create(u"m", u"s", u"")), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(client->publishAsActiveSession(Message::create(u"m", u"s", u"")), 0u);
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].entry, FakeMessageBus::Publish);
    EXPECT_EQ(calls[1].entry, FakeMessageBus::PublishAsActiveSession);
}

TEST_F(MessageBusClientTest, EmptyMessageIsNotPublished) {
    // A null message is refused in the client, and the bus is never called.
    EXPECT_EQ(client->publish(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->publishAsActiveSession(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(bus.calls().empty());
}

// Both publish paths send a reply as two calls on the same entry: the reply itself, then a copy
// without its reply mark.
TEST_F(MessageBusClientTest, ReplyIsPublishedWithItsNonReplyCopy) {
    for (bool active : {false, true}) {
        bus.calls();
        auto reply = MakeReply();
        const size_t before = bus.calls().size();
        EXPECT_EQ(active ? client->publishAsActiveSession(reply) : client->publish(reply), 0u);
        const auto calls = bus.calls();
        ASSERT_EQ(calls.size(), before + 2);
        const auto& first = calls[before];
        const auto& copy = calls[before + 1];
        const auto entry =
            active ? FakeMessageBus::PublishAsActiveSession : FakeMessageBus::Publish;
        EXPECT_EQ(first.entry, entry);
        EXPECT_EQ(copy.entry, entry);
        // Unary + turns the header field into a plain value before EXPECT_EQ, which takes its
        // arguments by reference.
        EXPECT_EQ(+(first.header->flags), 0x11u);  // reply, copy published
        EXPECT_EQ(+(first.header->inReplyToId), 55u);
        EXPECT_EQ(+(copy.header->flags), 0x10u);
        EXPECT_EQ(+(copy.header->inReplyToId), 0u);
        // The caller's message keeps the copy's header, so publishing it again sends it once.
        EXPECT_EQ(+(reply->getHeader().flags), 0x10u);
        EXPECT_EQ(+(reply->getHeader().inReplyToId), 0u);
        // Because the copy's header (0x10, no inReplyToId) was left on the caller's message, this
        // third publish is one call, giving before + 3.
        EXPECT_EQ(client->publish(reply), 0u);
        EXPECT_EQ(bus.calls().size(), before + 3);
    }
}

// If either bit says no copy is owed, the reply goes out once and keeps its reply flag and
// inReplyToId 55.
TEST_F(MessageBusClientTest, ReplyThatOwesNoCopyIsPublishedOnce) {
    for (DWORD bit : {MESSAGE_FLAG_NO_NON_REPLY_COPY, MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED}) {
        auto reply = MakeReply();
        setFlag(reply->getHeader(), bit);
        const size_t before = bus.calls().size();
        EXPECT_EQ(client->publish(reply), 0u);
        const auto calls = bus.calls();
        ASSERT_EQ(calls.size(), before + 1) << bit;
        EXPECT_TRUE(testFlag(*calls.back().header, MESSAGE_FLAG_REPLY));
        EXPECT_EQ(+(calls.back().header->inReplyToId), 55u);
    }
}

// When the first publish fails, its status is returned and no copy is sent, so the bus saw one
// call.
TEST_F(MessageBusClientTest, FailedPublishIsReturnedAndSendsNoCopy) {
    bus.queuePublishStatus(MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(client->publish(MakeReply()), MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(bus.calls().size(), 1u);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Failed to publish message. Error code 2147483662."));
}

// The first queued status (0) is for the reply and the second for the copy. A failed copy only
// logs a warning, and the caller still gets success.
TEST_F(MessageBusClientTest, FailedCopyIsOnlyAWarning) {
    bus.queuePublishStatus(0);
    bus.queuePublishStatus(MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client->publish(MakeReply()), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(bus.calls().size(), 2u);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelWarning,
                     u"Failed to publish non-reply copy of the message. Error code 2147483650."));
}

// --- requests and replies ---

TEST_F(MessageBusClientTest, RequestGetsItsReply) {
    // The reply object comes back pending at once. The fake records the 30000 ms timeout and the
    // reply index, and bus.reply with that index settles the reply that wait() then returns.
    std::shared_ptr<Reply> reply;
    EXPECT_EQ(client->request(Message::create(u"zel.message.show", u"HOBRIN", u"{}"), reply, 30000),
              0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getStatus(), REPLY_STATUS_PENDING);
    const auto request = bus.callsTo(FakeMessageBus::Request).at(0);
    EXPECT_EQ(request.timeout, 30000u);
    EXPECT_EQ(bus.reply(request.replyIndex, 0, u"zel.message.show.queued", u"Ordlane", u"Success"),
              0u);
    EXPECT_EQ(reply->wait(), REPLY_STATUS_RECEIVED);
    ASSERT_TRUE(reply->getMessage());
    EXPECT_EQ(reply->getMessage()->getPayload(), u"Success");
}

// Request and requestAsActiveSession draw from one counter. Three requests take 0, 1 and 2, so the
// active-session request takes 3.
TEST_F(MessageBusClientTest, ReplyIndicesCountUp) {
    std::shared_ptr<Reply> reply;
    for (int i = 0; i < 3; ++i) {
        client->request(Message::create(u"q", u"s", u""), reply, 10);
    }
    client->requestAsActiveSession(Message::create(u"q", u"s", u""), reply, 10);
    const auto requests = bus.callsTo(FakeMessageBus::Request);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].replyIndex, 0u);
    EXPECT_EQ(requests[2].replyIndex, 2u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::RequestAsActiveSession).at(0).replyIndex, 3u);
}

// How the bus's final status for a request becomes the Reply's status. Anything other than success
// or timeout shown here ends as NO_REPLY.
TEST_F(MessageBusClientTest, ReplyStatusesFromTheBus) {
    const struct {
        DWORD busStatus;
        DWORD replyStatus;
    } cases[] = {
        {MODULE_STATUS_SUCCESS, REPLY_STATUS_RECEIVED},
        {MODULE_STATUS_TIMEOUT, REPLY_STATUS_TIMED_OUT},
        {MODULE_STATUS_NOT_SUPPORTED, REPLY_STATUS_NO_REPLY},
        {MODULE_STATUS_NO_SUBSCRIBERS, REPLY_STATUS_NO_REPLY},
    };
    for (const auto& c : cases) {
        std::shared_ptr<Reply> reply;
        ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 100), 0u);
        const ULONGLONG index = bus.callsTo(FakeMessageBus::Request).back().replyIndex;
        EXPECT_EQ(bus.reply(index, c.busStatus, u"r", u"s", u""), 0u);
        EXPECT_EQ(reply->wait(), c.replyStatus) << std::hex << c.busStatus;
    }
}

// A successful callback that carries no message still settles the reply, but as NO_REPLY rather
// than RECEIVED.
TEST_F(MessageBusClientTest, SuccessWithoutMessageIsNoReply) {
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 100), 0u);
    EXPECT_EQ(client->replyCallback(0, nullptr, MODULE_STATUS_SUCCESS), 0u);
    EXPECT_EQ(reply->wait(), REPLY_STATUS_NO_REPLY);
}

// Handlers are not called when the request is made, only when the bus settles each index, and in
// the order the replies arrive.
TEST_F(MessageBusClientTest, ReplyHandlerReceivesTheSettledReply) {
    std::vector<DWORD> statuses;
    const ReplyHandler handler = [&](const std::shared_ptr<Reply>& r) {
        statuses.push_back(r->getStatus());
    };
    ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), handler, 100), 0u);
    ASSERT_EQ(client->requestAsActiveSession(Message::create(u"q", u"s", u""), handler, 100), 0u);
    EXPECT_TRUE(statuses.empty());
    bus.reply(0, MODULE_STATUS_TIMEOUT);
    bus.reply(1, MODULE_STATUS_SUCCESS, u"r", u"s", u"");
    EXPECT_EQ(statuses, (std::vector<DWORD>{REPLY_STATUS_TIMED_OUT, REPLY_STATUS_RECEIVED}));
}

// The exception stays inside the client, and the bus still gets status 0 for the reply.
TEST_F(MessageBusClientTest, ThrowingReplyHandlerIsContained) {
    ASSERT_EQ(client->request(
                  Message::create(u"q", u"s", u""),
                  [](const std::shared_ptr<Reply>&) { throw std::runtime_error("h"); }, 100),
              0u);
    EXPECT_EQ(bus.reply(0, 0, u"r", u"s", u""), 0u);
}

// Three failed attempts (two refused by the bus, one null message) each still consume an index.
// Callbacks for 0, 1 and 2 find nothing, and the next request gets index 3.
TEST_F(MessageBusClientTest, FailedRequestLeavesNoPendingEntry) {
    bool handlerCalled = false;
    std::shared_ptr<Reply> reply;
    bus.queueRequestStatus(MODULE_STATUS_NO_SUBSCRIBERS);
    EXPECT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 100),
              MODULE_STATUS_NO_SUBSCRIBERS);
    // The reply stays empty, so a caller can't wait on a request that never reached the bus.
    EXPECT_FALSE(reply);
    bus.queueRequestStatus(MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client->request(
                  Message::create(u"q", u"s", u""),
                  [&](const std::shared_ptr<Reply>&) { handlerCalled = true; }, 100),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Failed to make request. Error code 2147483662."));
    // An empty message is refused by the shim, and also leaves nothing behind.
    EXPECT_EQ(client->request(nullptr, reply, 100), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(reply);
    for (ULONGLONG index : {0u, 1u, 2u}) {
        EXPECT_EQ(client->replyCallback(index, nullptr, 0), MODULE_STATUS_NOT_FOUND);
    }
    EXPECT_FALSE(handlerCalled);
    // The next request takes the next index.
    ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 100), 0u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::Request).back().replyIndex, 3u);
}

TEST_F(MessageBusClientTest, ReplyForUnknownIndexIsRefused) {
    // An index with no pending request is answered NOT_FOUND and logged as a warning; it is not
    // treated as a failure of the bus.
    EXPECT_EQ(client->replyCallback(12, nullptr, 0), MODULE_STATUS_NOT_FOUND);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Reply index not found. Returning"));
    // A reply is settled once: a second callback for the same index is unknown.
    std::shared_ptr<Reply> reply;
    client->request(Message::create(u"q", u"s", u""), reply, 100);
    EXPECT_EQ(client->replyCallback(0, Message::create(u"r", u"s", u""), 0), 0u);
    EXPECT_EQ(client->replyCallback(0, Message::create(u"r", u"s", u""), 0),
              MODULE_STATUS_NOT_FOUND);
}

// Nothing answers. The reply stays pending until wait() returns TIMED_OUT, and by then the shared
// fake clock reads beyond start + 6000, past the 5000 ms timeout.
TEST_F(MessageBusClientTest, UnansweredRequestTimesOutAtItsDeadline) {
    std::shared_ptr<Reply> reply;
    const ULONGLONG start = clock->InterruptTime();
    ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 5000), 0u);
    EXPECT_EQ(reply->waitFor(0), REPLY_STATUS_PENDING);
    EXPECT_EQ(reply->wait(), REPLY_STATUS_TIMED_OUT);
    EXPECT_GT(clock->InterruptTime(), start + 6000);
}

// Destroying the client unsubscribes both aliases first, then releases the reply callback. The
// pending reply ends as NO_REPLY, and the fake can no longer reach a callback for index 0, so it
// returns nullopt.
TEST_F(MessageBusClientTest, DestructionAbandonsPendingRepliesAndReleasesTheBus) {
    std::atomic<int> count{0};
    ASSERT_EQ(client->subscribe(u"a", u"one", Counting(count)), 0u);
    ASSERT_EQ(client->subscribeFilter(u"b.*", u"two", Counting(count)), 0u);
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(client->request(Message::create(u"q", u"s", u""), reply, 100), 0u);
    const size_t before = bus.calls().size();
    client.reset();
    const auto calls = bus.calls();
    ASSERT_EQ(calls.size(), before + 4);
    EXPECT_EQ(calls[before].entry, FakeMessageBus::Unsubscribe);
    EXPECT_EQ(calls[before + 1].entry, FakeMessageBus::Unsubscribe);
    // The client's release, then the shim's own.
    EXPECT_EQ(calls[before + 2].entry, FakeMessageBus::ReleaseReplyCallback);
    EXPECT_EQ(calls[before + 3].entry, FakeMessageBus::ReleaseReplyCallback);
    EXPECT_EQ(bus.subscriptionCount(), 0u);
    EXPECT_EQ(reply->wait(), REPLY_STATUS_NO_REPLY);
    EXPECT_EQ(bus.reply(0, 0, u"r", u"s", u""), std::nullopt);
}

// --- subscriptions ---

TEST_F(MessageBusClientTest, UnsubscribeReleasesEverySubscriptionOfTheAlias) {
    // Two subscriptions share the alias "about". The third uses the two-argument form, so its
    // alias is the message name.
    std::atomic<int> first{0}, second{0}, other{0};
    ASSERT_EQ(client->subscribe(u"zel.sdk.get.about", u"about", Counting(first)), 0u);
    ASSERT_EQ(client->subscribe(u"zel.sdk.get.about", u"about", Counting(second)), 0u);
    ASSERT_EQ(client->subscribe(u"zel.sdk.get.about", Counting(other)), 0u);
    EXPECT_EQ(bus.deliver(u"zel.sdk.get.about").size(), 3u);
    EXPECT_EQ(client->unsubscribe(u"about"), 0u);
    const auto unsubscribed = bus.callsTo(FakeMessageBus::Unsubscribe);
    ASSERT_EQ(unsubscribed.size(), 2u);
    // The fake numbers subscriptions from 1 in the order they were made, so ids 1 and 2 are
    // exactly the two under "about".
    EXPECT_EQ(unsubscribed[0].subscriptionId, 1u);
    EXPECT_EQ(unsubscribed[1].subscriptionId, 2u);
    bus.deliver(u"zel.sdk.get.about");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(other, 2);
    // The two-argument form used the name as its alias.
    EXPECT_EQ(client->unsubscribe(u"zel.sdk.get.about"), 0u);
    EXPECT_EQ(bus.subscriptionCount(), 0u);
}

TEST_F(MessageBusClientTest, UnknownAliasIsOnlyLogged) {
    // An unknown alias still returns success; it only logs a warning and asks nothing of the bus.
    EXPECT_EQ(client->unsubscribe(u"nope"), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Subscription not found. Alias: nope."));
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Unsubscribe).empty());
}

// The refused handlers never run, even on direct dispatch. Their aliases stay behind empty, so
// unsubscribing "x" succeeds without a bus call.
TEST_F(MessageBusClientTest, RefusedSubscriptionIsNotKept) {
    std::atomic<int> count{0};
    bus.refuseSubscriptions(true);
    EXPECT_EQ(client->subscribe(u"a", u"x", Counting(count)), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client->subscribeFilter(u"a.*", u"y", Counting(count)), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Failed to subscribe. Alias: x Message name: a"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to subscribeFilter. Alias: y Message nameRegex: a.*"));
    client->dispatch(Message::create(u"a", u"s", u""));
    EXPECT_EQ(count, 0);
    // The aliases exist, empty: unsubscribing them asks the bus for nothing.
    EXPECT_EQ(client->unsubscribe(u"x"), 0u);
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Unsubscribe).empty());
}

// A pattern that fails to compile returns INVALID_PARAMETER before any bus call. No alias is
// created either, so unsubscribing "bad" logs the not-found warning that was absent just before.
TEST_F(MessageBusClientTest, InvalidPatternIsRefusedBeforeTheBus) {
    std::atomic<int> count{0};
    EXPECT_EQ(client->subscribeFilter(u"(AlertManager.Alert", u"bad", Counting(count)),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client->subscribeFilterSession(u"[z-a]", Counting(count)),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(bus.calls().empty());
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError,
                     u"subscribeFilter failed. Regex error with regex \"(AlertManager.Alert\" "
                     u"[caught: "));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Subscription not found") == false);
    EXPECT_EQ(client->unsubscribe(u"bad"), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Subscription not found. Alias: bad."));
}

// The handler's own status becomes the status the bus receives for the delivery. A name with an
// extra leading character is not delivered, which shows the pattern must match the whole name.
TEST_F(MessageBusClientTest, BusDeliveryReachesTheHandlerWithItsStatus) {
    ASSERT_EQ(client->subscribeFilter(u"(AlertManager.Alert.*.Dismissed.*)",
                                      [](const std::shared_ptr<Message>& m) {
                                          return m->getName() ==
                                                         u"AlertManager.Alert.42.Dismissed.7"
                                                     ? MODULE_STATUS_PARTIAL_SUCCESS
                                                     : MODULE_STATUS_DATA_ERROR;
                                      }),
              0u);
    EXPECT_EQ(bus.deliver(u"AlertManager.Alert.42.Dismissed.7"),
              (std::vector<DWORD>{MODULE_STATUS_PARTIAL_SUCCESS}));
    EXPECT_TRUE(bus.deliver(u"xAlertManager.Alert.42.Dismissed.7").empty());
}

// A handler that throws and an empty MessageHandler both report UNKNOWN_EXCEPTION to the bus, and
// the exception's text is logged.
TEST_F(MessageBusClientTest, ThrowingHandlerGivesTheBusUnknownException) {
    ASSERT_EQ(client->subscribe(u"boom",
                                [](const std::shared_ptr<Message>&) -> ModuleStatus {
                                    throw std::runtime_error("handler failed");
                                }),
              0u);
    ASSERT_EQ(client->subscribe(u"empty", MessageHandler()), 0u);
    EXPECT_EQ(bus.deliver(u"boom"), (std::vector<DWORD>{MODULE_STATUS_UNKNOWN_EXCEPTION}));
    EXPECT_EQ(bus.deliver(u"empty"), (std::vector<DWORD>{MODULE_STATUS_UNKNOWN_EXCEPTION}));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"handler failed"));
}

// --- direct messages ---

TEST_F(MessageBusClientTest, DispatchCallsExactHandlersBeforePatternHandlers) {
    // Exact-name handlers run in the order they were subscribed and before any pattern handler,
    // whatever order the subscriptions were made in. Name matching is case-sensitive, so
    // "ZEL.MESSAGE.SHOW" is never called.
    std::vector<std::string> order;
    const auto record = [&order](std::string what) {
        return [&order, what](const std::shared_ptr<Message>&) {
            order.push_back(what);
            return MODULE_STATUS_SUCCESS;
        };
    };
    // Pattern subscribed first, exact second, both under one alias.
    ASSERT_EQ(client->subscribeFilter(u"zel\\.message\\..*", u"alias", record("pattern")), 0u);
    ASSERT_EQ(client->subscribe(u"zel.message.show", u"alias", record("exact")), 0u);
    ASSERT_EQ(client->subscribe(u"zel.message.show", u"alias", record("exact2")), 0u);
    ASSERT_EQ(client->subscribe(u"ZEL.MESSAGE.SHOW", u"alias", record("wrong case")), 0u);
    EXPECT_EQ(client->dispatch(Message::create(u"zel.message.show", u"s", u"")), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"exact", "exact2", "pattern"}));
}

TEST_F(MessageBusClientTest, DispatchPatternMustMatchTheWholeName) {
    std::atomic<int> count{0};
    // Needs the dot and then anything, so "Alert" alone fails and "Alert." passes.
    ASSERT_EQ(client->subscribeFilter(u"Alert\\..*", Counting(count)), 0u);
    // A pattern holding an unpaired surrogate matches only that surrogate, never the U+FFFD a
    // name on the bus may hold.
    ASSERT_EQ(client->subscribeFilter(u"Alert\\.\xD800", Counting(count)), 0u);
    const struct {
        std::u16string name;
        int calls;
    } cases[] = {
        {u"Alert.Show", 1}, {u"Alert.", 1},       {u"xAlert.Show", 0},  {u"Alert", 0},
        {u"alert.Show", 0}, {u"Alert.\xFFFD", 1}, {u"Alert.\xD800", 2},
    };
    // "Alert.\xD800" gets 2 calls because both patterns match it. "Alert.\xFFFD" gets 1, from the
    // ".*" pattern alone.
    for (const auto& c : cases) {
        count = 0;
        client->dispatch(Message::create(c.name, u"s", u""));
        EXPECT_EQ(count, c.calls) << helper::ToUTF8(c.name);
    }
}

// Three subscriptions match "n" (exact and pattern under "a", exact under "b"), so the count is 3,
// one per subscription. A null message is skipped with status 0.
TEST_F(MessageBusClientTest, DispatchDeliversOncePerMatchingSubscription) {
    std::atomic<int> count{0};
    ASSERT_EQ(client->subscribe(u"n", u"a", Counting(count)), 0u);
    ASSERT_EQ(client->subscribeFilter(u"n", u"a", Counting(count)), 0u);
    ASSERT_EQ(client->subscribe(u"n", u"b", Counting(count)), 0u);
    ASSERT_EQ(client->subscribe(u"other", u"c", Counting(count)), 0u);
    EXPECT_EQ(client->dispatch(Message::create(u"n", u"s", u"")), 0u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(client->dispatch(nullptr), 0u);
}

// The throwing exact handler is logged, and dispatch goes on to the pattern handler, so count
// still reaches 1.
TEST_F(MessageBusClientTest, DispatchContainsAThrowingHandler) {
    std::atomic<int> count{0};
    ASSERT_EQ(client->subscribe(u"n", u"a",
                                [](const std::shared_ptr<Message>&) -> ModuleStatus {
                                    throw std::runtime_error("direct");
                                }),
              0u);
    ASSERT_EQ(client->subscribeFilter(u"n", u"a", Counting(count)), 0u);
    EXPECT_EQ(client->dispatch(Message::create(u"n", u"s", u"")), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"direct"));
}

// --- session filter ---

TEST_F(MessageBusClientTest, SessionSubscriptionsDropOtherSessions) {
    // Two session-filtered subscriptions and one plain one to the same name. Only the filtered
    // ones depend on the header's session.
    std::atomic<int> exact{0}, pattern{0}, plain{0};
    ASSERT_EQ(client->subscribeSession(u"SessionMonitor.Changed", Counting(exact)), 0u);
    ASSERT_EQ(client->subscribeFilterSession(u"SessionMonitor\\..*", u"p", Counting(pattern)), 0u);
    ASSERT_EQ(client->subscribe(u"SessionMonitor.Changed", u"plain", Counting(plain)), 0u);

    MessageHeader v1 = makeMessageHeaderTemplate();
    v1.version = 1;
    const struct {
        MessageHeader header;
        bool delivered;
    } cases[] = {
        {WithSession(0), true},
        {WithSession(kOwnSession), true},
        {WithSession(kOwnSession + 1), false},
        {WithSession(0xFFFFFFFF), false},
        {v1, true},
    };
    for (const auto& c : cases) {
        exact = pattern = plain = 0;
        const auto statuses = bus.deliver(u"SessionMonitor.Changed", u"peer", u"", &c.header);
        // The bus gets status 0 from all three subscriptions, including those whose handler the
        // filter skipped.
        EXPECT_EQ(statuses, (std::vector<DWORD>{0, 0, 0}));
        EXPECT_EQ(exact, c.delivered ? 1 : 0) << +c.header.sessionId;
        EXPECT_EQ(pattern, c.delivered ? 1 : 0) << +c.header.sessionId;
        EXPECT_EQ(plain, 1);
        // Direct messages pass the same filter.
        auto direct = Message::create(u"SessionMonitor.Changed", u"s", u"");
        direct->getHeader() = c.header;
        exact = pattern = 0;
        client->dispatch(direct);
        EXPECT_EQ(exact, c.delivered ? 1 : 0);
        EXPECT_EQ(pattern, c.delivered ? 1 : 0);
    }
}

// A client whose own session is unknown (0) applies no filter, so both session subscriptions take
// a message from session 3.
TEST_F(MessageBusClientTest, ClientWithoutSessionDoesNotFilter) {
    auto unknown = MakeClient(0, false);
    std::atomic<int> count{0};
    ASSERT_EQ(unknown->subscribeSession(u"n", Counting(count)), 0u);
    ASSERT_EQ(unknown->subscribeFilterSession(u"n", Counting(count)), 0u);
    const MessageHeader foreign = WithSession(3);
    bus.deliver(u"n", u"peer", u"", &foreign);
    EXPECT_EQ(count, 2);
}

// --- threads ---

TEST_F(MessageBusClientTest, BusDeliveriesRunConcurrently) {
    std::promise<void> secondRan;
    auto secondRanFuture = secondRan.get_future().share();
    ASSERT_EQ(client->subscribe(u"first",
                                [&](const std::shared_ptr<Message>&) {
                                    // Waits for a delivery on another thread; a lock held around
                                    // handlers would stop it.
                                    return secondRanFuture.wait_for(kFailsafe) ==
                                                   std::future_status::ready
                                               ? MODULE_STATUS_SUCCESS
                                               : MODULE_STATUS_TIMEOUT;
                                }),
              0u);
    ASSERT_EQ(client->subscribe(u"second",
                                [&](const std::shared_ptr<Message>&) {
                                    secondRan.set_value();
                                    return MODULE_STATUS_SUCCESS;
                                }),
              0u);
    std::vector<DWORD> firstStatuses;
    std::thread first([&] { firstStatuses = bus.deliver(u"first"); });
    std::thread second([&] { bus.deliver(u"second"); });
    first.join();
    second.join();
    EXPECT_EQ(firstStatuses, (std::vector<DWORD>{MODULE_STATUS_SUCCESS}));
}

// The handler holds the only remaining copy of state once the test resets its own. Reading it
// after unsubscribing shows the running handler is kept alive until it returns.
TEST_F(MessageBusClientTest, HandlerMayUnsubscribeItsOwnAlias) {
    auto state = std::make_shared<std::u16string>(u"still here");
    std::u16string seenAfter;
    ASSERT_EQ(client->subscribe(u"once", u"self",
                                [&, state](const std::shared_ptr<Message>&) {
                                    const ModuleStatus status = client->unsubscribe(u"self");
                                    // The handler's own state outlives its unsubscription while it
                                    // runs.
                                    seenAfter = *state;
                                    return status;
                                }),
              0u);
    state.reset();
    EXPECT_EQ(bus.deliver(u"once"), (std::vector<DWORD>{0}));
    EXPECT_EQ(seenAfter, u"still here");
    // After the handler's own unsubscribe, a second delivery reaches no one and the bus holds no
    // subscriptions.
    EXPECT_TRUE(bus.deliver(u"once").empty());
    EXPECT_EQ(bus.subscriptionCount(), 0u);
}

// The main thread's unsubscribe waits inside the bus for this delivery to finish, while the
// delivery calls subscribe. Both must complete for the handler's status to come back and for
// "later" to be reachable.
TEST_F(MessageBusClientTest, HandlerMaySubscribeWhileItsAliasIsBeingUnsubscribed) {
    std::atomic<bool> entered{false};
    ASSERT_EQ(client->subscribe(u"busy", u"busy",
                                [&](const std::shared_ptr<Message>&) {
                                    entered = true;
                                    // Wait until another thread is inside the bus's unsubscribe,
                                    // waiting for this delivery.
                                    const auto until = std::chrono::steady_clock::now() + kFailsafe;
                                    while (bus.callsTo(FakeMessageBus::Unsubscribe).empty() &&
                                           std::chrono::steady_clock::now() < until) {
                                        std::this_thread::yield();
                                    }
                                    return client->subscribe(
                                        u"later",
                                        [](const std::shared_ptr<Message>&) { return 0u; });
                                }),
              0u);
    std::vector<DWORD> statuses;
    std::thread delivery([&] { statuses = bus.deliver(u"busy"); });
    while (!entered) {
        std::this_thread::yield();
    }
    EXPECT_EQ(client->unsubscribe(u"busy"), 0u);
    delivery.join();
    EXPECT_EQ(statuses, (std::vector<DWORD>{MODULE_STATUS_SUCCESS}));
    EXPECT_EQ(bus.deliver(u"later"), (std::vector<DWORD>{0}));
}

// The answerer settles each index as soon as the fake holds it, often before request() has
// returned. All 200 handlers must still see RECEIVED.
TEST_F(MessageBusClientTest, RepliesMaySettleOnOtherThreadsDuringTheRequest) {
    // Many requests answered from a second thread as soon as the bus has them.
    constexpr int kRequests = 200;
    std::atomic<int> received{0};
    std::thread answerer([&] {
        for (ULONGLONG index = 0; index < kRequests; ++index) {
            const auto until = std::chrono::steady_clock::now() + kFailsafe;
            // bus.reply returns nothing until the request for this index has reached the fake, so
            // the loop retries until then or until kFailsafe runs out.
            while (!bus.reply(index, 0, u"r", u"s", u"") &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(client->request(
                      Message::create(u"q", u"s", u""),
                      [&](const std::shared_ptr<Reply>& r) {
                          if (r->getStatus() == REPLY_STATUS_RECEIVED) {
                              ++received;
                          }
                      },
                      1000),
                  0u);
    }
    answerer.join();
    EXPECT_EQ(received, kRequests);
}

}  // namespace
