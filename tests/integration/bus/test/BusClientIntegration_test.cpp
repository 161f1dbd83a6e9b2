// The system's bus client between two processes: a real dbus-daemon per test machine, the bus
// library found and loaded by the library loader (through the trust check), and a peer program
// with a client of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/bus/MessageBusClient.h"
#include "integration/bus/test/BusClientFixture.h"
#include "support/ChildProgram.h"

namespace {

using namespace Ostrand;
using namespace std::chrono_literals;
using bustest::BusClientIntegrationTest;
using bustest::Inbox;

// The peer program, talked to over its stdin and stdout.
class Peer : public zeltest::ChildProgram {
public:
    // Starts the bus client peer program, which prints "ready" once its subscriptions succeed.
    Peer() : ChildProgram(ZEL_PATH_bus_client_peer) {}
};

// The peer answers test.ping with test.pong. The reply's second originatorExtra word is the peer's
// pid, and a second client subscribed to test.pong receives a copy.
TEST_F(BusClientIntegrationTest, RequestGetsTheReplyOfAnotherProcessAndTheCopyReachesOthers) {
    Peer peer;
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto requester = client();
    auto observer = client();
    ASSERT_TRUE(requester && observer);
    Inbox copies;
    ASSERT_EQ(observer->subscribe(u"test.pong", copies.handler()), MODULE_STATUS_SUCCESS);

    std::shared_ptr<Reply> reply;
    ASSERT_EQ(
        requester->request(Message::create(u"test.ping", u"tester", u"{\"n\":1}"), reply, 10000),
        MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->wait(), REPLY_STATUS_RECEIVED);
    const auto answer = reply->getMessage();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getName(), u"test.pong");
    EXPECT_EQ(answer->getPayload(), u"pong:{\"n\":1}");
    DWORD extra[3] = {};
    std::memcpy(extra, answer->getHeader().originatorExtra, sizeof extra);
    EXPECT_EQ(extra[1], DWORD(peer.pid()));

    ASSERT_TRUE(copies.WaitFor(1));
    const auto copy = copies.Messages()[0];
    EXPECT_EQ(copy->getPayload(), u"pong:{\"n\":1}");
    // Bit 0 of flags is clear and inReplyToId is 0, so the copy is an ordinary message.
    EXPECT_EQ(copy->getHeader().flags & 1u, 0u);                // an ordinary message, not a reply
    const ULONGLONG inReplyTo = copy->getHeader().inReplyToId;  // packed: read, never bind
    EXPECT_EQ(inReplyTo, 0u);

    // The copy arrives once: a message the peer publishes after its answer arrives after it.
    ASSERT_TRUE(peer.Send("publish test.pong"));
    ASSERT_EQ(peer.ReadLine(), "published 0");
    ASSERT_TRUE(copies.WaitFor(2));
    // Two copies arrive but only one carries the answer's payload, so the answer was not delivered
    // twice.
    size_t answers = 0;
    for (const auto& message : copies.Messages()) {
        answers += message->getPayload() == u"pong:{\"n\":1}" ? 1 : 0;
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(copies.Messages().size(), 2u);
}

// Nothing subscribes to test.nobody. After the 200 ms limit the callback runs, and the vector
// comparison requires exactly one call, with REPLY_STATUS_TIMED_OUT.
TEST_F(BusClientIntegrationTest, ARequestNobodyAnswersCallsBackOnceWithTheTimeout) {
    Peer peer;  // on the bus, but nobody subscribes to the name asked for
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto requester = client();
    ASSERT_TRUE(requester);
    std::mutex mutex;
    std::condition_variable settled;
    std::vector<DWORD> statuses;
    ASSERT_EQ(requester->request(
                  Message::create(u"test.nobody", u"tester", u"{}"),
                  [&](const std::shared_ptr<Reply>& reply) {
                      std::lock_guard<std::mutex> lock(mutex);
                      statuses.push_back(reply->getStatus());
                      settled.notify_all();
                  },
                  200),
              MODULE_STATUS_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 20 s for the first callback.
        ASSERT_TRUE(settled.wait_for(lock, 20s, [&] { return !statuses.empty(); }));
    }
    requester.reset();  // no callback runs after the client released the bus
    EXPECT_EQ(statuses, std::vector<DWORD>{REPLY_STATUS_TIMED_OUT});
}

// The filter and an exact subscription are both registered on one client. The "x"-prefixed name
// reaches only the exact subscription. Waiting for it first means that message was already
// delivered before the real name is published, so the filter's single hit shows the pattern did
// not match the prefixed name.
TEST_F(BusClientIntegrationTest, AFilterSubscriptionMatchesTheWholeName) {
    Peer peer;
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto subscriber = client();
    ASSERT_TRUE(subscriber);
    Inbox matched, near;
    ASSERT_EQ(subscriber->subscribeFilter(u"(AlertManager.Alert.*.Dismissed.*)", u"filter",
                                          matched.handler()),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(subscriber->subscribe(u"xAlertManager.Alert.42.Dismissed.7", u"near", near.handler()),
              MODULE_STATUS_SUCCESS);

    ASSERT_TRUE(peer.Send("publish xAlertManager.Alert.42.Dismissed.7"));
    ASSERT_EQ(peer.ReadLine(), "published 0");
    ASSERT_TRUE(near.WaitFor(1));
    ASSERT_TRUE(peer.Send("publish AlertManager.Alert.42.Dismissed.7"));
    ASSERT_EQ(peer.ReadLine(), "published 0");
    ASSERT_TRUE(matched.WaitFor(1));
    const auto messages = matched.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->getName(), u"AlertManager.Alert.42.Dismissed.7");
}

// Publishing test.block makes the peer's handler request test.hold and block for up to 20000 ms.
// Seeing test.hold arrive shows the peer is blocked there.
TEST_F(BusClientIntegrationTest, AHandlerBlockedOnItsOwnRequestDoesNotHoldUpOtherMessages) {
    Peer peer;
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto bus = client();
    ASSERT_TRUE(bus);
    Inbox held;
    ASSERT_EQ(bus->subscribe(u"test.hold", held.handler()), MODULE_STATUS_SUCCESS);

    // The peer's handler of "test.block" now waits for our reply to its "test.hold".
    ASSERT_EQ(bus->publish(Message::create(u"test.block", u"tester", u"{}")),
              MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(held.WaitFor(1));

    // The peer still answers a ping while its other handler waits.
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(bus->request(Message::create(u"test.ping", u"tester", u"still"), reply, 10000),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->wait(), REPLY_STATUS_RECEIVED);
    EXPECT_EQ(reply->getMessage()->getPayload(), u"pong:still");

    // Replying to test.hold ends the peer's wait, and it prints the status its wait returned.
    ASSERT_EQ(bus->publish(held.Messages()[0]->createReply(u"test.hold.done", u"tester", u"{}")),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(peer.ReadLine(), "released 0");
}

TEST_F(BusClientIntegrationTest, TheBusStampsTheTrueOriginatorAndSession) {
    Peer peer;
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto bus = client();
    ASSERT_TRUE(bus);
    // The header is filled with a false originator ":1.999", a pid word of 1 and session 0x1234.
    auto forged = Message::create(u"test.report", u"tester", u"{}");
    MessageHeader& header = forged->getHeader();
    std::memset(header.originatorAddress, 0, sizeof header.originatorAddress);
    std::memcpy(header.originatorAddress, ":1.999", 6);
    const DWORD fakeExtra[3] = {0, 1, 0};
    std::memcpy(header.originatorExtra, fakeExtra, sizeof fakeExtra);
    header.sessionId = 0x1234;
    ASSERT_EQ(bus->publish(forged), MODULE_STATUS_SUCCESS);

    const std::string report = peer.ReadLine();
    // The peer's report must show a bus name starting ":1." that is not the forged one, followed
    // by this process's pid and session.
    ASSERT_EQ(report.rfind("report :1.", 0), 0u) << report;
    EXPECT_EQ(report.find(":1.999 "), std::string::npos) << report;
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(bus->getSessionId(), session);
    const std::string tail = " " + std::to_string(::getpid()) + " " + std::to_string(session);
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
}

}  // namespace
