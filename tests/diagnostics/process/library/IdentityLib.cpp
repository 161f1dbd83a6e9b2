// A library that names its log when it is loaded, as the module libraries do, and logs one
// line through its own process logger when asked.
#include <windows.h>

#include "diagnostics/ETWLogging.h"

namespace {

__attribute__((constructor)) void OnLoad() {
    ETWLogging::SetLoggerIdentity(nullptr, u"" ZEL_TEST_LOG_NAME, nullptr, nullptr, 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD IdentityLibLog(const char16_t* text) {
    if (!ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError)) {
        return ERROR_FUNCTION_FAILED;
    }
    return ETWLogging::LogMessage(ETWLogging::LevelError, u"IdentityLib.cpp", u"IdentityLib::Log",
                                  __LINE__, u"%s", text);
}
