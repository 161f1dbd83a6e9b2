// User sessions, answered from systemd-logind. Session 0 is the services' session and is always
// listed (disconnected); each logind session has a numeric id that is stable for its life.
// Without logind (a container, CI) session 0 is the only session, as on a Windows machine
// where nobody is logged on.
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
    WTSSessionInfo
} WTS_INFO_CLASS;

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

// Differences from Windows: WTSSessionId, WTSUserName, WTSDomainName, WTSWinStationName,
// WTSConnectState and WTSClientProtocolType are answered; other classes fail with
// ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                                   WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                   DWORD* pBytesReturned);
WINBASEAPI void WINAPI WTSFreeMemory(PVOID pMemory);

// The primary token of the user logged on in the session. Needs root (ERROR_PRIVILEGE_NOT_HELD
// otherwise); ERROR_NO_TOKEN for session 0, an unknown session or one without a user.
WINBASEAPI BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);
