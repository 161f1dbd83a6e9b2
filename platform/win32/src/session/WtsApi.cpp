// Exported session functions (Terminal Services API over the session source).
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "session/Sessions.h"
#include "session/Token.h"
#include "wtsapi32.h"

namespace win32 {
namespace {

// Every listing starts with session 0, where services run and no user is.
Result<std::vector<SessionRecord>> AllSessions() {
    // A failure from the source is passed on unchanged. Source records with id 0 are dropped, so
    // session 0 appears once, as the "Services" entry built here. The stable sort orders by id;
    // for example, source ids 3 and 1 give 0, 1, 3.
    auto sessions = CurrentSessionSource()->Sessions();
    if (!sessions.ok()) {
        return sessions;
    }
    SessionRecord services;
    services.id = 0;
    services.state = WTSDisconnected;
    services.winStationName = "Services";
    std::vector<SessionRecord> all{services};
    for (auto& session : sessions.value) {
        if (session.id != 0) {
            all.push_back(std::move(session));
        }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
    return Result<std::vector<SessionRecord>>::Ok(std::move(all));
}

// Text that is not valid UTF-8 becomes an empty string.
std::u16string Wide(const std::string& text) {
    auto wide = Utf8ToUtf16(text);
    return wide ? *wide : std::u16string();
}

// A uid with no passwd entry is named by its number, for example "1001".
std::string UserName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
        return std::to_string(uid);
    }
    return entry.pw_name;
}

std::string HostName() {
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    return host;
}

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void CopyTruncated(const std::u16string& text, WCHAR (&field)[N]) {
    // Leaves room for the terminator: for N of 33 and a 40-character text, 32 characters are
    // copied.
    const size_t count = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), count * sizeof(WCHAR));
    field[count] = 0;
}

template <typename T>
void* CopyOut(const T* data, size_t bytes) {
    // Allocates at least one byte, so a zero-size result still gets a non-null block. The caller
    // treats null as out of memory.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr) {
        std::memcpy(block, data, bytes);
    }
    return block;
}

}  // namespace

// The session list in one block (the array, then the station names it points to); answers the
// number of sessions.
Result<DWORD> EnumerateSessions(void** block) {
    using R = Result<DWORD>;
    auto sessions = AllSessions();
    if (!sessions.ok()) {
        return R::Fail(sessions.error);
    }
    std::vector<std::u16string> names;
    // The block holds the array followed by every name with its terminator. For the names
    // "Services" and "Console", that is two array entries plus (9 + 8) × 2 bytes of text.
    size_t bytes = sessions.value.size() * sizeof(WTS_SESSION_INFOW);
    for (const auto& session : sessions.value) {
        names.push_back(Wide(session.winStationName));
        bytes += (names.back().size() + 1) * sizeof(char16_t);
    }
    auto* base = static_cast<char*>(std::calloc(1, bytes));
    if (base == nullptr) {
        return R::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(base);
    auto* text =
        reinterpret_cast<char16_t*>(base + sessions.value.size() * sizeof(WTS_SESSION_INFOW));
    for (size_t i = 0; i < sessions.value.size(); ++i) {
        info[i].SessionId = sessions.value[i].id;
        info[i].State = sessions.value[i].state;
        // Each name pointer points inside the same block, so one WTSFreeMemory call releases the
        // array and its names together.
        info[i].pWinStationName = text;
        std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
        text += names[i].size() + 1;
    }
    *block = base;
    return R::Ok(static_cast<DWORD>(sessions.value.size()));
}

Result<void*> QuerySession(DWORD sessionId, WTS_INFO_CLASS infoClass, DWORD* bytes) {
    using R = Result<void*>;
    // WTS_CURRENT_SESSION means the caller's own session, which is 0 when the caller is in no user
    // session.
    if (sessionId == WTS_CURRENT_SESSION) {
        sessionId = CurrentSessionId();
    }
    auto sessions = AllSessions();
    if (!sessions.ok()) {
        return R::Fail(sessions.error);
    }
    auto it = std::find_if(sessions.value.begin(), sessions.value.end(),
                           [&](const SessionRecord& s) { return s.id == sessionId; });
    // An id not in the listing gives ERROR_FILE_NOT_FOUND.
    if (it == sessions.value.end()) {
        return R::Fail(ERROR_FILE_NOT_FOUND);
    }
    std::u16string text;
    switch (infoClass) {
        case WTSSessionId: {
            *bytes = sizeof(DWORD);
            return R::Ok(CopyOut(&it->id, sizeof(DWORD)));
        }
        case WTSConnectState: {
            const WTS_CONNECTSTATE_CLASS state = it->state;
            *bytes = sizeof(state);
            return R::Ok(CopyOut(&state, sizeof(state)));
        }
        case WTSClientProtocolType: {
            // Station names starting with "RDP" answer 2; "Console", "Services" and every other
            // name answer 0.
            const USHORT protocol = it->winStationName.rfind("RDP", 0) == 0 ? 2 : 0;
            *bytes = sizeof(protocol);
            return R::Ok(CopyOut(&protocol, sizeof(protocol)));
        }
        case WTSUserName:
            // A session without a user still answers a string: it is empty, and its size is 2
            // bytes for the terminator.
            text = it->hasUser ? Wide(UserName(it->uid)) : u"";
            break;
        case WTSDomainName:
            text = it->hasUser ? Wide(HostName()) : u"";
            break;
        case WTSWinStationName:
            text = Wide(it->winStationName);
            break;
        case WTSSessionInfoEx: {
            WTSINFOEXW info{};
            info.Level = 1;
            auto& level1 = info.Data.WTSInfoExLevel1;
            level1.SessionId = it->id;
            level1.SessionState = it->state;
            // Locked maps to WTS_SESSIONSTATE_LOCK, unlocked to WTS_SESSIONSTATE_UNLOCK, and
            // unknown (-1) to WTS_SESSIONSTATE_UNKNOWN.
            level1.SessionFlags = it->locked == 1   ? static_cast<LONG>(WTS_SESSIONSTATE_LOCK)
                                  : it->locked == 0 ? static_cast<LONG>(WTS_SESSIONSTATE_UNLOCK)
                                                    : static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN);
            CopyTruncated(Wide(it->winStationName), level1.WinStationName);
            CopyTruncated(it->hasUser ? Wide(UserName(it->uid)) : u"", level1.UserName);
            CopyTruncated(it->hasUser ? Wide(HostName()) : u"", level1.DomainName);
            *bytes = sizeof(info);
            return R::Ok(CopyOut(&info, sizeof(info)));
        }
        // Any other information class gives ERROR_NOT_SUPPORTED.
        default:
            return R::Fail(ERROR_NOT_SUPPORTED);
    }
    *bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    return R::Ok(CopyOut(text.c_str(), *bytes));
}

}  // namespace win32

namespace {

using win32::Finish;
using win32::GuardExport;

}  // namespace

WINBASEAPI DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
    // kNoSession is the value handed to GuardExport as its fallback.
    return GuardExport<DWORD>(win32::kNoSession, [&]() -> DWORD {
        return win32::CurrentSessionSource()->ActiveConsoleSession();
    });
}

WINBASEAPI BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // Version must be 1 and Reserved must be 0; either output pointer being null is also
        // rejected.
        if (ppSessionInfo == nullptr || pCount == nullptr || Reserved != 0 || Version != 1) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // Only the local server handle is accepted.
        if (hServer != WTS_CURRENT_SERVER_HANDLE) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        void* block = nullptr;
        auto count = win32::EnumerateSessions(&block);
        if (!count.ok()) {
            return Finish(count.error);
        }
        *ppSessionInfo = static_cast<PWTS_SESSION_INFOW>(block);
        *pCount = count.value;
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                                   WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                   DWORD* pBytesReturned) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (ppBuffer == nullptr || pBytesReturned == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (hServer != WTS_CURRENT_SERVER_HANDLE) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        DWORD bytes = 0;
        auto result = win32::QuerySession(SessionId, WTSInfoClass, &bytes);
        if (!result.ok()) {
            return Finish(result.error);
        }
        // CopyOut answers null only when allocation fails, so this is reported as out of memory.
        if (result.value == nullptr) {
            return Finish(ERROR_NOT_ENOUGH_MEMORY);
        }
        *ppBuffer = static_cast<LPWSTR>(result.value);
        *pBytesReturned = bytes;
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI void WINAPI WTSFreeMemory(PVOID pMemory) {
    // Every block these calls hand out comes from malloc or calloc, so free matches them all.
    std::free(pMemory);
}

WINBASEAPI BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (phToken == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The privilege and session checks happen inside UserTokenOfSession; their errors reach
        // the caller through HandOutToken.
        return win32::HandOutToken(win32::UserTokenOfSession(SessionId), phToken);
    });
}
