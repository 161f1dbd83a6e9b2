// Error reporting of the messaging code: LogException logs the caller's message at level 4 and
// reports it as an "Exception" telemetry event (error id, severity, component, method, product
// version and the message with the line and the thread's last error) to the service platform.
// It never reports a failure to its caller; a report that cannot be sent is only logged.
#pragma once

#include <windows.h>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/exception/ExceptionReporter.h"

// The format takes the arguments as the system's wide printf does (%s wide text, %d 32-bit ...).
// Text from outside (an exception's message, say) is passed as an argument of a literal format,
// never as the format itself.
template <typename... Args>
void LogException(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
                  LPCWSTR format, const Args&... args) {
    const Ambertide::text::FormatArg list[sizeof...(Args) + 1] = {
        Ambertide::text::MakeFormatArg(args)..., Ambertide::text::FormatArg()};
    ExceptionReporting::Report(file, function, line, errorId, severity, __LINE__, format,
                               std::span<const Ambertide::text::FormatArg>(list, sizeof...(Args)));
}
