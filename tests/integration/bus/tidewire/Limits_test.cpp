// The daemon's limits against what other users can fill: connections (no group of users takes
// root's), the message cap (the library and the daemon both refuse a larger message), and what
// another user's messages cost a receiver before its sender's share admits them.
#include <dbus/dbus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Bus.h"
#include "core/SenderBacklog.h"
#include "support/BusTestSupport.h"
#include "support/ChildProgram.h"

namespace keelbasetest {
namespace {

std::string BusAddress(const std::string& root) {
    std::ifstream file(root + "/bus/address");
    std::string address;
    std::getline(file, address);
    return address;
}

// Connections opened straight with libdbus (no threads, no registration), until the daemon
// refuses one or `most` are open; the daemon's words for the refusal in `refusal`.
struct RawConnections {
    std::vector<DBusConnection*> open;
    std::string refusal;

    RawConnections(const std::string& address, size_t most) {
        while (open.size() < most) {
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
            if (connection != nullptr && dbus_bus_register(connection, &error)) {
                open.push_back(connection);
                continue;
            }
            refusal = error.message != nullptr ? error.message : "(no error)";
            dbus_error_free(&error);
            if (connection != nullptr) {
                dbus_connection_close(connection);
                dbus_connection_unref(connection);
            }
            break;
        }
    }
    ~RawConnections() {
        for (DBusConnection* connection : open) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
    RawConnections(const RawConnections&) = delete;
    RawConnections& operator=(const RawConnections&) = delete;
};

// A bus open to two users besides root (nobody and daemon).
class ConnectionLimitsTest : public BusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
};

TEST_F(ConnectionLimitsTest, TwoUsersHoldingEveryConnectionTheyMayLeaveRootItsOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    ::chmod(root().c_str(), 0755);
    // Each user opens connections until the daemon refuses one, and holds them.
    struct Holder {
        uid_t uid;
        Pipe result, release;
        std::unique_ptr<Peer> peer;
    };
    Holder holders[] = {{zeltest::kNobodyId, {}, {}, nullptr}, {1, {}, {}, nullptr}};
    const std::string address = BusAddress(root());
    for (Holder& holder : holders) {
        holder.peer = std::make_unique<Peer>([&holder, address] {
            if (!zeltest::BecomeUser(holder.uid)) {
                return 90;
            }
            RawConnections held(address, 1000);
            holder.result.Write(std::to_string(held.open.size()) + " " + held.refusal);
            holder.release.Read();
            return 0;
        });
    }
    for (Holder& holder : holders) {
        const std::string result = holder.result.Read();
        EXPECT_EQ(result.substr(0, result.find(' ')), "128") << result;
        EXPECT_NE(result.find("The maximum number of active connections for UID " +
                              std::to_string(holder.uid)),
                  std::string::npos)
            << result;
    }

    // Root still joins the bus, and its messages go round.
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.root"), 0u);
    TidewireMessageHeader header = Template();
    ASSERT_EQ(lib_->publish(bus, &header, u"test.root", u"root", u"{}"), 0u);
    EXPECT_TRUE(received.WaitFor(1));

    for (Holder& holder : holders) {
        holder.release.Write("go");
        EXPECT_EQ(holder.peer->Wait(), 0);
    }
}

TEST_F(ConnectionLimitsTest, ARefusedClientNamesTheDaemonsRefusal) {
    // This user takes its every connection (the registry holds one already); the bus tool,
    // refused one more, says why.
    RawConnections held(BusAddress(root()), 1000);
    ASSERT_FALSE(held.refusal.empty()) << held.open.size() << " connections opened";
    zeltest::ChildProgram tool(ZEL_PATH_bus, {"publish", "test.refused", "{}"}, true);
    std::string output;
    for (std::string line = tool.ReadLine(); line != "<closed>" && line != "<timeout>";
         line = tool.ReadLine()) {
        output += line + "\n";
    }
    EXPECT_EQ(tool.Wait(), 1) << output;
    EXPECT_NE(output.find("the bus daemon refused the connection: The maximum number of active "
                          "connections for UID " +
                          std::to_string(::geteuid())),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("did not answer"), std::string::npos) << output;
}

using MessageCapTest = BusFixture;

// The largest message the system sends passes; past the cap the library refuses to send, and the
// daemon refuses such a message from any client (it closes that client's connection).
TEST_F(MessageCapTest, TheLargestAnswerPassesAndALargerMessageIsRefusedAtBothEnds) {
    TidewireHandle bus = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(bus, &received, &Recorder::OnMessage, u"test.large"), 0u);
    TidewireMessageHeader header = Template();

    // The show of a message answer at its cap, every byte of it a quote written as two units.
    const std::u16string largest((size_t(16) << 20) + (size_t(64) << 10), u'u');
    ASSERT_EQ(lib_->publish(bus, &header, u"test.large", u"p", largest.c_str()), 0u);
    ASSERT_TRUE(received.WaitFor(1, 60s));
    EXPECT_EQ(received.Items()[0].payload.size(), largest.size());

    const std::u16string tooLarge(size_t(18) << 20, u'x');
    EXPECT_EQ(lib_->publish(bus, &header, u"test.large", u"p", tooLarge.c_str()),
              TIDEWIRE_STATUS_INVALID_PARAMETER);

    // A client that sends one anyway is cut off by the daemon.
    RawConnections raw(BusAddress(root()), 1);
    ASSERT_EQ(raw.open.size(), 1u) << raw.refusal;
    DBusConnection* connection = raw.open[0];
    DBusMessage* signal =
        dbus_message_new_signal("/org/zel/Tidewire", "org.zel.Tidewire", "Message");
    ASSERT_NE(signal, nullptr);
    const std::vector<uint8_t> bytes((size_t(36) << 20) + 1, 'x');
    const uint8_t* data = bytes.data();
    ASSERT_TRUE(dbus_message_append_args(signal, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                                         int(bytes.size()), DBUS_TYPE_INVALID));
    ASSERT_TRUE(dbus_connection_send(connection, signal, nullptr));
    dbus_message_unref(signal);
    for (int i = 0; i < 600 && dbus_connection_get_is_connected(connection); ++i) {
        dbus_connection_read_write(connection, 100);
    }
    EXPECT_FALSE(dbus_connection_get_is_connected(connection));
}

using StrangerCostTest = BusOpenToNobodyFixture;

// Another user floods a receiver whose callbacks are held, from two processes: the receiver
// copies the texts of as many messages as that user's backlog admits (in deliveries, and in
// bytes for large messages), not of every message it reads, and holds no more of them than that.
TEST_F(StrangerCostTest, AnotherUsersMessagesBeyondItsShareAreNotCopied) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    DeliveryGate gate;
    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    // Held deliveries go on before the receiver closes, also when an assertion ends the test.
    struct OpenAtEnd {
        DeliveryGate& gate;
        ~OpenAtEnd() { gate.Open(); }
    } openAtEnd{gate};
    ASSERT_NE(receiver->Subscribe(&gate, &DeliveryGate::OnMessage, u"test.flood", false), 0u);

    struct Case {
        size_t payload;   // characters
        size_t admitted;  // at most, while the callbacks are held
    };
    const size_t perSenderBytes = tidewire::SenderBacklog::kDefaultPerSenderBytes;
    const Case cases[] = {
        {size_t(64) << 10, tidewire::SenderBacklog::kDefaultPerSender},
        // Messages just under 1 MiB: the bytes share admits four, whatever the places.
        {(size_t(512) << 10) - 16, perSenderBytes / (size_t(1) << 20)},
    };
    const std::string root = this->root();
    uint64_t copiedBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Two floods at a time, again until more were sent than the share admits (a loaded
        // machine sends fewer in a round).
        uint64_t sent = 0;
        for (int round = 0; round < 10 && sent <= 2 * c.admitted; ++round) {
            const auto floods = StartFloodsAsNobody(root, "test.flood", c.payload, 1500);
            for (auto& flood : floods) {
                ASSERT_EQ(flood->ReadLine(), "publishing");
                const std::string count = flood->ReadLine(60s);
                EXPECT_EQ(flood->Wait(), 0) << count;
                sent += std::stoull(count);
            }
        }
        const uint64_t perMessage = 2 * (c.payload + std::string("bus").size());
        ASSERT_GT(sent, 2 * c.admitted) << sent;
        EXPECT_LE(receiver->CopiedTextBytes() - copiedBefore, c.admitted * perMessage)
            << sent << " sent";
        EXPECT_LE(receiver->StrangersBytes(), std::max(c.admitted * perMessage, perSenderBytes))
            << sent << " sent";
        // The held deliveries run; the next case starts from an empty backlog.
        gate.Open();
        for (int i = 0; i < 6000 && receiver->StrangersBytes() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(receiver->StrangersBytes(), 0u);
        copiedBefore = receiver->CopiedTextBytes();
        std::lock_guard lock(gate.mutex);
        gate.open = false;
    }
    gate.Open();
    receiver->Close();
}

// Another user's connections that take every message of the bus and never read hold root's
// broadcasts in their queues at the daemon, each up to its bound, more than root's budget as a
// sender in all: root's messages to root still go through. With a root bus they go there, and
// root's publisher never waits for the shared bus that the stalled connections hold up (what it
// cannot queue there is dropped, for other users alone); without one, the daemon must still read
// root's messages and pass them on to everyone else.
TEST_F(StrangerCostTest, ConnectionsThatNeverReadDoNotStopRootsMessages) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ::chmod(root().c_str(), 0755);
    constexpr int kStalled = 3;  // three queues hold more than root's 64 MiB budget
    Pipe ready, release;
    const std::string address = BusAddress(root());
    Peer stalled([&] {
        if (!zeltest::BecomeUser(zeltest::kNobodyId)) {
            return 90;
        }
        RawConnections held(address, kStalled);
        for (DBusConnection* connection : held.open) {
            DBusError error;
            dbus_error_init(&error);
            dbus_bus_add_match(connection, "type='signal',interface='org.zel.Tidewire'", &error);
            if (dbus_error_is_set(&error)) {
                ready.Write(error.message);
                return 91;
            }
        }
        ready.Write(std::to_string(held.open.size()));
        release.Read();  // never reads the bus meanwhile
        return 0;
    });
    ASSERT_EQ(ready.Read(), std::to_string(kStalled));

    TidewireHandle publisher = Open();
    TidewireHandle listener = Open();
    Recorder after;
    ASSERT_NE(lib_->subscribe(listener, &after, &Recorder::OnMessage, u"test.after"), 0u);
    // More of root's broadcasts than the stalled queues hold together, then one more message.
    std::thread publishing([&] {
        TidewireMessageHeader header = Template();
        const std::u16string payload(size_t(512) << 10, u'x');  // 1 MiB
        for (int i = 0; i < kStalled * 40; ++i) {
            lib_->publish(publisher, &header, u"test.pinned", u"root", payload.c_str());
        }
        lib_->publish(publisher, &header, u"test.after", u"root", u"{}");
    });
    EXPECT_TRUE(after.WaitFor(1, 120s)) << "root's message after the broadcasts never came";
    release.Write("go");
    publishing.join();
    EXPECT_EQ(stalled.Wait(), 0);
}

// Another user broadcasts a name a root process subscribes to at the bus's cap, from two
// handles, so that process's queue at the shared daemon is full nearly all the time and an
// answer of the daemon queued there is dropped. Changing the process's rules (a subscription
// made, its subscriptions ended one by one, then the handle closed) never waits for such an
// answer.
TEST_F(StrangerCostTest, CapSizedBroadcastsOfASubscribedNameCostNoTimeAtSubscribe) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    DeliveryGate state;
    state.Open();
    std::vector<uint32_t> ids;
    for (const char16_t* name :
         {u"test.other.1", u"test.other.2", u"test.other.3", u"test.other.4", u"test.state"}) {
        ids.push_back(receiver->Subscribe(&state, &DeliveryGate::OnMessage, name, false));
        ASSERT_NE(ids.back(), 0u);
    }
    // Cap-sized: 18,000,000 characters.
    const auto floods = StartFloodsAsNobody(root(), "test.state", 18000000, 15000);
    for (auto& flood : floods) {
        ASSERT_EQ(flood->ReadLine(), "publishing");
    }
    // The flood fills the receiver's queue before its rules go (its deliveries may not come:
    // the look-ups of its senders are answered through that queue too).
    for (int i = 0; i < 200 && state.arrived.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const auto started = std::chrono::steady_clock::now();
    ids.push_back(receiver->Subscribe(&state, &DeliveryGate::OnMessage, u"test.later", false));
    EXPECT_NE(ids.back(), 0u);
    for (uint32_t id : ids) {
        EXPECT_EQ(receiver->Unsubscribe(id), TIDEWIRE_STATUS_SUCCESS);
    }
    receiver->Close();
    // Each answer dropped would cost the daemon-call limit (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    for (auto& flood : floods) {
        ::kill(flood->pid(), SIGKILL);
        flood->Wait();
    }
}

}  // namespace
}  // namespace keelbasetest
