/*
 * Checks the builder of the bus signal that carries a message, first against libdbus itself and
 * then against the decoder each connection runs. BuildWireMessage takes a WireFields holding a
 * name, header bytes, UTF-16 sender and payload as raw bytes, options, an optional addressee and
 * an optional destination. It yields a no-reply signal on the fixed path, interface and member.
 * DecodeSignal turns a received signal back into an IncomingSignal.
 */
#include "core/WireMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/BusWire.h"
#include "core/SignalDecoder.h"

namespace tidewire {
namespace {

// One round-trip input. Texts are UTF-16 and go on the wire as twice their length in bytes.
struct Case {
    const char* label;
    std::string name;
    size_t headerBytes;
    std::u16string sender;
    std::u16string payload;
    uint32_t options;
    std::string addressee;
    std::string destination;
};

// Fills the buffer with i * 7 + 3 cut to eight bits (3, 10, 17, …, where byte 37 wraps to 6), so
// neighbouring bytes differ and a shifted or truncated copy fails the memcmp.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = uint8_t(i * 7 + 3);
    }
    return bytes;
}

// Every length modulo 4 and 8 matters for the padding, so the cases vary them.
TEST(WireMessageTest, LibdbusReadsBackWhatWasWritten) {
    // Header sizes of 108, 100, 0 and 3, a surrogate-pair sender and a 1001-unit payload give
    // array lengths both aligned and not. Options of 0xFFFFFFFF check that all 32 bits survive.
    const Case cases[] = {
        {"broadcast", "bench.ping", 108, u"bench", u"{\"a\":1}", 0, "", ""},
        {"reply and copy", "zel.reply", 108, u"s", u"", 2, ":1.42", ""},
        {"unicast reply", "x", 100, u"", u"p\u00e9", 1, "", ":1.7"},
        {"empty texts", "n\u00e4me.\u20ac", 0, u"", u"", 3, "", ""},
        {"odd lengths", "abc", 3, u"\U0001F600x", std::u16string(1001, u'z'), 0xFFFFFFFFu,
         ":12.345", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto header = Pattern(c.headerBytes);
        WireFields fields;
        fields.name = c.name;
        fields.header = header.data();
        fields.headerBytes = header.size();
        fields.sender = reinterpret_cast<const uint8_t*>(c.sender.data());
        fields.senderBytes = c.sender.size() * 2;
        fields.payload = reinterpret_cast<const uint8_t*>(c.payload.data());
        fields.payloadBytes = c.payload.size() * 2;
        fields.options = c.options;
        fields.addressee = c.addressee;
        fields.destination = c.destination;
        // A serial with four distinct bytes shows that the builder sets it whole.
        fields.serial = 0x01020304;
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* message = BuildWireMessage(fields, &error);
        ASSERT_NE(message, nullptr) << (error.message != nullptr ? error.message : "");
        EXPECT_EQ(dbus_message_get_type(message), DBUS_MESSAGE_TYPE_SIGNAL);
        EXPECT_TRUE(dbus_message_is_signal(message, kInterface, kMember));
        EXPECT_STREQ(dbus_message_get_path(message), kPath);
        EXPECT_TRUE(dbus_message_get_no_reply(message));
        EXPECT_EQ(dbus_message_get_serial(message), 0x01020304u);
        // With no destination the signal is a broadcast and carries no destination field.
        if (c.destination.empty()) {
            EXPECT_EQ(dbus_message_get_destination(message), nullptr);
        } else {
            EXPECT_EQ(std::string(dbus_message_get_destination(message)), c.destination);
        }
        // The addressee, when present, is the only argument after the five fixed ones: a string,
        // three byte arrays and a uint32.
        EXPECT_STREQ(dbus_message_get_signature(message),
                     c.addressee.empty() ? "sayayayu" : "sayayayus");

        const char* name = nullptr;
        const uint8_t* headerBytes = nullptr;
        const uint8_t* senderBytes = nullptr;
        const uint8_t* payloadBytes = nullptr;
        int headerLength = -1;
        int senderLength = -1;
        int payloadLength = -1;
        dbus_uint32_t options = 0;
        // Reads the five fixed arguments in order. get_args fails if any type differs, so this
        // also checks their order.
        ASSERT_TRUE(dbus_message_get_args(
            message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &headerBytes,
            &headerLength, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &senderBytes, &senderLength,
            DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &payloadBytes, &payloadLength, DBUS_TYPE_UINT32,
            &options, DBUS_TYPE_INVALID))
            << error.message;
        EXPECT_EQ(std::string(name), c.name);
        ASSERT_EQ(size_t(headerLength), header.size());
        // An empty array is not compared, so the pointer libdbus returns for it never reaches
        // memcmp.
        EXPECT_TRUE(header.empty() || std::memcmp(headerBytes, header.data(), header.size()) == 0);
        ASSERT_EQ(size_t(senderLength), c.sender.size() * 2);
        EXPECT_TRUE(c.sender.empty() ||
                    std::memcmp(senderBytes, c.sender.data(), senderLength) == 0);
        ASSERT_EQ(size_t(payloadLength), c.payload.size() * 2);
        EXPECT_TRUE(c.payload.empty() ||
                    std::memcmp(payloadBytes, c.payload.data(), payloadLength) == 0);
        EXPECT_EQ(options, c.options);
        if (!c.addressee.empty()) {
            DBusMessageIter iter;
            ASSERT_TRUE(dbus_message_iter_init(message, &iter));
            // Five steps move the iterator from the name, past the three arrays and the options,
            // onto the sixth argument.
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(dbus_message_iter_next(&iter));
            }
            ASSERT_EQ(dbus_message_iter_get_arg_type(&iter), DBUS_TYPE_STRING);
            const char* addressee = nullptr;
            dbus_message_iter_get_basic(&iter, &addressee);
            EXPECT_EQ(std::string(addressee), c.addressee);
        }
        dbus_message_unref(message);
        dbus_error_free(&error);
    }
}

TEST(WireMessageTest, RefusesANameThatIsNotAValidString) {
    // A name holding byte 0xFF, which is not UTF-8, or holding a NUL inside, is no valid D-Bus
    // string. The builder must return null and set the error.
    for (const std::string& name : {std::string("bad\xff"), std::string("nul\0inside", 10)}) {
        WireFields fields;
        fields.name = name;
        DBusError error;
        dbus_error_init(&error);
        EXPECT_EQ(BuildWireMessage(fields, &error), nullptr);
        EXPECT_TRUE(dbus_error_is_set(&error));
        dbus_error_free(&error);
    }
}

// What the writer writes, every connection's decoder reads back; what a peer could send beside
// the form (a header of another size, texts of an odd byte count, a sender that is no
// connection) it refuses.
TEST(WireMessageTest, TheDecoderReadsTheSignalAndRefusesMalformedOnes) {
    // A header of exactly the struct's size is accepted, and one byte less is refused.
    const std::vector<uint8_t> header = Pattern(sizeof(TidewireMessageHeader));
    const std::vector<uint8_t> shortHeader = Pattern(sizeof(TidewireMessageHeader) - 1);
    const std::u16string sender = u"sender";
    const std::u16string payload = u"{\"a\":1}";
    const struct {
        const char* label;
        const std::vector<uint8_t>* header;
        size_t senderBytes;
        size_t payloadBytes;
        const char* from;  // the sending connection, as the daemon stamps it
        bool decoded;
    } cases[] = {
        {"well formed", &header, sender.size() * 2, payload.size() * 2, ":1.42", true},
        {"empty texts", &header, 0, 0, ":1.42", true},
        {"short header", &shortHeader, sender.size() * 2, payload.size() * 2, ":1.42", false},
        {"odd sender bytes", &header, 3, payload.size() * 2, ":1.42", false},
        {"odd payload bytes", &header, sender.size() * 2, 5, ":1.42", false},
        {"no sender", &header, sender.size() * 2, payload.size() * 2, nullptr, false},
        {"well-known sender", &header, sender.size() * 2, payload.size() * 2, "org.zel.X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WireFields fields;
        fields.name = "zel.message.show";
        fields.header = c.header->data();
        fields.headerBytes = c.header->size();
        fields.sender = reinterpret_cast<const uint8_t*>(sender.data());
        fields.senderBytes = c.senderBytes;
        fields.payload = reinterpret_cast<const uint8_t*>(payload.data());
        fields.payloadBytes = c.payloadBytes;
        fields.options = 2;
        DBusError error;
        dbus_error_init(&error);
        // Short headers and odd byte counts still build, so it is the decoder alone that refuses
        // them.
        DBusMessage* message = BuildWireMessage(fields, &error);
        ASSERT_NE(message, nullptr);
        if (c.from != nullptr) {
            // The sender is set by hand here, as the daemon would stamp it, and is left unset for
            // the no-sender case.
            ASSERT_TRUE(dbus_message_set_sender(message, c.from));
        }
        // A decoded signal takes its connection number from the sender's unique name, 42 from
        // :1.42. It gives the texts back as byte spans whose UTF-16 text equals the first
        // senderBytes / 2 units sent.
        const std::optional<IncomingSignal> signal = DecodeSignal(message);
        ASSERT_EQ(signal.has_value(), c.decoded);
        if (signal) {
            EXPECT_EQ(signal->name16, u"zel.message.show");
            EXPECT_EQ(std::string(signal->name), "zel.message.show");
            EXPECT_EQ(signal->connection, 42u);
            EXPECT_EQ(signal->options, 2u);
            EXPECT_EQ(std::memcmp(&signal->claimed, header.data(), header.size()), 0);
            EXPECT_EQ(TextFromBytes(signal->senderBytes, signal->senderLength),
                      sender.substr(0, c.senderBytes / 2));
            EXPECT_EQ(TextFromBytes(signal->payloadBytes, signal->payloadLength),
                      payload.substr(0, c.payloadBytes / 2));
        }
        dbus_message_unref(message);
        dbus_error_free(&error);
    }
}

}  // namespace
}  // namespace tidewire
