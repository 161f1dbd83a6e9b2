// Where sessions come from: the machine's session table where the root holds one, else
// systemd-logind, else nothing (then session 0, the services' session, is the only one, as on
// Windows with nobody logged on). Layer tests may install a source of their own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "wtsapi32.h"

namespace win32 {

inline constexpr DWORD kNoSession = 0xFFFFFFFF;

struct SessionRecord {
    DWORD id = 0;  // never 0: that is the services' session, which every listing adds
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    bool hasUser = false;
    uid_t uid = 0;
    std::string winStationName;  // "Console" for the session on the console seat
    std::string display;         // the session's X display, empty without one
    std::string xauthority;      // its X authority file, empty without one
    int locked = -1;             // 1 locked, 0 unlocked, -1 unknown
};

class SessionSource {
public:
    virtual ~SessionSource() = default;
    // The user sessions, in a stable order.
    virtual Result<std::vector<SessionRecord>> Sessions() = 0;
    // The session a process belongs to: 0 when it is in none; ERROR_INVALID_PARAMETER when the
    // process does not exist.
    virtual Result<DWORD> SessionOfProcess(pid_t pid) = 0;
    // The session on the console seat, or kNoSession.
    virtual DWORD ActiveConsoleSession() = 0;
};

// Installs a source (null: back to the default); returns the previous one.
WIN32_INTERNAL std::shared_ptr<SessionSource> SetSessionSource(
    std::shared_ptr<SessionSource> source);
WIN32_INTERNAL std::shared_ptr<SessionSource> CurrentSessionSource();

// The default sources: the machine's (table, logind or none, decided on every call).
WIN32_INTERNAL std::shared_ptr<SessionSource> MakeMachineSessionSource();
WIN32_INTERNAL std::shared_ptr<SessionSource> MakeNoSessionSource();

// The numeric id of a logind session (SessionNumberOfLogindId in zelsession.h, the mapping the
// bus library shares).
[[nodiscard]] WIN32_INTERNAL DWORD SessionNumberForName(const std::string& logindId);

// The session of the calling process (0 outside every user session).
[[nodiscard]] WIN32_INTERNAL DWORD CurrentSessionId();

// Whether the caller may act for other users (the Windows "act as part of the OS" right).
WIN32_INTERNAL bool CallerIsPrivileged();

}  // namespace win32
