// A root handle's subscription limited to one user's new connections (TidewireSubscribeFromUser):
// its listener reads the expected sender's messages and nothing of another user's, broadcast at
// the bus's cap or sent to the listener itself; the registry holds the newcomer's registration
// until the listener has its rule, and 2 s at most when it never acknowledges; while the shared
// daemon does not take the listener, a subscription waits for it, never subscribed by name.
#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/Bus.h"
#include "core/Connection.h"
#include "core/DBusOwners.h"
#include "core/Registry.h"
#include "core/WireMessage.h"
#include "support/BusTestSupport.h"
#include "support/RawBusConnection.h"
#include "support/HeldConnects.h"

namespace keelbasetest {
namespace {

using Clock = std::chrono::steady_clock;

// The other users on the bus: the expected one, and another it is open to.
constexpr uid_t kExpected = zeltest::kNobodyId;
constexpr uid_t kOther = 1;  // "daemon"

class FromUserTest : public RootBusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
    std::string Address(const std::string& file) const {
        std::ifstream in(root() + file);
        std::string address;
        std::getline(in, address);
        return address;
    }
    // A root handle of this process subscribed to "test.state" from kExpected, with its listener
    // taken; the subscription's id in id.
    void OpenSubscribed(std::unique_ptr<tidewire::Bus>& receiver, Recorder& states, uint32_t& id) {
        receiver = tidewire::Bus::Open();
        ASSERT_NE(receiver, nullptr);
        id = receiver->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(receiver->ListenerName().rfind(":1.", 0), 0u) << receiver->ListenerName();
    }
    // A peer's body: as uid, once go is read, opens a handle, publishes one "test.state" message,
    // writes "sent" and, given finish, waits for it before it closes.
    int PublishOnce(uid_t uid, Pipe& go, const char16_t* sender, const char16_t* payload,
                    Pipe& sent, Pipe* finish = nullptr) {
        if (!zeltest::BecomeUser(uid)) {
            return 90;
        }
        go.Read();
        TidewireHandle bus = OpenInPeer();
        TidewireMessageHeader header = Template();
        if (bus == nullptr || lib_->publish(bus, &header, u"test.state", sender, payload) != 0) {
            return 1;
        }
        sent.Write("sent");
        if (finish != nullptr) {
            finish->Read();
        }
        return lib_->close(bus) == 0 ? 0 : 3;
    }
    // A peer's body: as uid, once go is read, opens a handle and writes "open"; then publishes one
    // "test.state" message for each "publish" read from commands, writing "sent" after each, and
    // closes at anything else.
    int PublishOnCommand(uid_t uid, Pipe& go, Pipe& commands, Pipe& answers) {
        if (!zeltest::BecomeUser(uid)) {
            return 90;
        }
        go.Read();
        TidewireHandle bus = OpenInPeer();
        if (bus == nullptr) {
            answers.Write("no bus");
            return 1;
        }
        answers.Write("open");
        TidewireMessageHeader header = Template();
        while (commands.Read() == "publish") {
            if (lib_->publish(bus, &header, u"test.state", u"expected", u"state") != 0) {
                return 2;
            }
            answers.Write("sent");
        }
        return lib_->close(bus) == 0 ? 0 : 3;
    }
    void JoinWhileAnotherUserFillsTheSharedQueue(const char* retryMs,
                                                 std::chrono::milliseconds stopped);
    // Whether a message of the process came within 5 s.
    static bool HeardFrom(Recorder& states, pid_t pid) {
        for (const auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;
             ::usleep(10'000)) {
            for (const Received& item : states.Items()) {
                if (OriginatorPid(item.header) == uint32_t(pid)) {
                    return true;
                }
            }
        }
        return false;
    }
};

// Sends the bus's message to one connection as a reply-requesting signal, so a refusal by the
// daemon's policy comes back; the error's name, or "delivered" when no error came in time.
std::string SendTo(DBusConnection* connection, const std::string& destination) {
    const TidewireMessageHeader header = Template();
    const std::u16string text = u"addressed";
    tidewire::WireFields fields;
    fields.name = "test.state";
    fields.header = reinterpret_cast<const uint8_t*>(&header);
    fields.headerBytes = sizeof(header);
    fields.sender = reinterpret_cast<const uint8_t*>(text.data());
    fields.senderBytes = text.size() * 2;
    fields.payload = reinterpret_cast<const uint8_t*>(text.data());
    fields.payloadBytes = text.size() * 2;
    fields.destination = destination;
    fields.serial = 77;
    tidewire::Error error;
    tidewire::MessageRef message(tidewire::BuildWireMessage(fields, &error.error));
    if (message.message == nullptr) {
        return "not built";
    }
    dbus_message_set_no_reply(message.message, FALSE);
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, message.message, 2000, &error.error));
    if (dbus_error_is_set(&error.error) &&
        !dbus_error_has_name(&error.error, DBUS_ERROR_NO_REPLY)) {
        return error.error.name;
    }
    return "delivered";
}

// A peer's body: as kOther, once fill is read, sends the registry a call past its outgoing limit
// at the shared daemon, then a small one, and writes that one's answer ("answered", or the
// error's name: the daemon's LimitsExceeded once that queue is full) to says; leaves at the
// next line of fill.
int FillRegistryQueue(const std::string& address, Pipe& fill, Pipe& says) {
    if (!zeltest::BecomeUser(kOther)) {
        return 90;
    }
    DBusConnection* connection = JoinBusRaw(address);
    fill.Read();
    const std::vector<char> bytes(36'000'000, 'x');
    const char* data = bytes.data();
    tidewire::MessageRef big(dbus_message_new_method_call(
        tidewire::registry::kName, tidewire::registry::kPath, "org.zel.Test", "Big"));
    const int size = int(bytes.size());
    dbus_message_append_args(big.message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, size,
                             DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(big.message, TRUE);
    dbus_connection_send(connection, big.message, nullptr);
    tidewire::MessageRef small(dbus_message_new_method_call(
        tidewire::registry::kName, tidewire::registry::kPath, "org.zel.Test", "Small"));
    tidewire::Error error;
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, small.message, 10000, &error.error));
    says.Write(dbus_error_is_set(&error.error) ? error.error.name : "answered");
    fill.Read();
    LeaveBusRaw(connection);
    return 0;
}

constexpr char kQueueFull[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// The expected user's new connection is heard; another user's broadcasts of the same name (one
// at the bus's cap among them) and its message addressed to the listener never reach the
// listener at all: the daemon routes it nothing of theirs, so they cannot fill its queue.
TEST_F(FromUserTest, TheListenerReadsTheExpectedSenderAloneAndNobodyElseCanAddressIt) {
    Pipe listenerName, otherDone, goExpected, expectedOpen, goPublish, expectedDone, finish;
    Peer other([&] {
        if (!zeltest::BecomeUser(kOther)) {
            return 90;
        }
        const std::string listener = listenerName.Read();
        TidewireHandle bus = OpenInPeer();
        if (bus == nullptr) {
            return 1;
        }
        TidewireMessageHeader header = Template();
        const std::u16string atCap(18'000'000, u'x');
        for (const std::u16string& payload : {std::u16string(u"small"), atCap}) {
            if (lib_->publish(bus, &header, u"test.state", u"other", payload.c_str()) != 0) {
                return 2;
            }
        }
        if (lib_->close(bus) != 0) {
            return 3;
        }
        DBusConnection* raw = JoinBusRaw(Address("/bus/address"));
        if (raw == nullptr) {
            return 4;
        }
        otherDone.Write(SendTo(raw, listener));
        LeaveBusRaw(raw);
        return 0;
    });
    Peer expected([&] {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        goExpected.Read();
        TidewireHandle bus = OpenInPeer();
        if (bus == nullptr) {
            return 1;
        }
        expectedOpen.Write("open");
        goPublish.Read();
        TidewireMessageHeader header = Template();
        if (lib_->publish(bus, &header, u"test.state", u"expected", u"state") != 0 ||
            lib_->publish(bus, &header, u"test.other", u"expected", u"not subscribed") != 0 ||
            lib_->publish(bus, &header, u"test.state", u"expected", u"end") != 0) {
            return 1;
        }
        expectedDone.Write("sent");
        finish.Read();
        return lib_->close(bus) == 0 ? 0 : 3;
    });

    std::unique_ptr<tidewire::Bus> receiver;
    Recorder states;
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(OpenSubscribed(receiver, states, id));
    const std::string listener = receiver->ListenerName();

    // The other user sends while the listener has its rule for the expected sender.
    goExpected.Write("go");
    EXPECT_EQ(expectedOpen.Read(), "open");
    listenerName.Write(listener);
    EXPECT_EQ(otherDone.Read(), DBUS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(other.Wait(), 0);

    goPublish.Write("go");
    EXPECT_EQ(expectedDone.Read(), "sent");
    ASSERT_TRUE(states.WaitFor(2));
    const std::vector<Received> items = states.Items();
    ASSERT_EQ(items.size(), 2u);
    // Deliveries to one subscription may run in any order.
    EXPECT_EQ(items[0].payload + items[1].payload,
              items[0].payload == u"end" ? u"endstate" : u"stateend");
    for (const Received& item : items) {
        EXPECT_EQ(OriginatorUid(item.header), uint32_t(kExpected));
        EXPECT_EQ(OriginatorPid(item.header), uint32_t(expected.pid()));
    }
    // What the daemon routed to the listener: the expected sender's two messages of the name.
    EXPECT_EQ(receiver->ListenerMessagesRead(), 2u);
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    finish.Write("done");
    EXPECT_EQ(expected.Wait(), 0);
    EXPECT_EQ(receiver->Close(), 0u);
}

// A handle that expects a user and never acknowledges holds that user's new connections for
// 2 s at most: the registry's serving of other users never waits on a root handle beyond that.
TEST_F(FromUserTest, TheRegistryHoldsANewcomerTwoSecondsAtMostForAHandleThatNeverAcknowledges) {
    Pipe go, took;
    Peer newcomer([&] {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        go.Read();
        const auto start = Clock::now();
        TidewireHandle bus = OpenInPeer();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        took.Write(std::to_string(ms));
        return bus != nullptr && lib_->close(bus) == 0 ? 0 : 1;
    });
    DBusConnection* rootBus = JoinBusRaw(Address("/bus/root/address"));
    DBusConnection* mute =
        JoinBusRaw(Address("/bus/address"));  // a listener that never acknowledges
    ASSERT_NE(rootBus, nullptr);
    ASSERT_NE(mute, nullptr);
    tidewire::MessageRef expect(
        dbus_message_new_method_call(tidewire::registry::kSharedName, tidewire::registry::kPath,
                                     tidewire::registry::kInterface, tidewire::registry::kExpect));
    const char* listener = dbus_bus_get_unique_name(mute);
    const dbus_uint32_t uid = kExpected;
    ASSERT_TRUE(dbus_message_append_args(expect.message, DBUS_TYPE_STRING, &listener,
                                         DBUS_TYPE_UINT32, &uid, DBUS_TYPE_INVALID));
    tidewire::Error error;
    tidewire::MessageRef answer(
        dbus_connection_send_with_reply_and_block(rootBus, expect.message, 5000, &error.error));
    ASSERT_NE(answer.message, nullptr) << error.text();

    go.Write("go");
    const long ms = std::stol(took.Read());
    EXPECT_EQ(newcomer.Wait(), 0);
    EXPECT_GE(ms, 1500) << "the registration was not held for the listener";
    EXPECT_LT(ms, 8000) << "the registration was held past its bound";
    LeaveBusRaw(mute);
    LeaveBusRaw(rootBus);
}

// A process that is not root has no listener: its subscription from a user is an ordinary one
// that delivers that uid's messages alone, root's and another user's passed over.
TEST_F(FromUserTest, WithoutTheRootLinkOnlyThatUsersMessagesAreDelivered) {
    Pipe subscribed, goOther, otherSent, report;
    Peer receiver([&] {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
        Recorder states;
        if (bus == nullptr ||
            bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kOther) == 0) {
            return 1;
        }
        subscribed.Write("subscribed");
        states.WaitFor(1);
        // Root's message was sent before the other user's, so it was read (and passed over) first.
        std::string payloads;
        for (const Received& item : states.Items()) {
            payloads += std::string(item.payload.begin(), item.payload.end()) + ";";
        }
        report.Write(payloads + (bus->ListenerName().empty() ? "no listener" : "listener"));
        return bus->Close() == 0 ? 0 : 3;
    });
    Peer other([&] { return PublishOnce(kOther, goOther, u"other", u"from-other", otherSent); });
    ASSERT_EQ(subscribed.Read(), "subscribed");
    TidewireHandle root = Open();
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(root, &header, u"test.state", u"root", u"from-root"), 0u);
    goOther.Write("go");
    EXPECT_EQ(otherSent.Read(), "sent");
    EXPECT_EQ(report.Read(), "from-other;no listener");
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(receiver.Wait(), 0);
}

// The root bus and the shared bus number their connections alike (":1.N"), so a handle's name on
// the root bus is also a connection's name on the shared bus. Another user who holds the shared
// bus's connection of that name and leaves once root expects a user must not undo root's
// expectation: the expected user's new connection is still heard.
TEST_F(FromUserTest, AnotherUsersDepartureOfTheHandlesNameOnTheSharedBusKeepsTheExpectation) {
    constexpr int kHeld = 100;  // within the bus's connections per user
    Pipe held, leave, left, goExpected, expectedDone, finish;
    Peer other([&] {
        if (!zeltest::BecomeUser(kOther)) {
            return 90;
        }
        std::vector<DBusConnection*> connections;
        std::string names;
        for (int i = 0; i < kHeld; ++i) {
            DBusConnection* connection = JoinBusRaw(Address("/bus/address"));
            if (connection == nullptr) {
                break;
            }
            names += std::string(dbus_bus_get_unique_name(connection)) + " ";
            connections.push_back(connection);
        }
        held.Write(names);
        leave.Read();
        std::vector<std::string> gone;
        for (DBusConnection* connection : connections) {
            gone.push_back(dbus_bus_get_unique_name(connection));
            LeaveBusRaw(connection);
        }
        // The daemon has told the registry of every departure once none of the names has an
        // owner any more (it announces a departure before it answers a later call).
        DBusConnection* probe = JoinBusRaw(Address("/bus/address"));
        for (const std::string& name : gone) {
            tidewire::Error error;
            while (dbus_bus_name_has_owner(probe, name.c_str(), &error.error)) {
                ::usleep(1000);
            }
        }
        LeaveBusRaw(probe);
        left.Write("left");
        return 0;
    });
    Peer expected([&] {
        return PublishOnce(kExpected, goExpected, u"expected", u"state", expectedDone, &finish);
    });
    const std::string names = held.Read();
    ASSERT_NE(names.find(":1."), std::string::npos) << names;

    std::unique_ptr<tidewire::Bus> receiver;
    Recorder states;
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(OpenSubscribed(receiver, states, id));
    leave.Write("leave");
    ASSERT_EQ(left.Read(), "left");
    EXPECT_EQ(other.Wait(), 0);

    goExpected.Write("go");
    EXPECT_EQ(expectedDone.Read(), "sent");
    EXPECT_TRUE(states.WaitFor(1, std::chrono::seconds(5)))
        << "the expected user's message never came; the other user's connections were " << names;
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    finish.Write("done");
    EXPECT_EQ(expected.Wait(), 0);
    EXPECT_EQ(receiver->Close(), 0u);
}

// A user the bus is open to holds the shared daemon's accepting (connects that never
// authenticate): the first subscription from a user waits for the listener 2 s at most, the later
// ones not at all, and the handle keeps one thread opening it, however many subscriptions wait
// for it. A waiting subscription is ended cleanly, and the handle closes without waiting for the
// connect; the opening that ends after the handle is gone touches nothing of it.
TEST_F(FromUserTest, HeldConnectsCostAHandleOneListenerOpeningHoweverManySubscribe) {
    Pipe ready;
    Peer holder([&] {
        return zeltest::HoldConnectsThatNeverAuthenticate(SocketFolder() + "/socket", kOther, 6000,
                                                          [&] { ready.Write("held"); });
    });
    ASSERT_EQ(ready.Read(), "held");
    std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
    ASSERT_NE(bus, nullptr);
    Recorder states;
    std::vector<uint32_t> ids;
    ids.push_back(bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected));
    const size_t afterFirst = ThreadCount();
    for (int i = 0; i < 3; ++i) {
        ids.push_back(
            bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected));
    }
    for (uint32_t id : ids) {
        EXPECT_NE(id, 0u);
    }
    EXPECT_EQ(bus->ListenerName(), "");
    EXPECT_EQ(ThreadCount(), afterFirst) << "a subscription started another listener opening";
    EXPECT_EQ(bus->Unsubscribe(ids[1]), 0u);
    EXPECT_EQ(bus->Unsubscribe(ids[1]), uint32_t(TIDEWIRE_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(bus->Close(), 0u);
    bus.reset();
    ::kill(holder.pid(), SIGKILL);
    holder.Wait();
    // The opening thread (and the handle's own shared join) connect once the holder is gone, and
    // end.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (ThreadCount() > 1 && Clock::now() < deadline) {
        ::usleep(10'000);
    }
    EXPECT_EQ(ThreadCount(), 1u);
}

// A user the bus is open to holds the shared daemon's accepting while root subscribes from another
// user: the subscription is made and waits for its listener, never by name, so the holder's
// broadcasts of the name (one at the cap) reach no queue of root's. Once the holder lets go the
// listener is taken in the background, and the expected user's connections are heard: one that
// was on the bus before, one that joined while the listener was being opened (from their rule on)
// and one that joins after (from its first message).
TEST_F(FromUserTest, HeldConnectsLeaveASubscriptionWaitingForItsListenerNeverOnTheName) {
    Pipe goHold, held, otherGo, otherSays, goBefore, goMeanwhile, goAfter;
    Pipe commands[3], answers[3];
    Peer holder([&] {
        goHold.Read();
        return zeltest::HoldConnectsThatNeverAuthenticate(SocketFolder() + "/socket", kOther, 6000,
                                                          [&] { held.Write("held"); });
    });
    Peer other([&] {
        if (!zeltest::BecomeUser(kOther)) {
            return 90;
        }
        TidewireHandle bus = OpenInPeer();
        otherSays.Write(bus != nullptr ? "open" : "no bus");
        otherGo.Read();
        TidewireMessageHeader header = Template();
        const std::u16string atCap(18'000'000, u'x');
        for (const std::u16string& payload : {std::u16string(u"small"), atCap}) {
            if (lib_->publish(bus, &header, u"test.state", u"other", payload.c_str()) != 0) {
                return 2;
            }
        }
        // Its close writes what it sent to the daemon first.
        const bool closed = lib_->close(bus) == 0;
        otherSays.Write("sent");
        return closed ? 0 : 3;
    });
    Peer before([&] { return PublishOnCommand(kExpected, goBefore, commands[0], answers[0]); });
    Peer meanwhile(
        [&] { return PublishOnCommand(kExpected, goMeanwhile, commands[1], answers[1]); });
    Peer after([&] { return PublishOnCommand(kExpected, goAfter, commands[2], answers[2]); });

    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    // (A process whose earlier join was slow does not wait for the next.)
    const auto joined = Clock::now() + std::chrono::seconds(10);
    while (!receiver->OnSharedBus() && Clock::now() < joined) {
        ::usleep(10'000);
    }
    ASSERT_TRUE(receiver->OnSharedBus());
    ASSERT_EQ(otherSays.Read(), "open");
    goBefore.Write("go");
    ASSERT_EQ(answers[0].Read(), "open");
    goHold.Write("go");
    ASSERT_EQ(held.Read(), "held");

    Recorder states;
    const uint32_t id =
        receiver->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(receiver->ListenerName(), "") << "the shared bus took the listener while held";
    goMeanwhile.Write("go");  // its connect waits with the listener's
    otherGo.Write("go");
    EXPECT_EQ(otherSays.Read(), "sent");
    EXPECT_EQ(other.Wait(), 0);
    ::kill(holder.pid(), SIGKILL);
    holder.Wait();

    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (receiver->ListenerName().empty() && Clock::now() < deadline) {
        ::usleep(20'000);
    }
    ASSERT_FALSE(receiver->ListenerName().empty()) << "the listener was never taken";
    ASSERT_EQ(answers[1].Read(), "open");
    goAfter.Write("go");
    ASSERT_EQ(answers[2].Read(), "open");

    // Each connection's messages are heard once the listener has its rule: what the first two
    // sent before that is lost, what the last sends is heard from its first message on.
    const auto heardFrom = [&](pid_t pid, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        do {
            for (const Received& item : states.Items()) {
                if (OriginatorPid(item.header) == uint32_t(pid)) {
                    return true;
                }
            }
            ::usleep(10'000);
        } while (Clock::now() < until);
        return false;
    };
    struct Connection {
        const char* what;
        pid_t pid;
        int tries;
    };
    const Connection connections[] = {{"on the bus before", before.pid(), 50},
                                      {"joined meanwhile", meanwhile.pid(), 50},
                                      {"joined after", after.pid(), 1}};
    for (int peer = 0; peer < 3; ++peer) {
        const Connection& connection = connections[peer];
        bool heard = false;
        for (int i = 0; i < connection.tries && !heard; ++i) {
            commands[peer].Write("publish");
            ASSERT_EQ(answers[peer].Read(), "sent");
            heard = heardFrom(connection.pid,
                              std::chrono::milliseconds(connection.tries > 1 ? 200 : 5000));
        }
        EXPECT_TRUE(heard) << "the connection " << connection.what << " was not heard";
        commands[peer].Write("finish");
    }
    for (const Received& item : states.Items()) {
        EXPECT_EQ(OriginatorUid(item.header), uint32_t(kExpected));
    }
    // No rule by name on the handle's own shared connection: nothing of the name came there.
    EXPECT_EQ(receiver->SharedMessagesRead(), 0u);
    EXPECT_EQ(before.Wait(), 0);
    EXPECT_EQ(meanwhile.Wait(), 0);
    EXPECT_EQ(after.Wait(), 0);
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    EXPECT_EQ(receiver->Close(), 0u);
}

// Another user fills the registry's queue at the shared daemon while the registry is stopped for
// `stopped` and the expected user's new connection opens (its registrations refused for a full
// queue tried again for retryMs, or the default 5 s when null). The connection registers on its
// own name, whose queue nobody else fills, so once the registry runs again it is recorded and
// announced, and root's subscription from the expected user hears its first message.
void FromUserTest::JoinWhileAnotherUserFillsTheSharedQueue(const char* retryMs,
                                                           std::chrono::milliseconds stopped) {
    const std::string shared = Address("/bus/address");
    Pipe fill, fillerSays, go, commands, answers;
    Peer filler([&] { return FillRegistryQueue(shared, fill, fillerSays); });
    Peer expected([&] {
        if (retryMs != nullptr) {
            ::setenv(tidewire::kRegistryRetryVariable, retryMs, 1);
        }
        return PublishOnCommand(kExpected, go, commands, answers);
    });
    std::unique_ptr<tidewire::Bus> receiver;
    Recorder states;
    uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(OpenSubscribed(receiver, states, id));

    pid_t registry = 0;
    std::ifstream(root() + "/bus/registry.pid") >> registry;
    ASSERT_GT(registry, 0);
    {
        FrozenProcess frozen(registry);
        fill.Write("go");
        ASSERT_EQ(fillerSays.Read(), kQueueFull) << "the queue did not fill";
        go.Write("go");
        ::usleep(useconds_t(std::chrono::microseconds(stopped).count()));
    }
    ASSERT_EQ(answers.Read(), "open");
    commands.Write("publish");
    ASSERT_EQ(answers.Read(), "sent");
    const bool heard = HeardFrom(states, expected.pid());
    commands.Write("finish");
    fill.Write("finish");
    EXPECT_EQ(filler.Wait(), 0);
    EXPECT_EQ(expected.Wait(), 0);
    EXPECT_TRUE(heard) << "the expected user's first message was not heard";
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    EXPECT_EQ(receiver->Close(), 0u);
}

// The registry stopped for 500 ms, time for the connection's first registration to meet a full
// queue, were it on the shared name.
TEST_F(FromUserTest, AnotherUserFillingTheRegistrysQueueDoesNotCostTheExpectedUsersNewConnection) {
    JoinWhileAnotherUserFillsTheSharedQueue(nullptr, std::chrono::milliseconds(500));
}

// The queue kept full five times as long as the expected user's process tries a registration
// again (cut to 200 ms, so the test need not wait out the 5 s): on the shared name the connection
// would be left unrecorded.
TEST_F(FromUserTest, AnotherUserKeepingTheSharedQueueFullCostsTheExpectedUserNoRegistration) {
    JoinWhileAnotherUserFillsTheSharedQueue("200", std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace keelbasetest
