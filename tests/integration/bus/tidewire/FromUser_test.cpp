// A root handle's subscription limited to one user's new connections (TidewireSubscribeFromUser):
// its listener reads the expected sender's messages and nothing of another user's, broadcast at
// the bus's cap or sent to the listener itself; the registry holds the newcomer's registration
// until the listener has its rule, and 2 s at most when it never acknowledges.
#include <dbus/dbus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/Bus.h"
#include "core/DBusOwners.h"
#include "core/Registry.h"
#include "core/WireMessage.h"
#include "support/BusTestSupport.h"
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
};

// A raw connection of the calling process to a bus (registered, nothing else).
DBusConnection* Join(const std::string& address) {
    tidewire::Error error;
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error.error);
    if (connection != nullptr && !dbus_bus_register(connection, &error.error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

void Leave(DBusConnection* connection) {
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
}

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
        DBusConnection* raw = Join(Address("/bus/address"));
        if (raw == nullptr) {
            return 4;
        }
        otherDone.Write(SendTo(raw, listener));
        Leave(raw);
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

    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    Recorder states;
    const uint32_t id =
        receiver->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    ASSERT_NE(id, 0u);
    const std::string listener = receiver->ListenerName();
    ASSERT_EQ(listener.rfind(":1.", 0), 0u) << listener;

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
    DBusConnection* rootBus = Join(Address("/bus/root/address"));
    DBusConnection* mute = Join(Address("/bus/address"));  // a listener that never acknowledges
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
    Leave(mute);
    Leave(rootBus);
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
            DBusConnection* connection = Join(Address("/bus/address"));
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
            Leave(connection);
        }
        // The daemon has told the registry of every departure once none of the names has an
        // owner any more (it announces a departure before it answers a later call).
        DBusConnection* probe = Join(Address("/bus/address"));
        for (const std::string& name : gone) {
            tidewire::Error error;
            while (dbus_bus_name_has_owner(probe, name.c_str(), &error.error)) {
                ::usleep(1000);
            }
        }
        Leave(probe);
        left.Write("left");
        return 0;
    });
    Peer expected([&] {
        return PublishOnce(kExpected, goExpected, u"expected", u"state", expectedDone, &finish);
    });
    const std::string names = held.Read();
    ASSERT_NE(names.find(":1."), std::string::npos) << names;

    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    Recorder states;
    const uint32_t id =
        receiver->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(receiver->ListenerName().empty());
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
// authenticate): each subscription from a user waits for the listener 2 s at most, and the handle
// keeps one thread opening it, however many subscriptions waited for it.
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
    (void)bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    const size_t afterFirst = ThreadCount();
    for (int i = 0; i < 3; ++i) {
        (void)bus->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    }
    EXPECT_EQ(bus->ListenerName(), "");
    EXPECT_EQ(ThreadCount(), afterFirst) << "a subscription started another listener opening";
    ::kill(holder.pid(), SIGKILL);
    holder.Wait();
}

}  // namespace
}  // namespace keelbasetest
