/*
 * Builds, tests and copies message headers, reading outside bytes with memcpy.
 */
#include "framework/bus/MessageHeader.h"

#include <cstring>

namespace Ostrand {

MessageHeader makeMessageHeaderTemplate() {
    MessageHeader header;
    // Zeroes every field first, so the addresses, ids and sessionId start at 0.
    std::memset(&header, 0, sizeof(header));
    header.headerType = 1;
    header.version = MESSAGE_HEADER_VERSION;
    header.extensionType = MESSAGE_SESSION_EXTENSION_TYPE;
    header.extensionLength = sizeof(MessageSessionExtension);
    return header;
}

bool testFlag(const MessageHeader& header, DWORD bit) {
    // Bits 32 and above are never set, and the guard also avoids an out-of-range shift. Example:
    // bit 1 tests mask 0x2.
    return bit < 32 && (header.flags & (1u << bit)) != 0;
}

void setFlag(MessageHeader& header, DWORD bit) {
    if (bit < 32) {
        header.flags = header.flags | (1u << bit);
    }
}

void clearFlag(MessageHeader& header, DWORD bit) {
    if (bit < 32) {
        header.flags = header.flags & ~(1u << bit);
    }
}

void clearInReplyTo(MessageHeader& header) {
    header.inReplyToId = 0;
}

std::optional<MessageSessionExtension> getSessionExtension(const MessageHeader& header,
                                                           WORD version) {
    // Both the requested version and the header's version must be 2; only then are bytes 100 to
    // 107 present.
    if (version != MESSAGE_HEADER_VERSION || header.version != MESSAGE_HEADER_VERSION) {
        return std::nullopt;
    }
    MessageSessionExtension extension;
    std::memcpy(&extension, reinterpret_cast<const BYTE*>(&header) + MESSAGE_HEADER_V1_SIZE,
                sizeof(extension));
    return extension;
}

void copyMessageHeader(MessageHeader& destination, const void* source) {
    destination = makeMessageHeaderTemplate();
    if (source == nullptr) {
        return;
    }
    WORD version = 0;
    // Only the version field is read first, at offset 10, to decide how many bytes the source has.
    std::memcpy(&version, static_cast<const BYTE*>(source) + offsetof(MessageHeader, version),
                sizeof(version));
    if (version == MESSAGE_HEADER_VERSION) {
        std::memcpy(&destination, source, sizeof(MessageHeader));
        return;
    }
    // Example: a version-1 header with totalSize 140 becomes version 2 with totalSize 148, and its
    // extension keeps the template's type 11, length 8 and sessionId 0.
    std::memcpy(&destination, source, MESSAGE_HEADER_V1_SIZE);
    destination.totalSize = destination.totalSize + sizeof(MessageSessionExtension);
    destination.version = MESSAGE_HEADER_VERSION;
}

}  // namespace Ostrand
