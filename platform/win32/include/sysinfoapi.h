// The wall clock as a calendar date and time.
#pragma once

#include "minwindef.h"

// Differences from Windows: the local time follows the process's TZ setting (the system's zone
// when TZ is unset), as the C library resolves it.
WINBASEAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
