#include "helpers/CRunWinProcessAsUser.h"

#include "diagnostics/ETWLogging.h"

namespace ZelCommon {
namespace {

constexpr const char16_t* kLogFile = u"CRunWinProcessAsUser";
constexpr const char16_t* kRunFunction = u"ZelCommon::CRunWinProcessAsUser::Run";

template <typename... Args>
void Log(DWORD level, int line, const char16_t* format, const Args&... args) {
    if (ETWLogging::IsLogLevelEnabled(level)) {
        ETWLogging::LogMessage(level, kLogFile, kRunFunction, line, format, args...);
    }
}

}  // namespace

DWORD CRunWinProcessAsUser::Run(const std::u16string& path, const std::u16string& arguments,
                                std::u16string& errorText, LaunchedProcess* started) {
    Log(ETWLogging::LevelNormal, __LINE__, u"CRunWinProcessAsUser::Run Start");
    DWORD result = ERROR_INVALID_PARAMETER;
    if (!path.empty()) {
        const bool userContext = UsesUserContext();
        result = cruiser_.LaunchProcess(path, arguments, userContext, errorText, started);
        if (result != ERROR_SUCCESS) {
            Log(ETWLogging::LevelError, __LINE__, u"LaunchProcess Failed to create the process.");
        }
    }
    Log(ETWLogging::LevelNormal, __LINE__, u"CRunWinProcessAsUser::Run End");
    return result;
}

bool CRunWinProcessAsUser::UsesUserContext() {
    bool userContext = false;
    DWORD sessionId = 0;
    if (!cruiser_.ProcessIdToSessionId(cruiser_.GetCurrentProcessId(), &sessionId)) {
        Log(ETWLogging::LevelWarning, __LINE__,
            u"Unable to get session id of the current process. Error: %d",
            static_cast<LONG>(cruiser_.GetLastError()));
    } else {
        userContext = sessionId == 0;
    }
    // LocalSystem inside a user's session starts the program as that session's user too, never
    // with its own rights.
    return userContext || cruiser_.ZelGetCurrentUserId() == 0;
}

DWORD CRunWinProcessAsUser::LaunchUserId(DWORD& uid, std::u16string& errorText) {
    if (UsesUserContext()) {
        return cruiser_.ConsoleUserId(uid, errorText);
    }
    uid = cruiser_.ZelGetCurrentUserId();
    return ERROR_SUCCESS;
}

}  // namespace ZelCommon
