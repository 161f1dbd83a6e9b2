// Test helper: a plain libdbus connection to a machine's bus, for what the bus library does not
// show (the daemon's policy, the registry's names).
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace keelbasetest {

// A raw libdbus connection of the calling process to a bus (registered, nothing else); null
// when it could not join.
inline DBusConnection* JoinBusRaw(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection != nullptr && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_error_free(&error);
    return connection;
}

inline void LeaveBusRaw(DBusConnection* connection) {
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
}

}  // namespace keelbasetest
