// Where formatted log messages go. A test hook receives every record when installed; without
// one, records at or above the threshold go to standard error when ZEL_LOG_STDERR=1.
#pragma once

#include <functional>
#include <string>

#include <windows.h>

namespace ETWLogging {

struct LogRecord {
    DWORD level = 0;
    std::u16string file;
    std::u16string function;
    int line = 0;
    std::u16string text;
};

using LogSinkHook = std::function<void(const LogRecord&)>;

// Installs a hook that receives every record of this library's logger; returns the old one.
LogSinkHook SetLogSinkHook(LogSinkHook hook);

}  // namespace ETWLogging
