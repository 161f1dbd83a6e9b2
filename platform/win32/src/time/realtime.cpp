#include "time/realtime.h"

#include <time.h>

#include "errhandlingapi.h"
#include "realtimeapiset.h"
#include "sysinfoapi.h"

namespace win32 {
namespace {

// A clock's reading as a count of `unitNanoseconds` units.
Result<ULONGLONG> ReadClock(clockid_t clock, ULONGLONG unitNanoseconds) {
    struct timespec ts {};
    if (::clock_gettime(clock, &ts) != 0) {
        return Result<ULONGLONG>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<ULONGLONG>::Ok(static_cast<ULONGLONG>(ts.tv_sec) *
                                     (1000000000ull / unitNanoseconds) +
                                 static_cast<ULONGLONG>(ts.tv_nsec) / unitNanoseconds);
}

}  // namespace

Result<ULONGLONG> UnbiasedInterruptTime() {
    return ReadClock(CLOCK_MONOTONIC, 100);
}

Result<ULONGLONG> BootTimeMilliseconds() {
    return ReadClock(CLOCK_BOOTTIME, 1000000);
}

}  // namespace win32

WINBASEAPI BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime) {
    if (UnbiasedTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto now = win32::UnbiasedInterruptTime();
    if (!now.ok()) {
        SetLastError(now.error);
        return FALSE;
    }
    *UnbiasedTime = now.value;
    return TRUE;
}

WINBASEAPI ULONGLONG WINAPI GetTickCount64(void) {
    // The boot-time clock exists on every kernel the layer runs on; it cannot fail here.
    const auto now = win32::BootTimeMilliseconds();
    return now.ok() ? now.value : 0;
}
