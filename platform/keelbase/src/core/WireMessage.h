// The library's one D-Bus signal (see BusWire.h), written in D-Bus wire form in one pass and
// handed to libdbus as a message. Appending the arguments one by one through libdbus rewrites
// the message header (its signature field) after every argument, which costs several times
// what reading the finished message back costs.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidewire {

struct WireFields {
    std::string_view name;  // UTF-8
    const uint8_t* header = nullptr;
    size_t headerBytes = 0;
    const uint8_t* sender = nullptr;  // UTF-16 units
    size_t senderBytes = 0;
    const uint8_t* payload = nullptr;  // UTF-16 units
    size_t payloadBytes = 0;
    uint32_t options = 0;
    // The sixth argument, the requester of a reply that is also its own non-reply copy; empty
    // for every other message (which then has five).
    std::string_view addressee;
    // The connection a unicast message goes to; empty for a broadcast.
    std::string_view destination;
    uint32_t serial = 1;  // never 0
    // The object path; null for the library's usual one (kPath).
    const char* path = nullptr;
};

// The signal, marked as expecting no reply, with the given serial; null (with the reason in
// error) when libdbus refuses it, for instance for a name that is not valid UTF-8 or contains a
// NUL, or when memory runs out.
DBusMessage* BuildWireMessage(const WireFields& fields, DBusError* error);

}  // namespace tidewire
