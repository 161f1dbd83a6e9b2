/*
 * Builds, reads and stamps message headers. HeaderTemplate gives a zeroed header with the current
 * version and session extension. ReadHeader brings a caller's header of either version into that
 * form. StampHeader replaces the sender's fields with the peer's identity, the message id, the
 * session and the total size. Unique names go into and out of the 24-byte address via
 * EncodeAddress and DecodeAddress, and ConnectionNumber's minor number becomes MakeMessageId's
 * high half.
 */
#include "core/Stamp.h"

#include <cstring>
#include <limits>

namespace tidewire {

TidewireMessageHeader HeaderTemplate() {
    TidewireMessageHeader header;
    // Padding is zeroed along with the fields, so every byte of the struct is set.
    std::memset(&header, 0, sizeof(header));
    header.headerType = 1;
    header.version = TIDEWIRE_HEADER_VERSION;
    header.extensionType = TIDEWIRE_SESSION_EXTENSION_TYPE;
    header.extensionLength = TIDEWIRE_SESSION_EXTENSION_LENGTH;
    return header;
}

TidewireMessageHeader ReadHeader(const TidewireMessageHeader* header) {
    TidewireMessageHeader copy = HeaderTemplate();
    if (header == nullptr) {
        return copy;
    }
    // Read the version field first: a header of another version is only 100 bytes long.
    uint16_t version = 0;
    std::memcpy(&version, reinterpret_cast<const uint8_t*>(header) + 10, sizeof(version));
    if (version == TIDEWIRE_HEADER_VERSION) {
        std::memcpy(&copy, header, TIDEWIRE_HEADER_SIZE);
    } else {
        // Only the shorter layout is copied; the later fields keep their template values, and the
        // version is raised.
        std::memcpy(&copy, header, TIDEWIRE_HEADER_V1_SIZE);
        copy.version = TIDEWIRE_HEADER_VERSION;
    }
    // The extension fields are overwritten whatever the caller wrote.
    copy.extensionType = TIDEWIRE_SESSION_EXTENSION_TYPE;
    copy.extensionLength = TIDEWIRE_SESSION_EXTENSION_LENGTH;
    return copy;
}

bool EncodeAddress(const std::string& uniqueName, uint8_t (&address)[24]) {
    std::memset(address, 0, sizeof(address));
    // A terminating zero must fit, so at most 23 bytes are accepted. On refusal the address stays
    // all zero.
    if (uniqueName.size() >= sizeof(address)) {
        return false;
    }
    std::memcpy(address, uniqueName.data(), uniqueName.size());
    return true;
}

std::optional<std::string> DecodeAddress(const uint8_t (&address)[24]) {
    const void* end = std::memchr(address, 0, sizeof(address));
    // Without a zero inside the 24 bytes the text is refused rather than read past the array.
    if (end == nullptr) {
        return std::nullopt;
    }
    std::string name(reinterpret_cast<const char*>(address));
    // Only names of the ":major.minor" form decode.
    if (!ConnectionNumber(name)) {
        return std::nullopt;
    }
    return name;
}

std::optional<uint32_t> ConnectionNumber(const std::string& uniqueName) {
    // ":<major>.<minor>", both decimal; the daemon counts connections in the minor number.
    if (uniqueName.size() < 4 || uniqueName[0] != ':') {
        return std::nullopt;
    }
    const size_t dot = uniqueName.find('.');
    // This rejects a missing dot, ":.5" and ":1.". A second dot then fails the digit loop, which
    // exempts only the first.
    if (dot == std::string::npos || dot == 1 || dot + 1 == uniqueName.size()) {
        return std::nullopt;
    }
    for (size_t i = 1; i < uniqueName.size(); ++i) {
        if (i != dot && (uniqueName[i] < '0' || uniqueName[i] > '9')) {
            return std::nullopt;
        }
    }
    uint64_t minor = 0;
    for (size_t i = dot + 1; i < uniqueName.size(); ++i) {
        minor = minor * 10 + uint64_t(uniqueName[i] - '0');
        // The check runs after each digit, so ":1.4294967296" is refused before the 64-bit sum
        // could overflow.
        if (minor > std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return uint32_t(minor);
}

uint64_t MakeMessageId(uint32_t connectionNumber, uint32_t serial) {
    // For example, connection 5 with serial 7 gives 0x0000000500000007.
    return (uint64_t(connectionNumber) << 32) | serial;
}

uint32_t TotalSize(size_t nameLength, size_t senderLength, size_t payloadLength) {
    const uint64_t size =
        TIDEWIRE_HEADER_SIZE + 2 * (uint64_t(nameLength) + senderLength + payloadLength + 3);
    return size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : uint32_t(size);
}

TidewireMessageHeader StampHeader(const TidewireMessageHeader& claimed, const PeerIdentity& peer,
                                  uint64_t messageId, uint32_t sessionId, size_t nameLength,
                                  size_t senderLength, size_t payloadLength) {
    TidewireMessageHeader header = claimed;
    header.version = TIDEWIRE_HEADER_VERSION;
    header.totalSize = TotalSize(nameLength, senderLength, payloadLength);
    // The result is ignored: a name of 24 bytes or more leaves the address zeroed.
    EncodeAddress(peer.uniqueName, header.originatorAddress);
    // originatorExtra gets the uid, then the pid, then 0.
    const uint32_t extra[3] = {peer.uid, peer.pid, 0};
    std::memcpy(header.originatorExtra, extra, sizeof(extra));
    header.messageId = messageId;
    header.extensionType = TIDEWIRE_SESSION_EXTENSION_TYPE;
    header.extensionLength = TIDEWIRE_SESSION_EXTENSION_LENGTH;
    header.sessionId = sessionId;
    return header;
}

}  // namespace tidewire
