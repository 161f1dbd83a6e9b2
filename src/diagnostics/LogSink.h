// A test hook for the log call: while one is installed it receives every record (and the
// process logger is left alone); without one, records go to the process logger, and to
// standard error as ZEL_LOG_STDERR asks (see ETWLogging.h).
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

// While a hook is installed, IsLogLevelEnabled answers true for levels at or above this one
// (0, the default: every level), as a logger set to that severity does. Returns the old one.
DWORD SetLogSinkLowestLevel(DWORD lowest);

}  // namespace ETWLogging
