#include "errhandlingapi.h"
#include "profileapi.h"
#include "time/realtime.h"

namespace {
constexpr LONGLONG kUnitsPerSecond = 10000000;
}

WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto now = win32::UnbiasedInterruptTime();
    if (!now.ok()) {
        SetLastError(now.error);
        return FALSE;
    }
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now.value);
    return TRUE;
}

WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFrequency->QuadPart = kUnitsPerSecond;
    return TRUE;
}
