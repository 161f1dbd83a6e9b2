#include "diagnostics/ETWLogging.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "diagnostics/LogSink.h"
#include "foundation/HelperFunctions.h"

namespace ETWLogging {
namespace {

constexpr DWORD kDefaultThreshold = LevelInformation;

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

LogSinkHook& Hook() {
    static LogSinkHook hook;
    return hook;
}

bool StderrWanted() {
    static const bool wanted = [] {
        const char* v = std::getenv("ZEL_LOG_STDERR");
        return v != nullptr && v[0] == '1';
    }();
    return wanted;
}

}  // namespace

LogSinkHook SetLogSinkHook(LogSinkHook hook) {
    std::lock_guard<std::mutex> guard(HookLock());
    LogSinkHook old = std::move(Hook());
    Hook() = std::move(hook);
    return old;
}

bool IsLogLevelEnabled(DWORD level) {
    {
        std::lock_guard<std::mutex> guard(HookLock());
        if (Hook()) {
            return true;
        }
    }
    return level >= kDefaultThreshold && StderrWanted();
}

DWORD LogFormatArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                    std::span<const Ambertide::text::FormatArg> args) {
    LogRecord record;
    record.level = level;
    record.file = file != nullptr ? file : u"";
    record.function = function != nullptr ? function : u"";
    record.line = line;
    record.text = Ambertide::text::FormatArgs(format != nullptr ? format : u"", args);
    LogSinkHook hook;
    {
        std::lock_guard<std::mutex> guard(HookLock());
        hook = Hook();
    }
    if (hook) {
        hook(record);
        return ERROR_SUCCESS;
    }
    if (StderrWanted()) {
        const std::string line8 = helper::ToUTF8(record.function + u": " + record.text);
        std::fprintf(stderr, "[%u] %s\n", static_cast<unsigned>(level), line8.c_str());
    }
    return ERROR_SUCCESS;
}

}  // namespace ETWLogging
