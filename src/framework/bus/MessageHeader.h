// The 108-byte binary header of every bus message, as the bus library reads and writes it:
// packed, little-endian. Headers that come from outside are copied in with memcpy, never read
// through a cast of their bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <optional>

#include <windows.h>

namespace Ostrand {

#pragma pack(push, 1)
struct MessageHeader {
    WORD headerType;  // 1 in every header this system builds
    DWORD totalSize;  // header plus the three strings with their NULs, in bytes
    DWORD flags;      // MESSAGE_FLAG_* bits; other bits pass through unchanged
    WORD version;     // 2; other versions are 100 bytes long, without the extension
    BYTE originatorAddress[24];
    BYTE addresseeAddress[24];
    BYTE originatorExtra[12];
    BYTE addresseeExtra[12];
    ULONGLONG messageId;
    ULONGLONG inReplyToId;  // messageId of the request a reply answers; 0 otherwise
    WORD extensionType;     // session extension: 11
    WORD extensionLength;   // 8, these four bytes included
    DWORD sessionId;        // session of the publisher as the bus reports it; 0 means none
};

// Bytes 100 to 107 of a version-2 header.
struct MessageSessionExtension {
    WORD extensionType;
    WORD extensionLength;
    DWORD sessionId;
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "the header is stored as it travels");
static_assert(sizeof(MessageHeader) == 108);
static_assert(alignof(MessageHeader) == 1);
static_assert(offsetof(MessageHeader, headerType) == 0);
static_assert(offsetof(MessageHeader, totalSize) == 2);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, version) == 10);
static_assert(offsetof(MessageHeader, originatorAddress) == 12);
static_assert(offsetof(MessageHeader, addresseeAddress) == 36);
static_assert(offsetof(MessageHeader, originatorExtra) == 60);
static_assert(offsetof(MessageHeader, addresseeExtra) == 72);
static_assert(offsetof(MessageHeader, messageId) == 84);
static_assert(offsetof(MessageHeader, inReplyToId) == 92);
static_assert(offsetof(MessageHeader, extensionType) == 100);
static_assert(offsetof(MessageHeader, extensionLength) == 102);
static_assert(offsetof(MessageHeader, sessionId) == 104);
static_assert(sizeof(MessageSessionExtension) == 8);

// Flag bits (bit numbers of MessageHeader::flags).
constexpr DWORD MESSAGE_FLAG_REPLY = 0;
constexpr DWORD MESSAGE_FLAG_REPLY_REQUESTED = 1;
constexpr DWORD MESSAGE_FLAG_NO_NON_REPLY_COPY = 3;
constexpr DWORD MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED = 4;

constexpr WORD MESSAGE_HEADER_VERSION = 2;
constexpr size_t MESSAGE_HEADER_V1_SIZE = 100;
constexpr WORD MESSAGE_SESSION_EXTENSION_TYPE = 11;

// The template every header starts from: type 1, version 2, the session extension, all else 0.
MessageHeader makeMessageHeaderTemplate();

bool testFlag(const MessageHeader& header, DWORD bit);
void setFlag(MessageHeader& header, DWORD bit);
void clearFlag(MessageHeader& header, DWORD bit);
void clearInReplyTo(MessageHeader& header);

// The session extension when `version` is 2 and the header is a version-2 header.
std::optional<MessageSessionExtension> getSessionExtension(const MessageHeader& header,
                                                           WORD version);

// Fills `destination` from a header that came from the bus or the module manager: the
// template when there is no source; all 108 bytes of a version-2 source; the first 100 bytes
// of any other version, upgraded to version 2 with totalSize grown by the 8 extension bytes.
void copyMessageHeader(MessageHeader& destination, const void* source);

}  // namespace Ostrand
