// Trace sessions of the emulated machine: files under <root>/etw/sessions. A session names
// one provider GUID with an enable level and flags; providers in every process of the machine
// watch the folder and are told when a session for their GUID starts or stops. Events are
// appended to the session's event file, which holds at most kMaxEventFileBytes: an event past it
// is lost (AppendEvent answers ERROR_NOT_ENOUGH_MEMORY, as TraceEvent does on Windows when a
// session has no room), so a flood of what a process traces never fills the disk. Only files
// of the caller or root are taken (in a process running as root, root's alone), never through a
// link or a pipe; a process appends to its own sessions only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "minwindef.h"

namespace win32::etw {

struct SessionInfo {
    uint32_t id = 0;
    GUID provider{};
    uint8_t level = 0;
    uint32_t flags = 0;
    bool active = false;
    // A ring session keeps at most this many bytes of events (0: no bound): two event files
    // alternate, the older dropped when the newer passes half of it (or kMaxEventFileBytes,
    // the bound of every event file, when that is less). The disk of both halves is taken when
    // the session starts, so a ring records on a disk that filled up since.
    uint64_t ringBytes = 0;
};

struct StoredEvent {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t timeNs = 0;
    std::vector<uint8_t> header;               // the event header as sent (48 bytes)
    std::vector<std::vector<uint8_t>> fields;  // the bytes of every MOF field, in order
};

inline constexpr uint64_t kMaxEventFileBytes = uint64_t(64) << 20;

WIN32_INTERNAL std::string GuidText(const GUID& guid);
WIN32_INTERNAL bool ParseGuidText(const std::string& text, GUID* guid);

// "<root>/etw/sessions", made when missing (see CheckedSessionFolder).
WIN32_INTERNAL Result<std::string> SessionFolder();
// A new session's id; for a ring, ERROR_DISK_FULL (and nothing left behind) when the disk has no
// room for the ring.
WIN32_INTERNAL Result<uint32_t> StartSession(const GUID& provider, uint8_t level, uint32_t flags,
                                             uint64_t ringBytes = 0);
// The smallest ring a session may have.
constexpr uint64_t kMinRingBytes = 1u << 20;
[[nodiscard]] WIN32_INTERNAL DWORD StopSession(uint32_t id);
WIN32_INTERNAL Result<SessionInfo> ReadSession(uint32_t id);
WIN32_INTERNAL std::vector<SessionInfo> ListSessions();
[[nodiscard]] WIN32_INTERNAL DWORD AppendEvent(uint32_t id, const StoredEvent& event);
WIN32_INTERNAL Result<std::vector<StoredEvent>> ReadEvents(uint32_t id);

// Session handles as providers see them: a tag in the high bits and the session id.
constexpr uint64_t kSessionHandleTag = 0x5E55100000000000ull;
inline uint64_t SessionHandle(uint32_t id) {
    return kSessionHandleTag | id;
}
inline bool SessionIdFromHandle(uint64_t handle, uint32_t* id) {
    if ((handle & 0xFFFFFFFF00000000ull) != kSessionHandleTag || (handle & 0xFFFFFFFFu) == 0) {
        return false;
    }
    *id = static_cast<uint32_t>(handle & 0xFFFFFFFFu);
    return true;
}

}  // namespace win32::etw
