// Owners of libdbus's error and message references for the length of a call.
#pragma once

#include <dbus/dbus.h>

namespace tidewire {

struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    const char* text() const { return error.message != nullptr ? error.message : "(none)"; }
};

struct MessageRef {
    explicit MessageRef(DBusMessage* owned) : message(owned) {}
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
    ~MessageRef() {
        if (message != nullptr) {
            dbus_message_unref(message);
        }
    }
    DBusMessage* message;
};

}  // namespace tidewire
