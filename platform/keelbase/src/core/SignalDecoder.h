// Reading a bus signal another peer sent: its arguments taken and checked before anything on
// this side trusts them. Every handle's connection reads what arrives through here.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Tidewire.h"

namespace tidewire {

// A signal as its sender wrote it. The pointers are into the message and live as long as it.
struct IncomingSignal {
    const char* name = nullptr;  // UTF-8, as carried
    std::u16string name16;
    TidewireMessageHeader claimed{};  // the header the sender wrote, not yet stamped
    const uint8_t* senderBytes = nullptr;
    int senderLength = 0;  // bytes of UTF-16 units
    const uint8_t* payloadBytes = nullptr;
    int payloadLength = 0;  // bytes of UTF-16 units
    dbus_uint32_t options = 0;
    uint32_t connection = 0;  // the number of the sending connection
};

// The signal's parts; nullopt when its arguments, its name's text, a text's length, the header's
// size or the sending connection's name are not what a bus message holds.
std::optional<IncomingSignal> DecodeSignal(DBusMessage* message);

// A sender or payload text from its bytes (UTF-16 units); nullopt for an odd or negative length.
std::optional<std::u16string> TextFromBytes(const uint8_t* bytes, int length);

}  // namespace tidewire
