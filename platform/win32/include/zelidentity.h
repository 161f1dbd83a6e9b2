// The Linux user a process runs as, for code that judges the bus's stamped originator (the bus
// stamps each message with its sender's uid). Not part of the Windows API: on Windows the same
// judgement is made on the process token's user.
#pragma once

#include "minwindef.h"

// The effective user id of the calling process: the id the bus reads from the peer credentials
// of this process's connection.
WINBASEAPI DWORD WINAPI ZelGetCurrentUserId(void);

#ifdef __cplusplus
// The one rule by which a process trusts another user of the machine, written only here: the
// other runs as root (uid 0), or as `ownUid`, the user the judging process runs as (usually
// ZelGetCurrentUserId()), so it could act as that process anyway. The bus's originators, the
// module manager's trigger queue, the trace's share of the users served, the registry service's
// callers and the owners of a protected file's folders are judged by it.
inline constexpr bool ZelIsTrustedUser(DWORD uid, DWORD ownUid) {
    return uid == 0 || uid == ownUid;
}
#endif

// The Linux user id of an access token (the user a program started with it runs as). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a token, ERROR_INVALID_PARAMETER without uid.
WINBASEAPI BOOL WINAPI ZelGetTokenUserId(HANDLE token, LPDWORD uid);
