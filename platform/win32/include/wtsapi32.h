// User sessions, answered from the machine's session table (machine/sessions.ini in the machine
// root, kept by the `session` tool) where there is one, else from systemd-logind. Session 0 is
// the services' session and is always listed (disconnected); each logind session has a numeric
// id that is stable for its life. Without either, session 0 is the only session, as on a
// Windows machine where nobody is logged on. No process belongs to a session of the table.
#pragma once

#include "minwindef.h"

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
#define WTS_CURRENT_SESSION (static_cast<DWORD>(-1))

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram,
    WTSApplicationName,
    WTSWorkingDirectory,
    WTSOEMId,
    WTSSessionId,
    WTSUserName,
    WTSWinStationName,
    WTSDomainName,
    WTSConnectState,
    WTSClientBuildNumber,
    WTSClientName,
    WTSClientDirectory,
    WTSClientProductId,
    WTSClientHardwareId,
    WTSClientAddress,
    WTSClientDisplay,
    WTSClientProtocolType,
    WTSIdleTime,
    WTSLogonTime,
    WTSIncomingBytes,
    WTSOutgoingBytes,
    WTSIncomingFrames,
    WTSOutgoingFrames,
    WTSClientInfo,
    WTSSessionInfo,
    WTSSessionInfoEx
} WTS_INFO_CLASS;

#define WINSTATIONNAME_LENGTH 32
#define USERNAME_LENGTH 20
#define DOMAIN_LENGTH 17

#define WTS_SESSIONSTATE_UNKNOWN 0xFFFFFFFF
#define WTS_SESSIONSTATE_LOCK 0x00000000
#define WTS_SESSIONSTATE_UNLOCK 0x00000001

typedef struct _WTSINFOEX_LEVEL1_W {
    ULONG SessionId;
    WTS_CONNECTSTATE_CLASS SessionState;
    LONG SessionFlags;
    WCHAR WinStationName[WINSTATIONNAME_LENGTH + 1];
    WCHAR UserName[USERNAME_LENGTH + 1];
    WCHAR DomainName[DOMAIN_LENGTH + 1];
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER ConnectTime;
    LARGE_INTEGER DisconnectTime;
    LARGE_INTEGER LastInputTime;
    LARGE_INTEGER CurrentTime;
    DWORD IncomingBytes;
    DWORD OutgoingBytes;
    DWORD IncomingFrames;
    DWORD OutgoingFrames;
    DWORD IncomingCompressedBytes;
    DWORD OutgoingCompressedBytes;
} WTSINFOEX_LEVEL1_W, *PWTSINFOEX_LEVEL1_W;

typedef union _WTSINFOEX_LEVEL_W {
    WTSINFOEX_LEVEL1_W WTSInfoExLevel1;
} WTSINFOEX_LEVEL_W, *PWTSINFOEX_LEVEL_W;

typedef struct _WTSINFOEXW {
    DWORD Level;
    WTSINFOEX_LEVEL_W Data;
} WTSINFOEXW, *PWTSINFOEXW;

typedef struct _WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

// The session attached to the physical console (logind's active session on seat0), or
// 0xFFFFFFFF when there is none.
WINBASEAPI DWORD WINAPI WTSGetActiveConsoleSessionId(void);

// Differences from Windows: only the local server (WTS_CURRENT_SERVER_HANDLE) is supported.
WINBASEAPI BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);

// WTSSessionInfoEx gives a level-1 WTSINFOEXW whose SessionFlags is WTS_SESSIONSTATE_LOCK or
// _UNLOCK from the table's "locked" or logind's LockedHint, _UNKNOWN where neither tells.
// Differences from Windows: WTSSessionId, WTSUserName, WTSDomainName, WTSWinStationName,
// WTSConnectState, WTSClientProtocolType and WTSSessionInfoEx are answered (the latter without
// times or traffic counts, which are 0); other classes fail with ERROR_NOT_SUPPORTED. A session
// table not owned by root or writable by others is refused: every call fails with
// ERROR_ACCESS_DENIED; a damaged one with ERROR_INVALID_DATA.
WINBASEAPI BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                                   WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                   DWORD* pBytesReturned);
WINBASEAPI void WINAPI WTSFreeMemory(PVOID pMemory);

// The primary token of the user logged on in the session. Needs root (ERROR_PRIVILEGE_NOT_HELD
// otherwise); ERROR_NO_TOKEN for session 0, an unknown session or one without a user.
WINBASEAPI BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
