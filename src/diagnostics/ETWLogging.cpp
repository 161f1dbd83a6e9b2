#include "diagnostics/ETWLogging.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "diagnostics/LogSink.h"
#include "diagnostics/process/CModuleLogger.h"
#include "foundation/HelperFunctions.h"

namespace ETWLogging {
namespace {

constexpr DWORD kStderrThreshold = LevelInformation;

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

LogSinkHook& Hook() {
    static LogSinkHook hook;
    return hook;
}

LogSinkHook CurrentHook() {
    std::lock_guard<std::mutex> guard(HookLock());
    return Hook();
}

DWORD& HookLowestLevel() {
    static DWORD lowest = 0;
    return lowest;
}

// Whether a hook is installed, and then whether it takes this level.
bool HookInstalled(DWORD level, bool& enabled) {
    std::lock_guard<std::mutex> guard(HookLock());
    enabled = level >= HookLowestLevel();
    return static_cast<bool>(Hook());
}

bool StderrWanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("ZEL_LOG_STDERR");
        return v != nullptr && v[0] == '1';
    }();
    return wanted;
}

// Logging never changes the thread's last error, so a call site may log between a failed call
// and reading its error.
class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }

private:
    DWORD error_;
};

// The process logger's answer; false when there is none (or building it failed this time).
bool LoggerAccepts(DWORD level) {
    try {
        CModuleLogger* holder = CModuleLogger::Instance();
        CLoggingIf* logger = holder != nullptr ? holder->Logger() : nullptr;
        return logger != nullptr && logger->IsLevelEnabled(level);
    } catch (...) {
        return false;  // the next call tries to build the holder again
    }
}

}  // namespace

LogSinkHook SetLogSinkHook(LogSinkHook hook) {
    std::lock_guard<std::mutex> guard(HookLock());
    LogSinkHook old = std::move(Hook());
    Hook() = std::move(hook);
    return old;
}

DWORD SetLogSinkLowestLevel(DWORD lowest) {
    std::lock_guard<std::mutex> guard(HookLock());
    return std::exchange(HookLowestLevel(), lowest);
}

bool IsLogLevelEnabled(DWORD level) {
    if (bool enabled = false; HookInstalled(level, enabled)) {
        return enabled;
    }
    if (LoggerReentryGuard::Inside()) {
        return false;
    }
    LoggerReentryGuard inside;
    KeepLastError keep;
    return LoggerAccepts(level) || (StderrWanted() && level >= kStderrThreshold);
}

DWORD LogFormatArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                    std::span<const Ambertide::text::FormatArg> args) {
    if (LogSinkHook hook = CurrentHook()) {
        LogRecord record;
        record.level = level;
        record.file = file != nullptr ? file : u"";
        record.function = function != nullptr ? function : u"";
        record.line = line;
        record.text = Ambertide::text::FormatArgs(format != nullptr ? format : u"", args);
        hook(record);
        return ERROR_SUCCESS;
    }
    if (LoggerReentryGuard::Inside()) {
        return ERROR_SUCCESS;
    }
    LoggerReentryGuard inside;
    KeepLastError keep;
    try {
        if (StderrWanted() && level >= kStderrThreshold) {
            const std::u16string text =
                Ambertide::text::FormatArgs(format != nullptr ? format : u"", args);
            const std::string line8 = helper::ToUTF8((function != nullptr ? function : u"") +
                                                     std::u16string(u": ") + text);
            std::fprintf(stderr, "[%u] %s\n", static_cast<unsigned>(level), line8.c_str());
        }
        CModuleLogger* holder = CModuleLogger::Instance();
        if (holder == nullptr) {
            return ERROR_SUCCESS;
        }
        // The standard-error switch may have let a level through that the logger refuses.
        CLoggingIf* logger = holder->Logger();
        if (logger != nullptr && StderrWanted() && !logger->IsLevelEnabled(level)) {
            return ERROR_SUCCESS;
        }
        return holder->Log(level, file, function, line, format, args);
    } catch (...) {
        return ERROR_FUNCTION_FAILED;
    }
}

}  // namespace ETWLogging
