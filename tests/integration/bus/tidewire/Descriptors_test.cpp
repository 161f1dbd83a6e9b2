// No file descriptor crosses the bus: a message of another user that carries one never reaches a
// root subscriber (the daemons refuse such messages, and a handle drops one that came all the
// same), so another user cannot fill the descriptor table of root's processes through the bus.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/Bus.h"
#include "core/BusWire.h"
#include "core/DBusOwners.h"
#include "core/WireMessage.h"
#include "support/BusTestSupport.h"
#include "support/RawBusConnection.h"

namespace keelbasetest {
namespace {

// The bus's message, broadcast, with descriptors of /dev/null appended (none: a plain one); the
// caller owns it.
DBusMessage* Broadcast(const std::u16string& payload, int descriptors, uint32_t serial) {
    const TidewireMessageHeader header = Template();
    tidewire::WireFields fields;
    fields.name = "test.fd";
    fields.header = reinterpret_cast<const uint8_t*>(&header);
    fields.headerBytes = sizeof(header);
    fields.sender = reinterpret_cast<const uint8_t*>(payload.data());
    fields.senderBytes = payload.size() * 2;
    fields.payload = reinterpret_cast<const uint8_t*>(payload.data());
    fields.payloadBytes = payload.size() * 2;
    fields.serial = serial;
    tidewire::Error error;
    DBusMessage* message = tidewire::BuildWireMessage(fields, &error.error);
    for (int i = 0; i < descriptors && message != nullptr; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        dbus_message_append_args(message, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
        ::close(fd);
    }
    return message;
}

// Sends the message (taking it) and waits until the daemon has handled it (a round trip after it
// on the same connection); false when the daemon closed the connection instead.
bool SendAndSettle(DBusConnection* connection, DBusMessage* owned) {
    const tidewire::MessageRef message(owned);
    if (message.message == nullptr || !dbus_connection_send(connection, message.message, nullptr)) {
        return false;
    }
    tidewire::MessageRef ping(dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"));
    tidewire::Error error;
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, ping.message, 10000, &error.error));
    return reply.message != nullptr;
}

using DescriptorsTest = RootBusFixture;

TEST_F(DescriptorsTest, AnotherUsersMessageCarryingADescriptorNeverReachesARootSubscriber) {
    Pipe go, done;
    Peer user([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        std::ifstream in(root() + "/bus/address");
        std::string address;
        std::getline(in, address);
        go.Read();
        // One connection sends descriptors (the daemon may close it for that); once the daemon
        // handled them, another sends a plain message that comes after them if they came at all.
        DBusConnection* carrier = JoinBusRaw(address);
        DBusConnection* plain = JoinBusRaw(address);
        if (carrier == nullptr || plain == nullptr) {
            return 1;
        }
        for (int descriptors : {1, 16}) {
            SendAndSettle(carrier, Broadcast(u"with descriptors", descriptors, 10 + descriptors));
        }
        const bool sent = SendAndSettle(plain, Broadcast(u"plain", 0, 1));
        done.Read();
        LeaveBusRaw(carrier);
        LeaveBusRaw(plain);
        return sent ? 0 : 2;
    });
    std::unique_ptr<tidewire::Bus> bus = tidewire::Bus::Open();
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(bus->OnSharedBus());
    Recorder received;
    ASSERT_NE(bus->Subscribe(&received, &Recorder::OnMessage, u"test.fd", false), 0u);
    go.Write("go");
    ASSERT_TRUE(received.WaitFor(1, 30s));
    done.Write("done");
    EXPECT_EQ(user.Wait(), 0);
    EXPECT_EQ(bus->Close(), 0u);
    const std::vector<Received> items = received.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].payload, u"plain");
}

}  // namespace
}  // namespace keelbasetest
