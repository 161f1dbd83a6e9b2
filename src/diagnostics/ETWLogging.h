// The one log call of the system. Call sites ask IsLogLevelEnabled for a level first and call
// LogMessage only when it answers true, passing the source file name, the qualified function
// name, the line, a wide printf-style format and its arguments.
#pragma once

#include <span>
#include <string>

#include <windows.h>

#include "foundation/text/WideFormat.h"

namespace ETWLogging {

// Log levels and the names the file log prints for them.
enum LogLevel : DWORD {
    LevelNormal = 1,
    LevelWarning = 2,
    LevelInformation = 3,
    LevelError = 4,
    LevelCritical = 5,
};

// The identity the process logger is built from, set before the first log call (later calls
// change nothing): the app code of the trace settings (none: "Brenmoor"), the log name (the
// log's group), the image that names the log (null: the image holding this code), a suffix
// for file-log names, and 1 to force the file log. Without a call, the log name is "_no_group"
// and the suffix "_no_host".
void SetLoggerIdentity(LPCWSTR appCode, LPCWSTR logName, HMODULE module, LPCWSTR suffix,
                       DWORD mechanismOverride);

// True when a message of this level would be written by the process logger, shown on standard
// error (ZEL_LOG_STDERR) or kept as the program's failure reason (KeepFailureReason).
//
// ZEL_LOG_STDERR=1 copies every log line of level 3 (information) and above to standard error,
// ZEL_LOG_STDERR=all every line, each as "[<level name>] <function>: <text>", besides what the
// file log and trace sessions get.
bool IsLogLevelEnabled(DWORD level);

// While an object of this class lives, the log calls of its thread report a failure the caller
// expects and handles (an optional command-line option that is absent): the file log and trace
// sessions keep their level, while standard error shows them as normal lines ("[Error,
// expected]", with ZEL_LOG_STDERR=all only) and they never become the failure reason. Trace
// events carry no such flag: tracelog print marks the same lines from its own list
// (platform/tools/tracelog/ExpectedErrors.h), so a line a new scope covers goes there too.
class ExpectedFailures {
public:
    ExpectedFailures();
    ~ExpectedFailures();
    ExpectedFailures(const ExpectedFailures&) = delete;
    ExpectedFailures& operator=(const ExpectedFailures&) = delete;

    static bool Active();
};

// While an object of this class lives, the log calls of its thread do not become the program's
// failure reason: a failure being reported logs its own troubles (the report's delivery) after
// the failure itself, which stays the reason.
class FailureReasonHeld {
public:
    FailureReasonHeld();
    ~FailureReasonHeld();
    FailureReasonHeld(const FailureReasonHeld&) = delete;
    FailureReasonHeld& operator=(const FailureReasonHeld&) = delete;
};

// From now on, keeps the text of the last log call at or above `level` (0: none), whether or not
// a log writes it, so a program can name why its run failed.
void KeepFailureReason(DWORD level);
// That text (empty when there was none).
std::u16string LastFailureReason();

// Formats and writes one message; returns a Win32-style error (0 on success).
DWORD LogFormatArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                    std::span<const Ambertide::text::FormatArg> args);

template <typename... Args>
DWORD LogMessage(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                 const Args&... args) {
    const Ambertide::text::FormatArg list[sizeof...(Args) + 1] = {
        Ambertide::text::MakeFormatArg(args)..., Ambertide::text::FormatArg()};
    return LogFormatArgs(level, file, function, line, format,
                         std::span<const Ambertide::text::FormatArg>(list, sizeof...(Args)));
}

}  // namespace ETWLogging

// Logs with the calling file's name and line filled in, after asking for the level.
#define ZEL_LOG(level, function, ...)                                                            \
    do {                                                                                         \
        if (::ETWLogging::IsLogLevelEnabled(level)) {                                            \
            ::ETWLogging::LogMessage(level, u"" __FILE_NAME__, function, __LINE__, __VA_ARGS__); \
        }                                                                                        \
    } while (0)
