// Internal clock functions of the Windows layer.
#pragma once

#include "base/errors.h"

namespace win32 {

// CLOCK_MONOTONIC in 100-nanosecond units.
WIN32_INTERNAL Result<ULONGLONG> UnbiasedInterruptTime();

// CLOCK_BOOTTIME in milliseconds.
WIN32_INTERNAL Result<ULONGLONG> BootTimeMilliseconds();

}  // namespace win32
