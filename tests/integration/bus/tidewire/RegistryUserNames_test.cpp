// Each user's own name at the credentials registry (org.zel.Tidewire.Registry.User<uid>) and its
// notices name: who may address and own them, what the registry serves there, and a bus whose
// registry has no such names, where the users' calls go to the shared name as before.
#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Bus.h"
#include "core/DBusOwners.h"
#include "core/Registry.h"
#include "support/BusTestSupport.h"
#include "support/RawBusConnection.h"

namespace keelbasetest {
// (Its own namespace: the test files of this folder may be compiled as one.)
namespace usernames {
namespace {

namespace registry = tidewire::registry;
using Clock = std::chrono::steady_clock;

constexpr uid_t kExpected = zeltest::kNobodyId;
constexpr uid_t kOther = 1;  // "daemon"

// A raw connection of this process to the machine's shared bus, left at the end of its scope.
struct Joined {
    explicit Joined(const std::string& root) {
        std::ifstream in(root + "/bus/address");
        std::string address;
        std::getline(in, address);
        connection = JoinBusRaw(address);
    }
    ~Joined() { LeaveBusRaw(connection); }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    DBusConnection* connection = nullptr;
};

// Sends a message that asks for an answer (a registry method, or a signal to a unique name): the
// error's name, or "answered".
std::string Ask(DBusConnection* connection, DBusMessage* message) {
    dbus_message_set_no_reply(message, FALSE);
    tidewire::Error error;
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, message, 3000, &error.error));
    dbus_message_unref(message);
    if (dbus_error_is_set(&error.error)) {
        return dbus_error_has_name(&error.error, DBUS_ERROR_NO_REPLY) ? "answered"
                                                                      : error.error.name;
    }
    return "answered";
}

std::string CallRegistry(DBusConnection* connection, const std::string& name, const char* method,
                         const char* argument = nullptr) {
    DBusMessage* call =
        dbus_message_new_method_call(name.c_str(), registry::kPath, registry::kInterface, method);
    if (argument != nullptr) {
        dbus_message_append_args(call, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    }
    dbus_message_set_auto_start(call, FALSE);
    return Ask(connection, call);
}

// The unique name of a well-known name's owner, or "" when it has none.
std::string OwnerOf(DBusConnection* connection, const std::string& name) {
    const char* wellKnown = name.c_str();
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    dbus_message_append_args(call, DBUS_TYPE_STRING, &wellKnown, DBUS_TYPE_INVALID);
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, call, 3000, nullptr));
    dbus_message_unref(call);
    const char* owner = nullptr;
    if (reply.message == nullptr || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_STRING,
                                                           &owner, DBUS_TYPE_INVALID)) {
        return "";
    }
    return owner;
}

// The bus open to nobody and daemon, started by root.
class RegistryUserNamesTest : public RootBusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
};

// What another user (kOther) may do with the registry's names: its own and the shared one are
// served; the expected user's, the notices' and their owners' unique names are refused by the
// daemon; and no name of the registry's may be owned by it, served or not.
TEST_F(RegistryUserNamesTest, EachUserReachesItsOwnNameAloneAndOnlyRootOwnsThem) {
    enum class Kind { Lookup, Register, SignalToOwner, Own };
    const struct {
        const char* what;
        Kind kind;
        std::string name;
        std::string expected;
    } cases[] = {
        {"a look-up on its own name", Kind::Lookup, registry::UserName(kOther), registry::kUnknown},
        {"a look-up on the shared name", Kind::Lookup, registry::kName, registry::kUnknown},
        {"a look-up on the expected user's name", Kind::Lookup, registry::UserName(kExpected),
         DBUS_ERROR_ACCESS_DENIED},
        {"a registration on the expected user's name", Kind::Register,
         registry::UserName(kExpected), DBUS_ERROR_ACCESS_DENIED},
        {"a look-up on the notices' name", Kind::Lookup, registry::kNoticesName,
         DBUS_ERROR_ACCESS_DENIED},
        {"a registration on root's name", Kind::Register, registry::UserName(0),
         DBUS_ERROR_ACCESS_DENIED},
        {"a signal to root's name's owner", Kind::SignalToOwner, registry::UserName(0),
         DBUS_ERROR_ACCESS_DENIED},
        {"a signal to the expected user's name's owner", Kind::SignalToOwner,
         registry::UserName(kExpected), DBUS_ERROR_ACCESS_DENIED},
        {"a signal to the notices' owner", Kind::SignalToOwner, registry::kNoticesName,
         DBUS_ERROR_ACCESS_DENIED},
        {"owning its own name", Kind::Own, registry::UserName(kOther), DBUS_ERROR_ACCESS_DENIED},
        {"owning the expected user's name", Kind::Own, registry::UserName(kExpected),
         DBUS_ERROR_ACCESS_DENIED},
        {"owning an unserved user's name", Kind::Own, registry::UserName(4242),
         DBUS_ERROR_ACCESS_DENIED},
        {"owning the notices' name", Kind::Own, registry::kNoticesName, DBUS_ERROR_ACCESS_DENIED},
    };
    Pipe results;
    Peer other([&] {
        if (!zeltest::BecomeUser(kOther)) {
            return 90;
        }
        Joined joined(root());
        if (joined.connection == nullptr) {
            return 1;
        }
        for (const auto& c : cases) {
            std::string got;
            if (c.kind == Kind::Lookup) {
                got = CallRegistry(joined.connection, c.name, registry::kLookup, ":1.0");
            } else if (c.kind == Kind::Register) {
                got = CallRegistry(joined.connection, c.name, registry::kRegister);
            } else if (c.kind == Kind::SignalToOwner) {
                const std::string owner = OwnerOf(joined.connection, c.name);
                DBusMessage* signal = dbus_message_new_signal("/t", "org.zel.Test", "Poke");
                dbus_message_set_destination(signal, owner.empty() ? ":1.0" : owner.c_str());
                got = owner.empty() ? "no owner" : Ask(joined.connection, signal);
            } else {
                tidewire::Error error;
                const int owned = dbus_bus_request_name(joined.connection, c.name.c_str(),
                                                        DBUS_NAME_FLAG_DO_NOT_QUEUE, &error.error);
                got = owned == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ? "owned"
                      : dbus_error_is_set(&error.error)              ? error.error.name
                                                                     : "not owned";
            }
            results.Write(got);
        }
        return 0;
    });
    for (const auto& c : cases) {
        EXPECT_EQ(results.Read(), c.expected) << c.what;
    }
    EXPECT_EQ(other.Wait(), 0);
}

// Root may address a user's name (the daemon lets it), but the registry serves there that uid's
// calls alone: root's registration is refused and records nothing, and is recorded on root's own
// name; the user's own is recorded with the daemon's credentials.
TEST_F(RegistryUserNamesTest, AUsersNameServesThatUidAlone) {
    Pipe go, says;
    Peer expected([&] {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        Joined joined(root());
        if (joined.connection == nullptr) {
            return 1;
        }
        go.Read();
        says.Write(dbus_bus_get_unique_name(joined.connection));
        says.Write(
            CallRegistry(joined.connection, registry::UserName(kExpected), registry::kRegister));
        go.Read();
        return 0;
    });
    Joined rootJoined(root());
    ASSERT_NE(rootJoined.connection, nullptr);
    DBusConnection* connection = rootJoined.connection;
    const std::string self = dbus_bus_get_unique_name(connection);
    EXPECT_EQ(CallRegistry(connection, registry::UserName(kExpected), registry::kRegister),
              DBUS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(CallRegistry(connection, registry::kName, registry::kLookup, self.c_str()),
              registry::kUnknown)
        << "a refused registration was recorded";
    // Root has a name of its own as well, whose queue no other user fills.
    EXPECT_EQ(CallRegistry(connection, registry::UserName(0), registry::kRegister), "answered");
    EXPECT_EQ(CallRegistry(connection, registry::kName, registry::kLookup, self.c_str()),
              "answered");

    go.Write("go");
    const std::string newcomer = says.Read();
    EXPECT_EQ(says.Read(), "answered");
    // The record's uid, as the registry gives it on the shared name.
    const char* name = newcomer.c_str();
    DBusMessage* lookup = dbus_message_new_method_call(registry::kName, registry::kPath,
                                                       registry::kInterface, registry::kLookup);
    dbus_message_append_args(lookup, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    tidewire::Error error;
    tidewire::MessageRef record(
        dbus_connection_send_with_reply_and_block(connection, lookup, 3000, &error.error));
    dbus_message_unref(lookup);
    ASSERT_NE(record.message, nullptr) << error.text();
    dbus_uint32_t uid = 0;
    dbus_uint32_t pid = 0;
    dbus_uint32_t session = 0;
    ASSERT_TRUE(dbus_message_get_args(record.message, nullptr, DBUS_TYPE_UINT32, &uid,
                                      DBUS_TYPE_UINT32, &pid, DBUS_TYPE_UINT32, &session,
                                      DBUS_TYPE_INVALID));
    EXPECT_EQ(uid, uint32_t(kExpected));
    EXPECT_EQ(pid, uint32_t(expected.pid()));
    go.Write("go");
    EXPECT_EQ(expected.Wait(), 0);
}

// A bus whose registry serves no user on a name of its own (as one run by an older start-bus):
// the registry is started through a wrapper that drops --user-uids.
class BusWithoutUserNamesTest : public RegistryUserNamesTest {
protected:
    void SetUp() override {
        wrapper_ = root() + "/registry-without-user-names";
        const std::string registry =
            std::filesystem::path(TIDEWIRE_START_BUS).parent_path() / "tidewire-registry";
        std::ofstream(wrapper_) << "#!/bin/bash\nargs=()\n"
                                   "while (($#)); do\n"
                                   "  if [[ $1 == --user-uids ]]; then shift 2; continue; fi\n"
                                   "  args+=(\"$1\"); shift\n"
                                   "done\n"
                                   "exec '"
                                << registry << "' \"${args[@]}\"\n";
        ::chmod(wrapper_.c_str(), 0755);
        RegistryUserNamesTest::SetUp();
    }
    std::vector<std::string> DaemonArguments() const override {
        std::vector<std::string> args = RegistryUserNamesTest::DaemonArguments();
        args.insert(args.end(), {"--registry", wrapper_});
        return args;
    }

    std::string wrapper_;
};

// Without a name of its own, a user's new connection registers on the shared name: root's
// subscription from that user is told of it and hears its first message.
TEST_F(BusWithoutUserNamesTest, AUsersConnectionRegistersOnTheSharedName) {
    Pipe go, sent, finish;
    Peer expected([&] {
        if (!zeltest::BecomeUser(kExpected)) {
            return 90;
        }
        go.Read();
        TidewireHandle bus = OpenInPeer();
        TidewireMessageHeader header = Template();
        if (bus == nullptr || lib_->publish(bus, &header, u"test.state", u"expected", u"s") != 0) {
            return 1;
        }
        sent.Write("sent");
        finish.Read();
        return lib_->close(bus) == 0 ? 0 : 3;
    });
    {
        Joined joined(root());
        ASSERT_NE(joined.connection, nullptr);
        ASSERT_NE(OwnerOf(joined.connection, registry::kName), "");
        ASSERT_EQ(OwnerOf(joined.connection, registry::UserName(kExpected)), "")
            << "the registry serves the user on a name of its own";
    }
    std::unique_ptr<tidewire::Bus> receiver = tidewire::Bus::Open();
    ASSERT_NE(receiver, nullptr);
    Recorder states;
    const uint32_t id =
        receiver->SubscribeFromUser(&states, &Recorder::OnMessage, u"test.state", kExpected);
    ASSERT_NE(id, 0u);
    go.Write("go");
    EXPECT_EQ(sent.Read(), "sent");
    EXPECT_TRUE(states.WaitFor(1, std::chrono::seconds(5)))
        << "the user's first message was not heard";
    finish.Write("done");
    EXPECT_EQ(expected.Wait(), 0);
    EXPECT_EQ(receiver->Unsubscribe(id), 0u);
    EXPECT_EQ(receiver->Close(), 0u);
}

}  // namespace
}  // namespace usernames
}  // namespace keelbasetest
