#include "core/WireMessage.h"

#include <limits>
#include <string>

#include "core/BusWire.h"

namespace tidewire {

namespace {

// D-Bus wire form, little-endian: a 16-byte fixed header, an array of header fields (each a
// byte code and a variant, aligned to 8), padding to 8, then the body.
constexpr uint8_t kLittleEndian = 'l';
constexpr uint8_t kTypeSignal = 4;
constexpr uint8_t kFlagNoReplyExpected = 1;
constexpr uint8_t kProtocolVersion = 1;
constexpr uint8_t kFieldPath = 1;
constexpr uint8_t kFieldInterface = 2;
constexpr uint8_t kFieldMember = 3;
constexpr uint8_t kFieldDestination = 6;
constexpr uint8_t kFieldSignature = 8;

class Writer {
public:
    explicit Writer(size_t capacity) { bytes_.reserve(capacity); }
    void Align(size_t to) {
        while (bytes_.size() % to != 0) {
            bytes_.push_back('\0');
        }
    }
    void Byte(uint8_t value) { bytes_.push_back(char(value)); }
    void Uint32(uint32_t value) {
        Align(4);
        PutUint32(value);
    }
    void PutUint32(uint32_t value) {
        const char little[4] = {char(value & 0xFF), char((value >> 8) & 0xFF),
                                char((value >> 16) & 0xFF), char((value >> 24) & 0xFF)};
        bytes_.append(little, sizeof(little));
    }
    void SetUint32(size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes_[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
        }
    }
    // STRING and OBJECT_PATH: length, bytes, NUL.
    void String(std::string_view text) {
        Uint32(uint32_t(text.size()));
        bytes_.append(text.data(), text.size());
        bytes_.push_back('\0');
    }
    // SIGNATURE: one length byte, bytes, NUL.
    void Signature(std::string_view text) {
        Byte(uint8_t(text.size()));
        bytes_.append(text.data(), text.size());
        bytes_.push_back('\0');
    }
    // ARRAY of BYTE: length, bytes.
    void Bytes(const uint8_t* data, size_t size) {
        Uint32(uint32_t(size));
        if (size > 0) {
            bytes_.append(reinterpret_cast<const char*>(data), size);
        }
    }
    // One header field: a struct of its code and a variant of the given type.
    void Field(uint8_t code, char type, std::string_view value) {
        Align(8);
        Byte(code);
        const char signature[] = {type, '\0'};
        Signature(std::string_view(signature, 1));
        if (type == 'g') {
            Signature(value);
        } else {
            String(value);
        }
    }
    size_t Size() const { return bytes_.size(); }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

}  // namespace

DBusMessage* BuildWireMessage(const WireFields& fields, DBusError* error) {
    const bool withAddressee = !fields.addressee.empty();
    const std::string_view signature = withAddressee ? "sayayayus" : "sayayayu";
    Writer writer(160 + fields.name.size() + fields.headerBytes + fields.senderBytes +
                  fields.payloadBytes + fields.addressee.size() + fields.destination.size());
    writer.Byte(kLittleEndian);
    writer.Byte(kTypeSignal);
    writer.Byte(kFlagNoReplyExpected);
    writer.Byte(kProtocolVersion);
    writer.PutUint32(0);  // body length, set below
    writer.PutUint32(fields.serial);
    writer.PutUint32(0);  // header fields length, set below
    const size_t fieldsStart = writer.Size();
    writer.Field(kFieldPath, 'o', fields.path != nullptr ? fields.path : kPath);
    writer.Field(kFieldInterface, 's', kInterface);
    writer.Field(kFieldMember, 's', kMember);
    if (!fields.destination.empty()) {
        writer.Field(kFieldDestination, 's', fields.destination);
    }
    writer.Field(kFieldSignature, 'g', signature);
    const size_t fieldsLength = writer.Size() - fieldsStart;
    writer.Align(8);
    const size_t bodyStart = writer.Size();
    writer.String(fields.name);
    writer.Bytes(fields.header, fields.headerBytes);
    writer.Bytes(fields.sender, fields.senderBytes);
    writer.Bytes(fields.payload, fields.payloadBytes);
    writer.Uint32(fields.options);
    if (withAddressee) {
        writer.String(fields.addressee);
    }
    const size_t bodyLength = writer.Size() - bodyStart;
    if (writer.Size() > size_t(std::numeric_limits<int>::max())) {
        dbus_set_error_const(error, DBUS_ERROR_LIMITS_EXCEEDED, "message too large");
        return nullptr;
    }
    writer.SetUint32(4, uint32_t(bodyLength));
    writer.SetUint32(12, uint32_t(fieldsLength));
    // libdbus checks the whole message as it reads it (UTF-8 and NULs of the name included).
    return dbus_message_demarshal(writer.Bytes().data(), int(writer.Size()), error);
}

}  // namespace tidewire
