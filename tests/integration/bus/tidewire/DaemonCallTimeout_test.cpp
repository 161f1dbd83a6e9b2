// The limit of a bus connection's daemon calls: a credentials registry that does not answer holds
// a lookup for as long as that connection's limit, not for the library's default.
#include <dbus/dbus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "support/BusTestSupport.h"
#include "core/Connection.h"
#include "core/Registry.h"

namespace keelbasetest {
namespace {

namespace registry = tidewire::registry;

// The machine's bus without its registry: the test serves the registry's name itself.
class DaemonCallTimeoutTest : public BusFixture {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--registry", "/nonexistent/tidewire-registry"};
    }
};

// A stand-in for the registry that takes lookups and answers one only when the test says.
class HeldRegistry {
public:
    explicit HeldRegistry(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && dbus_bus_register(connection_, &error)) {
            owns_ = dbus_bus_request_name(connection_, registry::kName, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                          &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        }
        dbus_error_free(&error);
    }
    ~HeldRegistry() {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    bool owns() const { return owns_; }

    // The next lookup that reached the registry (waiting up to `limit` for it); null if none.
    DBusMessage* NextLookup(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until &&
               dbus_connection_read_write(connection_, 100)) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                if (dbus_message_is_method_call(message, registry::kInterface, registry::kLookup)) {
                    return message;
                }
                dbus_message_unref(message);
            }
        }
        return nullptr;
    }

    // Answers a lookup (and releases it) with a record.
    void Answer(DBusMessage* lookup, dbus_uint32_t uid, dbus_uint32_t pid, dbus_uint32_t session) {
        DBusMessage* reply = dbus_message_new_method_return(lookup);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &uid, DBUS_TYPE_UINT32, &pid,
                                 DBUS_TYPE_UINT32, &session, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, reply, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
        dbus_message_unref(lookup);
    }

private:
    DBusConnection* connection_ = nullptr;
    bool owns_ = false;
};

TEST_F(DaemonCallTimeoutTest, ALookupWaitsAsLongAsItsConnectionsLimit) {
    const auto address = tidewire::MachineBusAddress();
    ASSERT_TRUE(address);
    HeldRegistry held(*address);
    ASSERT_TRUE(held.owns());
    auto patient = tidewire::Connection::Open(*address, 120000);
    auto hasty = tidewire::Connection::Open(*address, 100);
    ASSERT_TRUE(patient && hasty);

    // The patient lookup is made first: under one limit for both it would run out before the
    // hasty one, and the answer given after the hasty one has ended would come too late.
    auto patientLookup =
        std::async(std::launch::async, [&] { return patient->RegistryRecord(":1.999"); });
    DBusMessage* first = held.NextLookup(std::chrono::seconds(60));
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(hasty->RegistryRecord(":1.998"));
    held.Answer(first, 1001, 4242, 7);

    const auto record = patientLookup.get();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->uid, 1001u);
    EXPECT_EQ(record->pid, 4242u);
    EXPECT_EQ(record->sessionId, 7u);
}

}  // namespace
}  // namespace keelbasetest
