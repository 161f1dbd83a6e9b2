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

typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// The machine's memory from /proc/meminfo: total physical memory is MemTotal, available is
// MemAvailable; the page file adds the swap space. dwLength must be sizeof(MEMORYSTATUSEX)
// (else ERROR_INVALID_PARAMETER).
// Differences from Windows: the virtual figures are the 128 TiB user address space of x86-64,
// all of it counted as available.
WINBASEAPI BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);
