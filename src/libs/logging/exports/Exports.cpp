// The library's four exports. The identity Init passes is copied by the diagnostics code; until
// Init, the logger would be built from the defaults with this library's own module.
#include <windows.h>

#include "diagnostics/ETWLogging.h"
#include "libs/logging/include/zellog.h"
#include "libs/logging/trace/TraceReport.h"
#include "zelguard.h"

#define ZELLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Turns a null argument into an empty string, so Write logs a null as empty instead of reading
// through a null pointer.
LPCWSTR OrEmpty(LPCWSTR text) {
    return text != nullptr ? text : u"";
}

}  // namespace

ZELLOG_EXPORT uint32_t Init(const char16_t* appCode, const char16_t* logName, void* module,
                            const char16_t* suffix, uint32_t mechanism) {
    ETWLogging::SetLoggerIdentity(appCode, logName, static_cast<HMODULE>(module), suffix,
                                  mechanism);
    // The mechanism comes back as given, whether or not the identity took effect.
    return mechanism;
}

ZELLOG_EXPORT int32_t IsEnabled(uint32_t severity) {
    // Any escape from the check answers 0, as if the level were off.
    return zel::GuardWith([&] { return ETWLogging::IsLogLevelEnabled(severity) ? 1 : 0; },
                          [](zel::Escape, const char*) { return 0; });
}

ZELLOG_EXPORT int32_t Write(uint32_t severity, const char16_t* sourceFile, const char16_t* function,
                            int32_t line, const char16_t* text) {
    return zel::GuardWith(
        [&] {
            // The text is the argument of a fixed tab-prefixed format, so percent signs in it are
            // logged as they stand.
            return static_cast<int32_t>(ETWLogging::LogMessage(
                severity, OrEmpty(sourceFile), OrEmpty(function), line, u"\t%s", OrEmpty(text)));
        },
        [](zel::Escape escape, const char*) {
            // An escape from logging becomes an error code, so callers of the C interface never
            // receive it.
            return static_cast<int32_t>(zel::EscapeError(escape));
        });
}

ZELLOG_EXPORT void Trace(const char16_t* component, const char16_t* methodName, int32_t line,
                         int32_t errorCode, const char16_t* errorId, const char16_t* severity,
                         const char16_t* additionalInfo) {
    zel::GuardWith(
        [&] {
            // Returns once the report thread ends or the wait slices run out; an escape is
            // swallowed, as Trace has no result.
            ZelLog::RunTrace(ZelLog::MakeTraceRecord(component, methodName, line, errorCode,
                                                     errorId, severity, additionalInfo),
                             ZelLog::DefaultTraceSeams());
            return 0;
        },
        [](zel::Escape, const char*) { return 0; });
}
