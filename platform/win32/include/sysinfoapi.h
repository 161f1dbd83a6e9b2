// The wall clock as a calendar date and time, and the milliseconds since the system started.
#pragma once

#include "minwindef.h"

// Differences from Windows: the local time follows the process's TZ setting (the system's zone
// when TZ is unset), as the C library resolves it.
WINBASEAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);

// Milliseconds since the system started.
// Differences from Windows: the count is CLOCK_BOOTTIME, which goes on while the machine is
// suspended, as the tick count does; it is exact to the millisecond rather than to the timer
// interrupt (10 to 16 ms on Windows).
WINBASEAPI ULONGLONG WINAPI GetTickCount64(void);
