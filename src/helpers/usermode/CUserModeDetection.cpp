/*
 * Answers the user-mode questions through the session and window managers. The lock test first
 * finds the first active user session with a local enumeration, then reads that session's flags
 * through the wrapper slots. The full-screen test compares the foreground window's rectangle with
 * the desktop's, and the screen-saver test reads one system parameter. A failed session lookup or
 * query answers -1, while a missing foreground window counts as no.
 */
#include "helpers/usermode/CUserModeDetection.h"

#include <string>

#include "diagnostics/ETWLogging.h"

namespace Messaging {
namespace {

constexpr const char16_t* kLogSource = u"DetectUserMode";
constexpr const char16_t* kLockFunction = u"Messaging::CUserModeDetection::DetectLockedScreen";
constexpr const char16_t* kFullScreenFunction = u"Messaging::CUserModeDetection::DetectFullScreen";
// Room for a class name and its terminator; a longer name is cut.
constexpr int kClassNameLength = 256;

// The level is checked first so nothing is formatted when it is off; the text is passed as a %s
// argument, never as the format.
void Log(DWORD level, const char16_t* function, int line, const char16_t* text) {
    if (ETWLogging::IsLogLevelEnabled(level)) {
        ETWLogging::LogMessage(level, kLogSource, function, line, u"%s", text);
    }
}

// The first active user session; 0 and its id, or the reason there is none.
DWORD ActiveUserSession(DWORD* sessionId) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // On failure no array was returned, so the error is answered without freeing anything.
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        return ::GetLastError();
    }
    DWORD status = ERROR_SUCCESS;
    if (count == 0) {
        status = ERROR_BAD_LOGON_SESSION_STATE;
    } else {
        DWORD id = 0xFFFFFFFF;
        for (DWORD i = 0; i < count; ++i) {
            if (sessions[i].State == WTSActive) {
                id = sessions[i].SessionId;
                break;
            }
        }
        // Session 0 holds services rather than a user, so finding it active counts the same as
        // finding no active session; *sessionId is then left as the caller set it.
        if (id == 0 || id == 0xFFFFFFFF) {
            status = ERROR_NO_SUCH_LOGON_SESSION;
        } else {
            *sessionId = id;
        }
    }
    // Reached on every path after a successful enumeration, including the empty and not-found
    // cases.
    if (sessions != nullptr) {
        ::WTSFreeMemory(sessions);
    }
    return status;
}

}  // namespace

CUserModeDetection::~CUserModeDetection() = default;

INT32 CUserModeDetection::DetectLockedScreen() {
    DWORD sessionId = 0;
    if (ActiveUserSession(&sessionId) != ERROR_SUCCESS) {
        Log(ETWLogging::LevelError, kLockFunction, __LINE__,
            u"GetActiveUserSessionId returned No Active session found.");
        return -1;
    }
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    // WTSSessionInfoEx makes the buffer a WTSINFOEXW whose level-1 data carries the session flags
    // read below.
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSSessionInfoEx,
                                     &buffer, &bytes)) {
        Log(ETWLogging::LevelError, kLockFunction, __LINE__,
            u"WTSQuerySessionInformationNew failed.");
        return -1;
    }
    // Guards the cast below, which would otherwise read from a null or empty buffer.
    if (bytes == 0 || buffer == nullptr) {
        Log(ETWLogging::LevelError, kLockFunction, __LINE__,
            u"dwBytes == 0 &&  lpBuffer == nullptr.");
        if (buffer != nullptr) {
            WTSFreeMemory(buffer);
        }
        return -1;
    }
    const LONG flags =
        reinterpret_cast<const WTSINFOEXW*>(buffer)->Data.WTSInfoExLevel1.SessionFlags;
    // Windows 7 reports the two lock states the other way round.
    const bool windows7 = IsWindows7OrGreater() && !IsWindows8OrGreater();
    INT32 answer = 0;
    // On Windows 7 a flags value equal to WTS_SESSIONSTATE_UNLOCK means locked and answers 1;
    // elsewhere WTS_SESSIONSTATE_LOCK does. Any other value, such as the unknown state, answers 0.
    if (windows7) {
        answer = flags == static_cast<LONG>(WTS_SESSIONSTATE_UNLOCK) ? 1 : 0;
    } else {
        answer = flags == static_cast<LONG>(WTS_SESSIONSTATE_LOCK) ? 1 : 0;
    }
    WTSFreeMemory(buffer);
    return answer;
}

INT32 CUserModeDetection::DetectFullScreen() {
    const HWND foreground = GetForegroundWindow();
    if (foreground == nullptr) {
        Log(ETWLogging::LevelNormal, kFullScreenFunction, __LINE__, u"No foreground window.");
        return 0;
    }
    WCHAR className[kClassNameLength] = {};
    if (GetClassNameW(foreground, className, kClassNameLength) == 0) {
        Log(ETWLogging::LevelError, kFullScreenFunction, __LINE__, u"GetClassNameNew is failed.");
        return -1;
    }
    // The shell window and a WorkerW window belong to the desktop background; they can cover the
    // screen but are no application.
    if (foreground == GetShellWindow() || std::u16string(className) == u"WorkerW") {
        return 0;
    }
    const HWND desktop = GetDesktopWindow();
    if (foreground == desktop) {
        return 0;
    }
    RECT screen{};
    // The desktop window's rectangle is the primary screen's.
    GetWindowRect(desktop, &screen);
    // The taskbar is found by its class name, so a foreground taskbar never counts even when its
    // rectangle matches the screen's.
    const HWND taskbar = FindWindowW(u"Shell_TrayWnd", u"");
    Log(ETWLogging::LevelNormal, kFullScreenFunction, __LINE__,
        u"Check appBoundaries with ScreenBoundaries.");
    RECT window{};
    GetWindowRect(foreground, &window);
    // Only an exact match of all four edges counts: on a 1920x1080 screen, a maximised window at
    // 0,0,1920,1040 answers 0, and a borderless one at 0,0,1920,1080 answers 1.
    const bool covers = window.left == screen.left && window.top == screen.top &&
                        window.right == screen.right && window.bottom == screen.bottom;
    return covers && foreground != taskbar ? 1 : 0;
}

INT32 CUserModeDetection::DetectScreenSaver() {
    BOOL running = FALSE;
    if (!SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0)) {
        return -1;
    }
    // Only a running value of exactly 1 answers yes.
    return running == 1 ? 1 : 0;
}

}  // namespace Messaging
