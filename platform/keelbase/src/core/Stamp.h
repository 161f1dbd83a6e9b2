// The bus's own fields of a message header: who sent it (from the daemon's record of the sending
// connection), its message id and its session. Receivers build every delivered header here, so
// whatever the sender wrote into those fields is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Tidewire.h"

namespace tidewire {

// What the daemon knows about a sending connection, and the session derived from its process.
struct PeerIdentity {
    std::string uniqueName;  // ":1.42"
    uint32_t uid = 0;
    uint32_t pid = 0;
    uint32_t sessionId = 0;
};

// The header every message starts from: type 1, version 2, session extension, all else zero.
TidewireMessageHeader HeaderTemplate();

// Copies a caller's header: all 108 bytes of a version-2 header, the first 100 of any other
// (made version 2, with the template's extension); a null header gives the template.
TidewireMessageHeader ReadHeader(const TidewireMessageHeader* header);

// Address fields hold a connection's unique bus name, NUL-padded. Encoding fails when the name
// does not fit (23 characters and a NUL).
bool EncodeAddress(const std::string& uniqueName, uint8_t (&address)[24]);
// The unique name in an address; nullopt unless it is ":<digits>.<digits>" and NUL-terminated.
std::optional<std::string> DecodeAddress(const uint8_t (&address)[24]);

// ":1.42" → 42 (the number the daemon counts connections with).
std::optional<uint32_t> ConnectionNumber(const std::string& uniqueName);
// Message ids are unique on the bus: connection number high, D-Bus serial low.
uint64_t MakeMessageId(uint32_t connectionNumber, uint32_t serial);

// The header a receiver sees: the claimed header with the bus's fields (originator, message id,
// session, size, version) replaced.
TidewireMessageHeader StampHeader(const TidewireMessageHeader& claimed, const PeerIdentity& peer,
                                  uint64_t messageId, uint32_t sessionId, size_t nameLength,
                                  size_t senderLength, size_t payloadLength);

// The size field: 108 + 2 x (length + 1) for each of the three strings.
uint32_t TotalSize(size_t nameLength, size_t senderLength, size_t payloadLength);

inline bool TestFlag(const TidewireMessageHeader& header, int bit) {
    return (header.flags >> bit) & 1u;
}
inline void SetFlag(TidewireMessageHeader& header, int bit, bool on) {
    header.flags = on ? (header.flags | (1u << bit)) : (header.flags & ~(1u << bit));
}

}  // namespace tidewire
