// The Windows session number of a systemd-logind session. One mapping for the whole machine:
// the Windows layer (ProcessIdToSessionId, WTS…) and the bus library, which stamps each message
// with its sender's session, both use it, so a session the bus reports is the session the
// system's own queries give. Not part of the Windows API.
#pragma once

#include <stdint.h>

#include <string_view>

namespace win32 {

// A decimal id from 1 to 0x3FFFFFFF is that number ("3" → 3). Any other id ("c1", "0", one too
// large) is a stable FNV-1a hash of its text with the top bit set and bit 30 clear, so it never
// collides with a decimal id, 0 (no user session) or 0xFFFFFFFF (no session). Empty gives 0.
inline uint32_t SessionNumberOfLogindId(std::string_view id) {
    if (id.empty()) {
        return 0;
    }
    uint64_t number = 0;
    bool decimal = id.size() <= 10;
    for (char c : id) {
        decimal = decimal && c >= '0' && c <= '9';
        if (decimal) {
            number = number * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (decimal && number != 0 && number <= 0x3FFFFFFF) {
        return static_cast<uint32_t>(number);
    }
    uint32_t hash = 2166136261u;
    for (char c : id) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return 0x80000000u | (hash & 0x3FFFFFFFu);
}

}  // namespace win32
