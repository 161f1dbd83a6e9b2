// Runs what reads a bus message another peer sent on arbitrary bytes. Bit 0 of the first byte
// chooses the form of the rest:
//   0  a D-Bus message in wire form, read by the decoder every bus connection reads signals
//      with (name, header bytes, sender and payload bytes, options), then turned into a
//      delivered message the way a receiver does: texts converted, the header stamped;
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
#include "core/SignalDecoder.h"
#include "core/Stamp.h"
#include "core/Text.h"
#include "zeltext.h"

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

void FromWire(const uint8_t* data, size_t size) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message =
        dbus_message_demarshal(reinterpret_cast<const char*>(data), int(size), &error);
    dbus_error_free(&error);
    if (message == nullptr) {
        return;
    }
    // A demarshalled message has no sender; give it one of a connection's form, as the daemon
    // does, so the decoder reads on past the sender check.
    if (dbus_message_get_sender(message) == nullptr) {
        dbus_message_set_sender(message, ":1.42");
    }
    if (auto signal = tidewire::DecodeSignal(message)) {
        // What goes out again as a name must come back the same.
        auto back = tidewire::Utf16ToUtf8(signal->name16);
        Check(back && *back == signal->name);
        (void)zel::text::ToRegexText(signal->name16);
        auto sender16 = tidewire::TextFromBytes(signal->senderBytes, signal->senderLength);
        auto payload16 = tidewire::TextFromBytes(signal->payloadBytes, signal->payloadLength);
        // The decoder passed their lengths: both texts can be read.
        Check(sender16.has_value() && payload16.has_value());
        Stamp(signal->claimed, signal->name16.size(), sender16->size(), payload16->size());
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
