// Version tests over VerifyVersionInfoW, answered from the emulated machine's OS version.
#pragma once

#include "winver.h"

// Each value packs the major version in its high byte and the minor in its low byte: 0x0A00 gives
// HIBYTE 10 and LOBYTE 0, so Windows 10 is tested as 10.0.
#define _WIN32_WINNT_WIN7 0x0601
#define _WIN32_WINNT_WIN8 0x0602
#define _WIN32_WINNT_WINBLUE 0x0603
#define _WIN32_WINNT_WIN10 0x0A00

inline BOOL IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePackMajor;
    // Each nested call adds one VER_GREATER_EQUAL condition to the mask built so far, starting
    // from 0, so major, minor and service-pack major all carry a condition.
    const ULONGLONG mask = VerSetConditionMask(
        VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                            VER_MINORVERSION, VER_GREATER_EQUAL),
        VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // The type mask must name the same three fields the condition mask covers; the comparison with
    // FALSE turns any nonzero answer into TRUE.
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                              mask) != FALSE;
}

inline BOOL IsWindows7OrGreater() {
    return IsWindowsVersionOrGreater(HIBYTE(_WIN32_WINNT_WIN7), LOBYTE(_WIN32_WINNT_WIN7), 0);
}

inline BOOL IsWindows8OrGreater() {
    return IsWindowsVersionOrGreater(HIBYTE(_WIN32_WINNT_WIN8), LOBYTE(_WIN32_WINNT_WIN8), 0);
}

inline BOOL IsWindows10OrGreater() {
    return IsWindowsVersionOrGreater(HIBYTE(_WIN32_WINNT_WIN10), LOBYTE(_WIN32_WINNT_WIN10), 0);
}
