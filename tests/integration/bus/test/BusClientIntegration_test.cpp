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
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <zelmachine.h>

#include "foundation/registry/CRegKey.h"
#include "framework/bus/MessageBusClient.h"
#include "support/ChildProgram.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using namespace Ostrand;
using namespace std::chrono_literals;

// The peer program, talked to over its stdin and stdout.
class Peer : public zeltest::ChildProgram {
public:
    Peer() : ChildProgram(ZEL_PATH_bus_client_peer) {}
};

// The folder of the built bus library, which the machine names as the platform's install folder.
std::u16string BusLibraryFolder() {
    return std::filesystem::path(ZEL_PATH_Tidewire).parent_path().u16string();
}

// Messages a handler received, for the test to wait on.
class Inbox {
public:
    MessageHandler handler() {
        return [this](const std::shared_ptr<Message>& message) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
            }
            changed_.notify_all();
            return MODULE_STATUS_SUCCESS;
        };
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    }
    std::vector<std::shared_ptr<Message>> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Message>> messages_;
};

// A set-up machine whose bus daemon runs and whose registry names the folder of the bus
// library as the platform's install folder.
class BusClientIntegrationTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"Install Dir", BusLibraryFolder().c_str()), ERROR_SUCCESS);
        ASSERT_EQ(zeltest::RunProgram(TIDEWIRE_START_BUS, {"start", "--root", root()}), 0);
        busStarted_ = true;
    }
    void TearDown() override {
        if (busStarted_) {
            zeltest::RunProgram(TIDEWIRE_START_BUS, {"stop", "--root", root()});
        }
    }
    std::unique_ptr<MessageBusClient> client() {
        auto made = MessageBusClient::getInstance();
        EXPECT_NE(made, nullptr);
        return made;
    }

private:
    bool busStarted_ = false;
};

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
    EXPECT_EQ(copy->getHeader().flags & 1u, 0u);                // an ordinary message, not a reply
    const ULONGLONG inReplyTo = copy->getHeader().inReplyToId;  // packed: read, never bind
    EXPECT_EQ(inReplyTo, 0u);
}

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
        ASSERT_TRUE(settled.wait_for(lock, 20s, [&] { return !statuses.empty(); }));
    }
    requester.reset();  // no callback runs after the client released the bus
    EXPECT_EQ(statuses, std::vector<DWORD>{REPLY_STATUS_TIMED_OUT});
}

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

    std::shared_ptr<Reply> reply;
    ASSERT_EQ(bus->request(Message::create(u"test.ping", u"tester", u"still"), reply, 10000),
              MODULE_STATUS_SUCCESS);
    ASSERT_EQ(reply->wait(), REPLY_STATUS_RECEIVED);
    EXPECT_EQ(reply->getMessage()->getPayload(), u"pong:still");

    ASSERT_EQ(bus->publish(held.Messages()[0]->createReply(u"test.hold.done", u"tester", u"{}")),
              MODULE_STATUS_SUCCESS);
    EXPECT_EQ(peer.ReadLine(), "released 0");
}

TEST_F(BusClientIntegrationTest, TheBusStampsTheTrueOriginatorAndSession) {
    Peer peer;
    ASSERT_EQ(peer.ReadLine(), "ready");
    auto bus = client();
    ASSERT_TRUE(bus);
    auto forged = Message::create(u"test.report", u"tester", u"{}");
    MessageHeader& header = forged->getHeader();
    std::memset(header.originatorAddress, 0, sizeof header.originatorAddress);
    std::memcpy(header.originatorAddress, ":1.999", 6);
    const DWORD fakeExtra[3] = {0, 1, 0};
    std::memcpy(header.originatorExtra, fakeExtra, sizeof fakeExtra);
    header.sessionId = 0x1234;
    ASSERT_EQ(bus->publish(forged), MODULE_STATUS_SUCCESS);

    const std::string report = peer.ReadLine();
    ASSERT_EQ(report.rfind("report :1.", 0), 0u) << report;
    EXPECT_EQ(report.find(":1.999 "), std::string::npos) << report;
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(bus->getSessionId(), session);
    const std::string tail = " " + std::to_string(::getpid()) + " " + std::to_string(session);
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;
}

}  // namespace
