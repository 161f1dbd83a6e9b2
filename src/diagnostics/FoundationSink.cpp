// Installs diagnostics as the foundation's sink (foundation/logging/DiagnosticsSink.h) when a
// program that links this library starts: the foundation's log lines then go through the one log
// call and its exception reports through LogException, as every other part's do. The library's
// link options name zel_diagnostics_foundation_sink, so this file joins every binary that links
// diagnostics, whether or not the binary calls into it.
#include <string>

#include <windows.h>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/logging/DiagnosticsSink.h"

namespace {

static_assert(DWORD{Ambertide::SystemLogNormal} == DWORD{ETWLogging::LevelNormal});
static_assert(DWORD{Ambertide::SystemLogError} == DWORD{ETWLogging::LevelError});

// The message is an argument of a literal format, never a format itself.
void ReportException(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
                     const std::u16string& message) {
    LogException(file, function, line, errorId, severity, u"%s", message);
}

constexpr Ambertide::DiagnosticsSink kSink = {
    .logEnabled = &ETWLogging::IsLogLevelEnabled,
    .log = &ETWLogging::LogFormatArgs,
    .reportException = &ReportException,
};

}  // namespace

extern "C" const bool zel_diagnostics_foundation_sink = [] {
    Ambertide::SetDiagnosticsSink(&kSink);
    return true;
}();
