/*
 * Asks NetworkManager over D-Bus for its Connectivity property and reduces the answer to 1, 0 or
 * -1; its State property decides when connectivity is unknown. The bus comes from the machine's
 * network.ini, or is the system bus when none is named. Each query opens its own private
 * connection, reads one or two uint32 properties through GetProperty, and closes the connection
 * when it returns. ZelQueryInternetConnectivity ties the address lookup and the query together and
 * maps any escape to -1.
 */
#include "netprobe/NetworkManagerProbe.h"

#include <dbus/dbus.h>

#include <memory>

#include "machine/MachineRoot.h"
#include "profile/Profile.h"
#include "zelconnectivity.h"
#include "zelguard.h"
#include "zeltext.h"

namespace win32 {
namespace {

constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr char kPath[] = "/org/freedesktop/NetworkManager";
constexpr uint32_t kConnectivityFull = 4;
constexpr uint32_t kConnectivityUnknown = 0;
constexpr uint32_t kStateConnectedGlobal = 70;

// A private connection must be closed before its last reference is dropped, so close comes before
// unref.
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};

// Reads a uint32 property of NetworkManager; false when it cannot.
bool GetProperty(DBusConnection* bus, const char* name, int timeoutMs, uint32_t* out) {
    std::unique_ptr<DBusMessage, MessageUnref> call(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
    if (call == nullptr) {
        return false;
    }
    const char* interface = kService;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID)) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    std::unique_ptr<DBusMessage, MessageUnref> reply(
        dbus_connection_send_with_reply_and_block(bus, call.get(), timeoutMs, &error));
    // Any D-Bus error detail is dropped here; callers only see false.
    dbus_error_free(&error);
    if (reply == nullptr) {
        return false;
    }
    DBusMessageIter it;
    DBusMessageIter variant;
    // Properties.Get answers with one variant. Its content must be a uint32, or the property
    // counts as unreadable.
    if (!dbus_message_iter_init(reply.get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
        return false;
    }
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_UINT32) {
        return false;
    }
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&variant, &value);
    *out = value;
    return true;
}

}  // namespace

int QueryNetworkManagerConnectivity(const std::string& busAddress, int timeoutMs) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* raw = nullptr;
    if (busAddress.empty()) {
        raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    } else {
        raw = dbus_connection_open_private(busAddress.c_str(), &error);
        // A connection opened by address must register with the bus (the Hello call) before it can
        // call a named service.
        if (raw != nullptr && !dbus_bus_register(raw, &error)) {
            dbus_connection_close(raw);
            dbus_connection_unref(raw);
            raw = nullptr;
        }
    }
    dbus_error_free(&error);
    if (raw == nullptr) {
        return -1;
    }
    // Without this, libdbus would exit the whole process if the bus dropped the connection.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    std::unique_ptr<DBusConnection, ConnectionCloser> bus(raw);
    uint32_t connectivity = 0;
    if (!GetProperty(bus.get(), "Connectivity", timeoutMs, &connectivity)) {
        return -1;
    }
    // A known connectivity decides alone. Only full gives 1, so a portal or limited connectivity
    // gives 0.
    if (connectivity != kConnectivityUnknown) {
        return connectivity == kConnectivityFull ? 1 : 0;
    }
    uint32_t state = 0;
    if (!GetProperty(bus.get(), "State", timeoutMs, &state)) {
        return -1;
    }
    return state == kStateConnectedGlobal ? 1 : 0;
}

std::string NetworkManagerBusAddress() {
    const auto path = MachinePath("machine/network.ini");
    if (!path.ok()) {
        return {};
    }
    const auto value = profile::ReadValue(path.value, u"NetworkManager", u"Bus");
    if (!value.ok()) {
        return {};
    }
    // Text that is not valid UTF-16 gets replacement characters instead of falling back to the
    // system bus.
    return zel::text::ToUtf8(value.value, zel::text::Invalid::Replace).value_or(std::string());
}

}  // namespace win32

WINBASEAPI INT WINAPI ZelQueryInternetConnectivity(void) {
    return zel::GuardWith(
        [] {
            // The 3000 ms limit applies to each property call, so a query whose connectivity is
            // unknown may wait up to twice that.
            return win32::QueryNetworkManagerConnectivity(win32::NetworkManagerBusAddress(), 3000);
        },
        [](zel::Escape, const char*) { return -1; });
}
