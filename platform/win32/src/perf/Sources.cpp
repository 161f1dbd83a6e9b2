/*
 * Holds one process-wide Sources value behind a mutex; SetSources and ResetSources replace it.
 * CurrentSources returns a copy whose unset fields are filled from the monotonic clock and from
 * sysconf's clock ticks and page size. The copy is taken under the lock and filled after it, so
 * the stored value keeps its unset fields.
 */
#include "perf/Sources.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

namespace win32::perf {
namespace {

std::mutex& SourcesLock() {
    static std::mutex lock;
    return lock;
}

Sources& Current() {
    static Sources sources;
    return sources;
}

uint64_t MonotonicNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

Sources CurrentSources() {
    Sources sources;
    {
        std::lock_guard<std::mutex> hold(SourcesLock());
        sources = Current();
    }
    if (sources.nowNanoseconds == nullptr) {
        sources.nowNanoseconds = &MonotonicNanoseconds;
    }
    if (sources.clockTicks <= 0) {
        sources.clockTicks = ::sysconf(_SC_CLK_TCK);
    }
    if (sources.pageSize <= 0) {
        sources.pageSize = ::sysconf(_SC_PAGESIZE);
    }
    return sources;
}

void SetSources(const Sources& sources) {
    std::lock_guard<std::mutex> hold(SourcesLock());
    Current() = sources;
}

void ResetSources() {
    SetSources(Sources{});
}

uint64_t NowNanoseconds(const Sources& sources) {
    // A null clock falls back to the monotonic clock, so a Sources not taken from CurrentSources
    // still works.
    return sources.nowNanoseconds != nullptr ? sources.nowNanoseconds() : MonotonicNanoseconds();
}

}  // namespace win32::perf
