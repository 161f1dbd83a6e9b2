#include "helpers/WinOSCruiser.h"

#include <new>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/WideFormat.h"

namespace ZelCommon {
namespace {

constexpr const char16_t* kCruiserLogFile = u"WinOSCruiser";
constexpr const char16_t* kSessionFunction = u"ZelCommon::WinOSCruiser::IsActiveSessionAvailable";
constexpr const char16_t* kLaunchFunction = u"ZelCommon::WinOSCruiser::LaunchProcess";

template <typename... Args>
void Log(DWORD level, const char16_t* function, int line, const char16_t* format,
         const Args&... args) {
    if (ETWLogging::IsLogLevelEnabled(level)) {
        ETWLogging::LogMessage(level, kCruiserLogFile, function, line, format, args...);
    }
}

constexpr DWORD kStartupInfoSize = 104;

// The path, and after one blank the arguments when there are any.
std::u16string JoinCommandLine(const std::u16string& path, const std::u16string& arguments) {
    return arguments.empty() ? path : path + u" " + arguments;
}

// Sets the error text (the text, then the code), logs it at the caller's line; the code.
DWORD Failed(DWORD code, const char16_t* text, std::u16string& errorText, int line) {
    errorText = text + Ambertide::text::Format(u"%lu", code);
    Log(ETWLogging::LevelError, kLaunchFunction, line, u"%s", errorText);
    return code;
}

}  // namespace

WinOSCruiser::~WinOSCruiser() = default;

DWORD WinOSCruiser::IsActiveSessionAvailable(DWORD& sessionId) {
    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
        u"WinOSCruiser::IsActiveSessionAvailable Start");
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
            for (DWORD i = 0; i < count; ++i) {
                if (sessions[i].State == WTSActive) {
                    sessionId = sessions[i].SessionId;
                    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
                        u"Active Session Id = %ld", static_cast<LONG>(sessionId));
                    break;
                }
            }
            if (sessionId == 0 || sessionId == 0xFFFFFFFF) {
                Log(ETWLogging::LevelError, kSessionFunction, __LINE__, u"No Active Session Found");
                result = ERROR_NO_SUCH_LOGON_SESSION;
            }
        }
    }
    if (sessions != nullptr) {
        WTSFreeMemory(sessions);
    }
    Log(ETWLogging::LevelNormal, kSessionFunction, __LINE__,
        u"WinOSCruiser::IsActiveSessionAvailable End");
    return result;
}

BOOL WinOSCruiser::ZelGetTokenUserId(HANDLE token, LPDWORD userId) {
    return ::ZelGetTokenUserId(token, userId);
}

DWORD WinOSCruiser::ZelGetCurrentUserId() {
    return ::ZelGetCurrentUserId();
}

DWORD WinOSCruiser::LaunchProcess(const std::u16string& programPath,
                                  const std::u16string& arguments, std::u16string& errorText) {
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess Start");
    // The path goes in as the application name and quoted as the first argument, so a path
    // with blanks names that program and no other.
    const DWORD result =
        LaunchInherited(programPath, JoinCommandLine(u"\"" + programPath + u"\"", arguments),
                        programPath, errorText, nullptr);
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess End");
    return result;
}

DWORD WinOSCruiser::LaunchProcess(const std::u16string& programPath,
                                  const std::u16string& arguments, bool userContext,
                                  std::u16string& errorText, LaunchedProcess* started) {
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess Start");
    // The exact file runs: the application name is the path without its enclosing quotes, so
    // a path with blanks is never split into a shorter program's name.
    std::u16string application = programPath;
    if (application.size() >= 2 && application.front() == u'"' && application.back() == u'"') {
        application = application.substr(1, application.size() - 2);
    }
    const std::u16string commandLine = JoinCommandLine(programPath, arguments);
    const DWORD result =
        userContext ? LaunchInUserContext(application, commandLine, programPath, errorText, started)
                    : LaunchInherited(application, commandLine, programPath, errorText, started);
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"WinOSCruiser::LaunchProcess End");
    return result;
}

DWORD WinOSCruiser::LaunchInherited(const std::u16string& application, std::u16string commandLine,
                                    const std::u16string& programPath, std::u16string& errorText,
                                    LaunchedProcess* started) {
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
        u"Inherit from the session the called process is running");
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"command line to execute %s",
        commandLine);
    STARTUPINFOW startup{};
    startup.cb = kStartupInfoSize;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
        const DWORD result = GetLastError();
        errorText = u"Failed to create the inherited process for " + programPath +
                    u". error code: " + Ambertide::text::Format(u"%lu", result);
        Log(ETWLogging::LevelError, kLaunchFunction, __LINE__, u"%s", errorText);
        return result;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (started != nullptr) {
        started->processId = process.dwProcessId;
        started->userId = ZelGetCurrentUserId();
    }
    return ERROR_SUCCESS;
}

DWORD WinOSCruiser::ConsoleUserToken(HANDLE& userToken, std::u16string& errorText) {
    DWORD result = ERROR_SUCCESS;
    // Another user's token is LocalSystem's to use: anyone else would start the program with
    // its own rights in a session not its own.
    if (ZelGetCurrentUserId() != 0) {
        result = Failed(ERROR_PRIVILEGE_NOT_HELD,
                        u"Only LocalSystem may start a process in the user's session. error code: ",
                        errorText, __LINE__);
        return result;
    }
    userToken = nullptr;
    do {
        DWORD sessionId = WTSGetActiveConsoleSessionId();
        Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
            u"The return value of WTSGetActiveConsoleSessionId = %ld.",
            static_cast<LONG>(sessionId));
        if (!WTSQueryUserToken(sessionId, &userToken)) {
            Log(ETWLogging::LevelError, kLaunchFunction, __LINE__,
                u"First call to WTSQueryUserToken failed. error code = %ld.",
                static_cast<LONG>(GetLastError()));
            const DWORD answer = IsActiveSessionAvailable(sessionId);
            if (answer != ERROR_SUCCESS) {
                result = Failed(answer, u"IsActiveSessionAvailable failed. error code: ", errorText,
                                __LINE__);
                break;
            }
            Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
                u"The value of dwCurrentSessionId from IsActiveSessionAvailable = %ld.",
                static_cast<LONG>(sessionId));
            if (!WTSQueryUserToken(sessionId, &userToken)) {
                result = Failed(GetLastError(), u"WTSQueryUserToken failed. error code: ",
                                errorText, __LINE__);
                break;
            }
        }
        if (userToken == nullptr) {
            result = Failed(ERROR_INVALID_PARAMETER,
                            u"WTSQueryUserToken failed to get valid HANDLE. error code: ",
                            errorText, __LINE__);
            break;
        }
    } while (false);
    return result;
}

DWORD WinOSCruiser::ConsoleUserId(DWORD& userId, std::u16string& errorText) {
    HANDLE userToken = nullptr;
    DWORD result = ConsoleUserToken(userToken, errorText);
    if (result == ERROR_SUCCESS && !ZelGetTokenUserId(userToken, &userId)) {
        const DWORD last = GetLastError();
        result = Failed(last != ERROR_SUCCESS ? last : ERROR_INVALID_PARAMETER,
                        u"Cannot read the console user's id. error code: ", errorText, __LINE__);
    }
    if (userToken != nullptr && userToken != INVALID_HANDLE_VALUE) {
        CloseHandle(userToken);
    }
    return result;
}

DWORD WinOSCruiser::LaunchInUserContext(const std::u16string& application,
                                        std::u16string commandLine,
                                        const std::u16string& programPath,
                                        std::u16string& errorText, LaunchedProcess* started) {
    Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"Launch the process in user context");
    HANDLE userToken = nullptr;
    HANDLE newToken = nullptr;
    DWORD result = ConsoleUserToken(userToken, errorText);
    do {
        if (result != ERROR_SUCCESS) {
            break;
        }
        Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
            u"Create a new access token that duplicates an existing token.");
        if (!DuplicateTokenEx(userToken, MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                              TokenPrimary, &newToken)) {
            result = Failed(GetLastError(), u"DuplicateTokenEx failed. error code: ", errorText,
                            __LINE__);
            break;
        }
        if (newToken == nullptr) {
            result = Failed(ERROR_INVALID_PARAMETER,
                            u"DuplicateTokenEx failed to get valid HANDLE. error code: ", errorText,
                            __LINE__);
            break;
        }
        if (!ImpersonateLoggedOnUser(newToken)) {
            result = Failed(GetLastError(), u"ImpersonateLoggedOnUser failed. error code: ",
                            errorText, __LINE__);
            break;
        }
        Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
            u"ImpersonateLoggedOnUserNew is successfull.");
        LPVOID environment = nullptr;
        if (!CreateEnvironmentBlock(&environment, newToken, FALSE)) {
            Log(ETWLogging::LevelError, kLaunchFunction, __LINE__,
                u"CreateEnvironmentBlockNew failed. error code: %ld",
                static_cast<LONG>(GetLastError()));
            environment = nullptr;
        }
        std::u16string desktop = u"winsta0\\default";
        STARTUPINFOW startup{};
        startup.cb = kStartupInfoSize;
        startup.lpDesktop = desktop.data();
        Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__, u"command line to execute %s",
            commandLine);
        PROCESS_INFORMATION process{};
        if (CreateProcessAsUserW(newToken, application.c_str(), commandLine.data(), nullptr,
                                 nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                                 environment, nullptr, &startup, &process)) {
            Log(ETWLogging::LevelNormal, kLaunchFunction, __LINE__,
                u"Successfully created a new process for %s", programPath);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
            if (started != nullptr) {
                started->processId = process.dwProcessId;
                DWORD userId = 0;
                started->userId = ZelGetTokenUserId(newToken, &userId) ? userId : 0xFFFFFFFF;
            }
        } else {
            const DWORD code = GetLastError();
            result = code;
            errorText = u"Failed to create the process for " + programPath + u". error code: " +
                        Ambertide::text::Format(u"%lu", code);
            Log(ETWLogging::LevelError, kLaunchFunction, __LINE__, u"%s", errorText);
        }
        RevertToSelf();
        if (environment != nullptr) {
            DestroyEnvironmentBlock(environment);
        }
    } while (false);
    for (HANDLE token : {newToken, userToken}) {
        if (token != nullptr && token != INVALID_HANDLE_VALUE) {
            CloseHandle(token);
        }
    }
    return result;
}

WinOSCruiser& ProcessWinOSCruiser() {
    alignas(WinOSCruiser) static unsigned char storage[sizeof(WinOSCruiser)];
    static WinOSCruiser* cruiser = new (storage) WinOSCruiser;
    return *cruiser;
}

}  // namespace ZelCommon
