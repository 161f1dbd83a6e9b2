// Another user's floods of large calls on the credentials registry's names: once the flood
// stops, the registry answers a normal call on the shared name and on the flooder's own.
#include <dbus/dbus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/DBusOwners.h"
#include "core/Registry.h"
#include "support/BusTestSupport.h"
#include "support/RawBusConnection.h"

namespace keelbasetest {
// (Its own namespace: the test files of this folder may be compiled as one.)
namespace registryflood {
namespace {

namespace registry = tidewire::registry;
using Clock = std::chrono::steady_clock;

constexpr uid_t kFlooder = 1;  // "daemon"
constexpr uid_t kThird = zeltest::kNobodyId;
constexpr size_t kCallBytes = 30'000'000;

class RegistryFloodTest : public RootBusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
    std::string Address() const {
        std::ifstream in(root() + "/bus/address");
        std::string address;
        std::getline(in, address);
        return address;
    }
};

// A registry call as a raw connection makes it: the error's name, or "answered".
std::string CallRegistry(DBusConnection* connection, const std::string& name, const char* method,
                         const char* argument = nullptr) {
    tidewire::MessageRef call(
        dbus_message_new_method_call(name.c_str(), registry::kPath, registry::kInterface, method));
    if (argument != nullptr) {
        dbus_message_append_args(call.message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    }
    tidewire::Error error;
    tidewire::MessageRef reply(
        dbus_connection_send_with_reply_and_block(connection, call.message, 5000, &error.error));
    return dbus_error_is_set(&error.error) ? error.error.name : "answered";
}

// A peer's body: as kFlooder, sends `calls` calls of `method` to `name`, each carrying 30 MB (a
// Register a byte array, anything else a string), all asking for an answer, and reads until each
// is answered or 30 s passed; then leaves.
int Flood(const std::string& address, const std::string& name, const char* method, int calls) {
    if (!zeltest::BecomeUser(kFlooder)) {
        return 90;
    }
    DBusConnection* connection = JoinBusRaw(address);
    if (connection == nullptr) {
        return 1;
    }
    const bool registration = std::string(method) == registry::kRegister;
    std::string text(registration ? 0 : kCallBytes, 'n');
    const std::vector<char> bytes(registration ? kCallBytes : 0, 'x');
    std::vector<DBusPendingCall*> pending;
    for (int i = 0; i < calls; ++i) {
        tidewire::MessageRef call(dbus_message_new_method_call(name.c_str(), registry::kPath,
                                                               registry::kInterface, method));
        if (registration) {
            const char* data = bytes.data();
            dbus_message_append_args(call.message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                                     int(bytes.size()), DBUS_TYPE_INVALID);
        } else {
            const char* data = text.c_str();
            dbus_message_append_args(call.message, DBUS_TYPE_STRING, &data, DBUS_TYPE_INVALID);
        }
        DBusPendingCall* one = nullptr;
        if (dbus_connection_send_with_reply(connection, call.message, &one, 30000) &&
            one != nullptr) {
            pending.push_back(one);
        }
    }
    const auto until = Clock::now() + std::chrono::seconds(30);
    const auto answered = [&] {
        for (DBusPendingCall* one : pending) {
            if (!dbus_pending_call_get_completed(one)) {
                return false;
            }
        }
        return true;
    };
    while (!answered() && Clock::now() < until &&
           dbus_connection_read_write_dispatch(connection, 100)) {
    }
    for (DBusPendingCall* one : pending) {
        dbus_pending_call_cancel(one);
        dbus_pending_call_unref(one);
    }
    LeaveBusRaw(connection);
    return 0;
}

// A peer's body: as uid, calls the registry's `name` normally; writes the answer.
int CallAs(uid_t uid, const std::string& address, const std::string& name, const char* method,
           const char* argument, Pipe& says) {
    if (!zeltest::BecomeUser(uid)) {
        return 90;
    }
    DBusConnection* connection = JoinBusRaw(address);
    if (connection == nullptr) {
        return 1;
    }
    says.Write(CallRegistry(connection, name, method, argument));
    LeaveBusRaw(connection);
    return 0;
}

// Two processes of one user send 30 MB calls to a registry name; once they have stopped, a
// third user's registration on the shared name and the flooder's own normal call on the flooded
// name are answered (the registry neither stalls on the calls it read nor keeps them).
TEST_F(RegistryFloodTest, AUsersLargeCallsLeaveEveryNameAnsweringOnceTheyStop) {
    const struct {
        const char* what;
        std::string name;
        const char* method;
        const char* normalArgument;
    } cases[] = {
        {"registrations on the shared name", registry::kName, registry::kRegister, nullptr},
        {"subscriptions on the user's own name", registry::UserName(kFlooder), registry::kInterest,
         "test.state"},
    };
    const std::string address = Address();
    ASSERT_FALSE(address.empty());
    for (const auto& c : cases) {
        Peer first([&] { return Flood(address, c.name, c.method, 4); });
        Peer second([&] { return Flood(address, c.name, c.method, 4); });
        EXPECT_EQ(first.Wait(), 0) << c.what;
        EXPECT_EQ(second.Wait(), 0) << c.what;

        Pipe third;
        Peer thirdUser([&] {
            return CallAs(kThird, address, registry::kName, registry::kRegister, nullptr, third);
        });
        EXPECT_EQ(third.Read(), "answered") << c.what << ": the shared name, for another user";
        EXPECT_EQ(thirdUser.Wait(), 0) << c.what;

        Pipe own;
        Peer flooder(
            [&] { return CallAs(kFlooder, address, c.name, c.method, c.normalArgument, own); });
        EXPECT_EQ(own.Read(), "answered") << c.what << ": the flooded name, a normal call";
        EXPECT_EQ(flooder.Wait(), 0) << c.what;
    }
}

}  // namespace
}  // namespace registryflood
}  // namespace keelbasetest
