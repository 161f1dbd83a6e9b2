/*
 * Finds an active terminal-services session and starts programs without a window, logging each
 * step through ETW. IsActiveSessionAvailable and LaunchProcess share no state and can be called in
 * any order; ProcessWinOSCruiser hands out one process-wide instance.
 */
#include "ZelCommon/WinOSCruiser.h"

#include <new>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/WideFormat.h"

namespace ZelCommon {
namespace {

constexpr const char16_t* kLogFile = u"WinOSCruiser";
constexpr const char16_t* kSessionFunction = u"ZelCommon::WinOSCruiser::IsActiveSessionAvailable";
constexpr const char16_t* kLaunchFunction = u"ZelCommon::WinOSCruiser::LaunchProcess";

template <typename... Args>
void Log(DWORD level, const char16_t* function, int line, const char16_t* format,
         const Args&... args) {
    // The level is checked first, so disabled levels skip the LogMessage call and its argument
    // formatting.
    if (ETWLogging::IsLogLevelEnabled(level)) {
        ETWLogging::LogMessage(level, kLogFile, function, line, format, args...);
    }
}

constexpr DWORD kStartupInfoSize = 104;

}  // namespace

WinOSCruiser::~WinOSCruiser() = default;

DWORD WinOSCruiser::IsActiveSessionAvailable(DWORD& sessionId) {
    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
        u"WinOSCruiser::IsActiveSessionAvailable Start");
    // The all-ones value means none found, so every failure path leaves it there unless an active
    // session was seen.
    sessionId = 0xFFFFFFFF;
    DWORD result = ERROR_SUCCESS;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        result = GetLastError();
        Log(ETWLogging::LevelError, kSessionFunction, __LINE__,
            u"WTSEnumerateSessionsNew failed. error code = %ld.", static_cast<LONG>(result));
    } else {
        Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
            u"WTSEnumerateSessionsNew succeeded.");
        if (count == 0) {
            result = ERROR_BAD_LOGON_SESSION_STATE;
            Log(ETWLogging::LevelError, kSessionFunction, __LINE__,
                u"WTSEnumerateSessionsNew returned zero count. error code = %ld.",
                static_cast<LONG>(result));
        } else {
            // The first active session in the returned order wins.
            for (DWORD i = 0; i < count; ++i) {
                if (sessions[i].State == WTSActive) {
                    sessionId = sessions[i].SessionId;
                    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
                        u"Active Session Id = %ld", static_cast<LONG>(sessionId));
                    break;
                }
            }
            // An active session with id 0 is also treated as not found: the result becomes
            // ERROR_NO_SUCH_LOGON_SESSION while sessionId is left at 0.
            if (sessionId == 0 || sessionId == 0xFFFFFFFF) {
                Log(ETWLogging::LevelError, kSessionFunction, __LINE__, u"No Active Session Found");
                result = ERROR_NO_SUCH_LOGON_SESSION;
            }
        }
    }
    // The list is freed on every path where the enumeration allocated it.
    if (sessions != nullptr) {
        WTSFreeMemory(sessions);
    }
    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
        u"WinOSCruiser::IsActiveSessionAvailable End");
    return result;
}

DWORD WinOSCruiser::LaunchProcess(const std::u16string& programPath,
                                  const std::u16string& arguments, std::u16string& errorText) {
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess Start");
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
        u"Inherit from the session the called process is running");
    // The path goes in as the application name and quoted as the first argument, so a path
    // with blanks names that program and no other.
    std::u16string commandLine = u"\"" + programPath + u"\"";
    // With arguments, the line reads like "\"C:\\Tools\\a b.exe\" -x"; without them it is just the
    // quoted path.
    if (!arguments.empty()) {
        commandLine += u" " + arguments;
    }
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"command line to execute %s",
        commandLine);

    STARTUPINFOW startup{};
    startup.cb = kStartupInfoSize;
    PROCESS_INFORMATION process{};
    DWORD result = ERROR_SUCCESS;
    // Handles are not inherited and no console window is created; both returned handles are closed
    // at once, so the caller neither waits for the child nor tracks it.
    if (CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        result = GetLastError();
        // errorText is written only on failure and is left untouched on success.
        errorText = u"Failed to create the inherited process for " + programPath +
                    u". error code: " + Ambertide::text::Format(u"%lu", result);
        Log(ETWLogging::LevelError, kLaunchFunction, __LINE__, u"%s", errorText);
    }
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess End");
    return result;
}

WinOSCruiser& ProcessWinOSCruiser() {
    // Raw static storage with placement new means the destructor never runs, so the object stays
    // usable until the process ends, even from code that runs during static destruction.
    alignas(WinOSCruiser) static unsigned char storage[sizeof(WinOSCruiser)];
    // The function-local static is initialised once, even when several threads call this at the
    // same time.
    static WinOSCruiser* cruiser = new (storage) WinOSCruiser;
    return *cruiser;
}

}  // namespace ZelCommon
