/*
 * QueryPerformanceCounter reads QueryUnbiasedInterruptTime, and the frequency is fixed at
 * 10,000,000 per second to match that 100 ns unit. A difference of 15,000,000 counts between two
 * readings is therefore 1.5 s.
 */
#include "errhandlingapi.h"
#include "profileapi.h"
#include "realtimeapiset.h"
#include "winerror.h"

namespace {
constexpr LONGLONG kUnitsPerSecond = 10000000;
}

// The counter is the unbiased interrupt time, whose unit is 100 ns.
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONGLONG now = 0;
    if (!QueryUnbiasedInterruptTime(&now)) {
        return FALSE;  // its last error stands
    }
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(now);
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
