// Runs what reads a bus message another peer sent on arbitrary bytes. Bit 0 of the first byte
// chooses the form of the rest:
//   0  a D-Bus message in wire form, read with the argument list a bus signal carries (name,
//      header bytes, sender and payload bytes, options), then turned into a delivered message
//      the way a receiver does: name and texts converted, the header stamped;
//   1  a raw header as a caller hands it in (108 bytes, or fewer padded with zeros), copied,
//      stamped and its addresses read back.
// Whatever the sender claims, a stamped header carries the bus's fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <dbus/dbus.h>

#include "FuzzSupport.h"
#include "core/Stamp.h"
#include "core/Text.h"

using zelfuzz::Check;

namespace {

// The receiver's view of a message from ":1.<connection>".
void Stamp(const TidewireMessageHeader& claimed, size_t nameLength, size_t senderLength,
           size_t payloadLength) {
    tidewire::PeerIdentity peer{":1.42", 1000, 4242, 2};
    const TidewireMessageHeader header =
        tidewire::StampHeader(tidewire::ReadHeader(&claimed), peer, tidewire::MakeMessageId(42, 7),
                              peer.sessionId, nameLength, senderLength, payloadLength);
    Check(header.version == TIDEWIRE_HEADER_VERSION);
    Check(tidewire::DecodeAddress(header.originatorAddress) == std::optional<std::string>(":1.42"));
    const uint64_t id = header.messageId;  // packed: copy first
    Check(id == tidewire::MakeMessageId(42, 7));
    (void)tidewire::DecodeAddress(header.addresseeAddress);
    const uint32_t flags = header.flags;
    Check(tidewire::TestFlag(header, 0) == ((flags & 1u) != 0));
}

// Sender and payload arrive as byte arrays of UTF-16 units.
std::optional<std::u16string> TextOfBytes(const uint8_t* bytes, int length) {
    if (length < 0 || length % 2 != 0) {
        return std::nullopt;
    }
    return zelfuzz::Utf16Of(bytes, size_t(length), true);
}

void FromWire(const uint8_t* data, size_t size) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message =
        dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    dbus_error_free(&error);
    if (message == nullptr) {
        return;
    }
    const char* name = nullptr;
    const uint8_t* headerBytes = nullptr;
    const uint8_t* senderBytes = nullptr;
    const uint8_t* payloadBytes = nullptr;
    int headerLength = 0;
    int senderLength = 0;
    int payloadLength = 0;
    dbus_uint32_t options = 0;
    dbus_error_init(&error);
    const bool parsed = dbus_message_get_args(
        message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &headerBytes,
        &headerLength, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &senderBytes, &senderLength,
        DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &payloadBytes, &payloadLength, DBUS_TYPE_UINT32, &options,
        DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    if (parsed) {
        auto name16 = tidewire::Utf8ToUtf16(name);
        auto sender16 = TextOfBytes(senderBytes, senderLength);
        auto payload16 = TextOfBytes(payloadBytes, payloadLength);
        const char* sender = dbus_message_get_sender(message);
        if (sender != nullptr) {
            (void)tidewire::ConnectionNumber(sender);
        }
        if (name16) {
            // What goes out again as a name must come back the same.
            auto back = tidewire::Utf16ToUtf8(*name16);
            Check(back && *back == name);
            (void)tidewire::Utf16ToWide(*name16);
        }
        if (name16 && sender16 && payload16 && headerLength == int(sizeof(TidewireMessageHeader))) {
            TidewireMessageHeader claimed;
            std::memcpy(&claimed, headerBytes, sizeof(claimed));
            Stamp(claimed, name16->size(), sender16->size(), payload16->size());
        }
    }
    dbus_message_unref(message);
}

void FromHeader(const uint8_t* data, size_t size) {
    TidewireMessageHeader claimed;
    std::memset(&claimed, 0, sizeof(claimed));
    std::memcpy(&claimed, data, size < sizeof(claimed) ? size : sizeof(claimed));
    Stamp(claimed, size, size / 2, size / 3);
    uint8_t address[24];
    std::memcpy(address, claimed.addresseeAddress, sizeof(address));
    if (auto name = tidewire::DecodeAddress(address)) {
        // A name read from an address is one a connection can have, and encodes back.
        Check(tidewire::ConnectionNumber(*name).has_value());
        uint8_t again[24];
        Check(tidewire::EncodeAddress(*name, again) && tidewire::DecodeAddress(again) == name);
    }
    const std::u16string text = zelfuzz::Utf16Of(data, size, true);
    if (auto utf8 = tidewire::Utf16ToUtf8(text)) {
        Check(tidewire::Utf8ToUtf16(*utf8) == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FromWire(data + 1, size - 1);
    } else {
        FromHeader(data + 1, size - 1);
    }
    return 0;
}
