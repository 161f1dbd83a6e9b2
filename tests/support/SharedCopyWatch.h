// A root connection of its own on a machine's shared bus, for the bus tests: it sees root's
// copies there, and can have the registry count a subscription as another user's handle does.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/RawBusConnection.h"

namespace keelbasetest {

// A root connection of its own on the shared bus that sees root's copies there (the names of
// the messages marked as also on the root bus, in the order they came).
class SharedCopyWatch {
public:
    explicit SharedCopyWatch(const std::string& root) {
        std::ifstream file(root + "/bus/address");
        std::string address;
        std::getline(file, address);
        connection_ = JoinBusRaw(address);
        if (connection_ != nullptr) {
            DBusError error;
            dbus_error_init(&error);
            dbus_bus_add_match(connection_, "type='signal',path='/org/zel/Tidewire/AlsoOnRootBus'",
                               &error);
            ok_ = !dbus_error_is_set(&error);
            dbus_error_free(&error);
        }
    }
    ~SharedCopyWatch() { LeaveBusRaw(connection_); }
    bool ok() const { return ok_; }
    // Has the registry count a subscription of this connection to the name, as a handle does.
    bool Declare(const char* name) {
        DBusMessage* call =
            dbus_message_new_method_call("org.zel.Tidewire.Registry", "/org/zel/Tidewire/Registry",
                                         "org.zel.Tidewire.Registry", "Interest");
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply =
            dbus_connection_send_with_reply_and_block(connection_, call, 10000, nullptr);
        dbus_message_unref(call);
        if (reply != nullptr) {
            dbus_message_unref(reply);
        }
        return reply != nullptr;
    }
    // The names of the copies seen until one named `last` (included); empty when it did not come.
    std::vector<std::string> Until(const std::string& last) {
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline &&
               dbus_connection_read_write(connection_, 100)) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                const char* name = nullptr;
                DBusMessageIter args;
                if (dbus_message_has_path(message, "/org/zel/Tidewire/AlsoOnRootBus") &&
                    dbus_message_iter_init(message, &args) &&
                    dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
                    dbus_message_iter_get_basic(&args, &name);
                    seen.emplace_back(name);
                }
                dbus_message_unref(message);
                if (!seen.empty() && seen.back() == last) {
                    return seen;
                }
            }
        }
        return {};
    }

private:
    DBusConnection* connection_ = nullptr;
    bool ok_ = false;
};

}  // namespace keelbasetest
