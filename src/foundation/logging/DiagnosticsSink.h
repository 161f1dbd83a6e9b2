// The foundation's way up to diagnostics. The foundation sits below the system's logger and its
// exception reports, so it reaches them through one process-wide sink that diagnostics installs
// when a program that links it starts: the log call's level test and write, and an exception
// report. Without a sink (a program without diagnostics) the lines and reports go to the
// foundation's own report handler (CLogger).
#pragma once

#include <span>
#include <string>

#include <windows.h>

#include "foundation/text/WideFormat.h"

namespace Ambertide {

// The system log's levels the foundation writes at, numbered as the log call numbers them.
enum SystemLogLevel : DWORD { SystemLogNormal = 1, SystemLogError = 4 };

struct DiagnosticsSink {
    // True when a line of this level would be written.
    bool (*logEnabled)(DWORD level);
    // Formats and writes one line; a Win32-style error (0 on success).
    DWORD(*log)
    (DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
     std::span<const text::FormatArg> args);
    // Logs the message and sends it as an "Exception" telemetry event (error id, severity,
    // component `file`, method `function`, the line).
    void (*reportException)(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId,
                            LPCWSTR severity, const std::u16string& message);
};

// Installs a sink (null: none; every member of one is set); returns the one before.
const DiagnosticsSink* SetDiagnosticsSink(const DiagnosticsSink* sink);

bool SystemLogEnabled(DWORD level);
void SystemLogArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                   std::span<const text::FormatArg> args);
void ReportException(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
                     const std::u16string& message);

template <typename... Args>
void SystemLog(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
               const Args&... args) {
    const text::FormatArg list[sizeof...(Args) + 1] = {text::MakeFormatArg(args)...,
                                                       text::FormatArg()};
    SystemLogArgs(level, file, function, line, format,
                  std::span<const text::FormatArg>(list, sizeof...(Args)));
}

}  // namespace Ambertide

// The foundation's ZEL_LOG: the calling file's name and line filled in, after asking for the level.
#define ZEL_FOUNDATION_LOG(level, function, ...)                                               \
    do {                                                                                       \
        if (::Ambertide::SystemLogEnabled(level)) {                                            \
            ::Ambertide::SystemLog(level, u"" __FILE_NAME__, function, __LINE__, __VA_ARGS__); \
        }                                                                                      \
    } while (0)
