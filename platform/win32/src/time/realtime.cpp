#include "time/realtime.h"

#include <time.h>

#include "errhandlingapi.h"
#include "realtimeapiset.h"

namespace win32 {

Result<ULONGLONG> UnbiasedInterruptTime() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return Result<ULONGLONG>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<ULONGLONG>::Ok(static_cast<ULONGLONG>(ts.tv_sec) * 10000000ull +
                                 static_cast<ULONGLONG>(ts.tv_nsec) / 100ull);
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
