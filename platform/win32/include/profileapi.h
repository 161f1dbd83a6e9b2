// The high-resolution performance counter.
#pragma once

#include "minwindef.h"

// Differences from Windows: the counter is CLOCK_MONOTONIC in 100-nanosecond units, so the
// frequency is always 10 MHz (the value current Windows versions report as well).
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
