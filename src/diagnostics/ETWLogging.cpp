/*
 * Routes every log call either to an installed test hook or to the process logger, to standard
 * error as ZEL_LOG_STDERR asks, and to the kept failure reason. The hook and its lowest level
 * share one mutex, the reason text has its own, and the reason level is atomic. The
 * expected-failure and reason-held counts are per thread. IsLogLevelEnabled and LogFormatArgs both
 * try the hook first. Otherwise a LoggerReentryGuard makes a log call issued from inside the
 * logger return at once, and KeepLastError restores the thread's last error on every exit.
 */
#include "diagnostics/ETWLogging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "diagnostics/LogSink.h"
#include "diagnostics/LoggerInterfaces.h"
#include "diagnostics/process/CModuleLogger.h"
#include "foundation/HelperFunctions.h"

namespace ETWLogging {
namespace {

// Function-local statics are built on first use, so log calls made while other statics are being
// constructed still find them.
std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

LogSinkHook& Hook() {
    static LogSinkHook hook;
    return hook;
}

// Returns a copy so the hook runs after the lock is released; a hook that logs or installs another
// hook then cannot deadlock on this non-recursive mutex.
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
    // With the default lowest level 0, every level passes, because a DWORD is never below 0.
    enabled = level >= HookLowestLevel();
    return static_cast<bool>(Hook());
}

// The lowest level ZEL_LOG_STDERR copies to standard error; 0 when it is off.
DWORD StderrThreshold() {
    // Read once, on the first call; later changes to the environment are ignored. "all" gives 1,
    // so every level is shown; "1" gives 3, so levels 3 to 6 are shown; any other value gives 0,
    // which turns the copy off.
    static const DWORD threshold = [] {
        const char* v = std::getenv("ZEL_LOG_STDERR");
        if (v == nullptr) {
            return DWORD{0};
        }
        const std::string value = v;
        return value == "all" ? DWORD{LevelNormal} : value == "1" ? DWORD{LevelInformation} : 0;
    }();
    return threshold;
}

// These are counters rather than flags, so nested scopes on one thread unwind correctly.
thread_local int t_expectedFailures = 0;
thread_local int t_reasonHeld = 0;

std::atomic<DWORD> g_reasonLevel{0};

std::mutex& ReasonLock() {
    static std::mutex lock;
    return lock;
}

std::u16string& Reason() {
    static std::u16string reason;
    return reason;
}

// The level standard error and the failure reason see: an expected failure is a normal line.
DWORD ShownLevel(DWORD level) {
    // With ZEL_LOG_STDERR=1 (threshold 3), an error of level 4 inside an ExpectedFailures scope
    // becomes 1 and is hidden; with "all" (threshold 1) it is shown.
    return t_expectedFailures > 0 ? DWORD{LevelNormal} : level;
}

bool ToStderr(DWORD level) {
    const DWORD threshold = StderrThreshold();
    return threshold != 0 && ShownLevel(level) >= threshold;
}

bool AsReason(DWORD level) {
    const DWORD lowest = g_reasonLevel.load();
    // Example: after KeepFailureReason(4), a level-4 call counts unless a FailureReasonHeld or
    // ExpectedFailures scope is active on this thread.
    return lowest != 0 && t_reasonHeld == 0 && ShownLevel(level) >= lowest;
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

ExpectedFailures::ExpectedFailures() {
    ++t_expectedFailures;
}

ExpectedFailures::~ExpectedFailures() {
    --t_expectedFailures;
}

bool ExpectedFailures::Active() {
    return t_expectedFailures > 0;
}

FailureReasonHeld::FailureReasonHeld() {
    ++t_reasonHeld;
}

FailureReasonHeld::~FailureReasonHeld() {
    --t_reasonHeld;
}

void KeepFailureReason(DWORD level) {
    g_reasonLevel.store(level);
}

std::u16string LastFailureReason() {
    std::lock_guard<std::mutex> guard(ReasonLock());
    return Reason();
}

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
    // When a hook is installed, only its lowest level decides; the process logger is never built
    // or asked.
    if (bool enabled = false; HookInstalled(level, enabled)) {
        return enabled;
    }
    // A nested call from inside the logger reports the level as off, so it cannot recurse.
    if (LoggerReentryGuard::Inside()) {
        return false;
    }
    LoggerReentryGuard inside;
    KeepLastError keep;
    // True if any one destination wants the level.
    return LoggerAccepts(level) || ToStderr(level) || AsReason(level);
}

DWORD LogFormatArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                    std::span<const Ambertide::text::FormatArg> args) {
    // Null file, function or format pointers become empty text; the record always counts as
    // success.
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
        // The text is formatted once and shared by standard error and the reason.
        const bool toStderr = ToStderr(level);
        const bool asReason = AsReason(level);
        if (toStderr || asReason) {
            const std::u16string text =
                Ambertide::text::FormatArgs(format != nullptr ? format : u"", args);
            if (toStderr) {
                // A level without a name prints as Information, e.g. "[Error, expected]
                // zelhelper::GetAppContext: Failed to get application context".
                const char16_t* name = LevelName(level);
                const std::string line8 =
                    helper::ToUTF8(u"[" + std::u16string(name != nullptr ? name : u"Information") +
                                   (ExpectedFailures::Active() ? u", expected] " : u"] ") +
                                   (function != nullptr ? function : u"") + u": " + text);
                std::fprintf(stderr, "%s\n", line8.c_str());
            }
            if (asReason) {
                std::lock_guard<std::mutex> guard(ReasonLock());
                // Each qualifying call overwrites the previous text, so the last one wins.
                Reason() = text;
            }
        }
        CModuleLogger* holder = CModuleLogger::Instance();
        if (holder == nullptr) {
            return ERROR_SUCCESS;
        }
        // Standard error or the failure reason may have let a level through that the logger
        // refuses.
        CLoggingIf* logger = holder->Logger();
        // When both standard error and the reason are off, this check is skipped and holder->Log
        // alone decides.
        if (logger != nullptr && (StderrThreshold() != 0 || g_reasonLevel.load() != 0) &&
            !logger->IsLevelEnabled(level)) {
            return ERROR_SUCCESS;
        }
        return holder->Log(level, file, function, line, format, args);
    } catch (...) {
        // Any exception becomes ERROR_FUNCTION_FAILED; the last error is still restored by keep.
        return ERROR_FUNCTION_FAILED;
    }
}

}  // namespace ETWLogging
