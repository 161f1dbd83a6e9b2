// The unbiased interrupt time: a monotonic count of 100-nanosecond units since the system
// started, not counting time spent suspended.
#pragma once

#include "minwindef.h"

// Differences from Windows: the count is CLOCK_MONOTONIC, which starts at boot and stops while
// the machine is suspended, as the unbiased interrupt time does.
WINBASEAPI BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime);
