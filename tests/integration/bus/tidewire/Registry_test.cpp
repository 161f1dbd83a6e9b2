// Stamping senders that have left the bus: the credentials registry that start-bus runs beside
// the daemon, and the bus without it.
#include <dbus/dbus.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/BusTestSupport.h"
#include "core/Registry.h"
#include "core/Sessions.h"

namespace keelbasetest {
namespace {

namespace registry = tidewire::registry;

// A connection's record as the registry gives it.
struct Record {
    dbus_uint32_t uid = 0;
    dbus_uint32_t pid = 0;
    dbus_uint32_t session = 0;
};

// A plain libdbus connection to the test machine's bus, for what the table does not show.
class RawConnection {
public:
    // rootBus: the root bus start-bus starts when root runs it (the shared bus when there is none).
    explicit RawConnection(const std::string& root, bool rootBus = false) {
        std::ifstream rootAddress(root + "/bus/root/address");
        std::ifstream file(root + (rootBus && rootAddress ? "/bus/root/address" : "/bus/address"));
        std::string address;
        std::getline(file, address);
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && !dbus_bus_register(connection_, &error)) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
        dbus_error_free(&error);
    }
    ~RawConnection() {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    DBusConnection* get() const { return connection_; }
    std::string UniqueName() const { return dbus_bus_get_unique_name(connection_); }

    bool NameHasOwner(const std::string& name) {
        return dbus_bus_name_has_owner(connection_, name.c_str(), nullptr);
    }
    // Calls a registry method; the reply, or null with the error name in errorName.
    DBusMessage* CallRegistry(const char* method, const char* argument, std::string& errorName) {
        DBusMessage* call = dbus_message_new_method_call(registry::kName, registry::kPath,
                                                         registry::kInterface, method);
        if (argument != nullptr) {
            dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(connection_, call, 10000, &error);
        dbus_message_unref(call);
        errorName = error.name != nullptr ? error.name : "";
        dbus_error_free(&error);
        return reply;
    }

    // The registry's record of a connection; nullopt with the error name in errorName.
    std::optional<Record> Lookup(const std::string& name, std::string& errorName) {
        DBusMessage* reply = CallRegistry(registry::kLookup, name.c_str(), errorName);
        if (reply == nullptr) {
            return std::nullopt;
        }
        Record record;
        const bool read = dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &record.uid,
                                                DBUS_TYPE_UINT32, &record.pid, DBUS_TYPE_UINT32,
                                                &record.session, DBUS_TYPE_INVALID);
        dbus_message_unref(reply);
        if (!read) {
            errorName = "a malformed record";
            return std::nullopt;
        }
        return record;
    }

private:
    DBusConnection* connection_ = nullptr;
};

using RegistryTest = BusFixture;

// The machine's bus without its registry.
class BusWithoutRegistryTest : public BusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--registry", "/nonexistent/tidewire-registry"};
    }
};

// Resumes a stopped process when the test ends, whatever happened in between.
struct ContinueOnExit {
    pid_t pid;
    ~ContinueOnExit() { ::kill(pid, SIGCONT); }
};

TEST_F(RegistryTest, MessageOfASenderThatExitedBeforeTheFirstLookupArrivesWithTheTrueStamps) {
    // The receiver is a process of its own, stopped while the sender publishes and exits, so it
    // looks the sender up only once the daemon has forgotten it.
    Pipe ready, report;
    Peer receiver([&] {
        TidewireHandle bus = OpenInPeer();
        Recorder received;
        if (bus == nullptr || lib_->subscribe(bus, &received, &Recorder::OnMessage,
                                              u"LoggedInUserEnvironmentCheck.Done") == 0) {
            return 1;
        }
        ready.Write("ready");
        if (!received.WaitFor(1, 30s)) {
            report.Write("nothing arrived");
            return 2;
        }
        const Received message = received.Items()[0];
        std::ostringstream text;
        text << OriginatorName(message.header) << ' ' << OriginatorPid(message.header) << ' '
             << OriginatorUid(message.header) << ' ' << message.header.sessionId << ' '
             << (message.payload == u"{\"done\":true}" ? "payload" : "wrong-payload");
        report.Write(text.str());
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    ContinueOnExit resume{receiver.pid()};

    // The sender says hello to the test first, which tells the test its unique name; then it
    // publishes the state once and exits at once, without closing its handle.
    Pipe go;
    Peer sender([&] {
        go.Read();
        TidewireHandle bus = OpenInPeer();
        TidewireMessageHeader header = Template();
        if (bus == nullptr || lib_->publish(bus, &header, u"test.hello", u"s", u"") != 0 ||
            lib_->publish(bus, &header, u"LoggedInUserEnvironmentCheck.Done", u"StatePublisher",
                          u"{\"done\":true}") != 0) {
            return 1;
        }
        return 0;
    });
    ASSERT_EQ(ready.Read(), "ready");
    ASSERT_EQ(::kill(receiver.pid(), SIGSTOP), 0);
    TidewireHandle observer = Open();
    Recorder hello;
    ASSERT_NE(lib_->subscribe(observer, &hello, &Recorder::OnMessage, u"test.hello"), 0u);
    go.Write("go");
    ASSERT_TRUE(hello.WaitFor(1));
    const std::string senderName = OriginatorName(hello.Items()[0].header);
    ASSERT_EQ(sender.Wait(), 0);
    // Root's message to root travels the root bus, where there is one.
    RawConnection raw(root(), true);
    ASSERT_NE(raw.get(), nullptr);
    for (int i = 0; i < 1000 && raw.NameHasOwner(senderName); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(raw.NameHasOwner(senderName)) << "the daemon still knows " << senderName;

    ASSERT_EQ(::kill(receiver.pid(), SIGCONT), 0);
    std::ostringstream expected;
    expected << senderName << ' ' << sender.pid() << ' ' << ::getuid() << ' '
             << tidewire::SessionOfProcess(::getpid()) << " payload";
    EXPECT_EQ(report.Read(), expected.str());
    EXPECT_EQ(receiver.Wait(), 0);
}

TEST_F(RegistryTest, RecordsOnlyTheCallerWithTheDaemonsCredentials) {
    RawConnection raw(root());
    ASSERT_NE(raw.get(), nullptr);
    const std::string self = raw.UniqueName();
    std::string errorName;

    // A connection that did not register is unknown to the registry.
    ASSERT_EQ(raw.CallRegistry(registry::kLookup, self.c_str(), errorName), nullptr);
    EXPECT_EQ(errorName, registry::kUnknown);

    // Register takes nothing: one that names a connection is refused and records nothing; a
    // plain one records the calling connection.
    EXPECT_EQ(raw.CallRegistry(registry::kRegister, self.c_str(), errorName), nullptr);
    EXPECT_EQ(errorName, DBUS_ERROR_INVALID_ARGS);
    EXPECT_EQ(raw.CallRegistry(registry::kLookup, self.c_str(), errorName), nullptr);
    EXPECT_EQ(errorName, registry::kUnknown);
    DBusMessage* registered = raw.CallRegistry(registry::kRegister, nullptr, errorName);
    ASSERT_NE(registered, nullptr) << errorName;
    dbus_message_unref(registered);
    const std::optional<Record> record = raw.Lookup(self, errorName);
    ASSERT_TRUE(record) << errorName;
    EXPECT_EQ(record->uid, ::getuid());
    EXPECT_EQ(record->pid, uint32_t(::getpid()));
    EXPECT_EQ(record->session, tidewire::SessionOfProcess(::getpid()));

    // Nobody else may serve the registry's name while it runs.
    DBusError error;
    dbus_error_init(&error);
    EXPECT_NE(
        dbus_bus_request_name(raw.get(), registry::kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error),
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    dbus_error_free(&error);
}

// Registrations made at once, each answered while the others wait for the daemon: every
// connection gets its own record, and one that left before its answer costs nothing.
TEST_F(RegistryTest, RegistrationsInFlightAreEachRecordedForTheirCaller) {
    constexpr int kConnections = 24;
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::vector<DBusPendingCall*> pending;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_unique<RawConnection>(root()));
        ASSERT_NE(connections.back()->get(), nullptr);
    }
    for (int i = 0; i < kConnections; ++i) {
        DBusMessage* call = dbus_message_new_method_call(registry::kName, registry::kPath,
                                                         registry::kInterface, registry::kRegister);
        DBusPendingCall* waiting = nullptr;
        ASSERT_TRUE(dbus_connection_send_with_reply(connections[i]->get(), call, &waiting, 10000));
        dbus_message_unref(call);
        dbus_connection_flush(connections[i]->get());
        pending.push_back(waiting);
        if (i == kConnections / 2) {
            connections[i].reset();  // leaves before its answer
        }
    }
    for (int i = 0; i < kConnections; ++i) {
        if (connections[i] == nullptr) {
            dbus_pending_call_unref(pending[i]);
            continue;
        }
        dbus_pending_call_block(pending[i]);
        DBusMessage* reply = dbus_pending_call_steal_reply(pending[i]);
        dbus_pending_call_unref(pending[i]);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(dbus_message_get_type(reply), DBUS_MESSAGE_TYPE_METHOD_RETURN) << i;
        dbus_message_unref(reply);
    }
    RawConnection asker(root());
    for (int i = 0; i < kConnections; ++i) {
        if (connections[i] == nullptr) {
            continue;
        }
        std::string errorName;
        const std::string name = connections[i]->UniqueName();
        const std::optional<Record> record = asker.Lookup(name, errorName);
        ASSERT_TRUE(record) << name << ": " << errorName;
        EXPECT_EQ(record->uid, ::getuid());
        EXPECT_EQ(record->pid, uint32_t(::getpid()));
    }
    // The registry still serves.
    std::string errorName;
    DBusMessage* registered = asker.CallRegistry(registry::kRegister, nullptr, errorName);
    ASSERT_NE(registered, nullptr) << errorName;
    dbus_message_unref(registered);
}

TEST_F(RegistryTest, OnlyTheBusOwnerMayServeTheRegistry) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    // A bus of its own that admits nobody and has no registry, so the name is free.
    zeltest::MachineRoot machine;
    ::chmod(machine.path().c_str(), 0755);
    BusDaemon daemon(machine.path(), {"--user", "nobody", "--registry", "/nonexistent/registry"});
    ASSERT_TRUE(daemon.started());
    Peer user([&] {
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        RawConnection raw(machine.path());
        if (raw.get() == nullptr) {
            return 11;
        }
        DBusError error;
        dbus_error_init(&error);
        const int reply =
            dbus_bus_request_name(raw.get(), registry::kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        const bool denied = reply == -1 && dbus_error_has_name(&error, DBUS_ERROR_ACCESS_DENIED);
        dbus_error_free(&error);
        return denied ? 0 : 12;
    });
    EXPECT_EQ(user.Wait(), 0);
}

TEST_F(BusWithoutRegistryTest, MessagesOfLiveSendersAreStillStampedByTheDaemon) {
    TidewireHandle receiver = Open();
    TidewireHandle sender = Open();
    Recorder received;
    ASSERT_NE(lib_->subscribe(receiver, &received, &Recorder::OnMessage, u"test.plain"), 0u);
    TidewireMessageHeader header = Template();
    header.sessionId = 77;
    ASSERT_EQ(lib_->publish(sender, &header, u"test.plain", u"s", u"x"), 0u);
    ASSERT_TRUE(received.WaitFor(1));
    const TidewireMessageHeader stamped = received.Items()[0].header;
    EXPECT_EQ(OriginatorPid(stamped), uint32_t(::getpid()));
    EXPECT_EQ(OriginatorUid(stamped), uint32_t(::getuid()));
    EXPECT_EQ(+stamped.sessionId, tidewire::SessionOfProcess(::getpid()));
}

}  // namespace
}  // namespace keelbasetest
