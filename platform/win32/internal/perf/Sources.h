// Where the layer reads the machine's measurements from: the /proc and /sys trees and a
// monotonic clock. The performance counters, the memory status, the drive functions and the
// WMI server read through here, so the layer's own tests can point them at fixture trees and a
// clock they advance by hand.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace win32::perf {

struct Sources {
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    // Nanoseconds of a monotonic clock; null means CLOCK_MONOTONIC.
    uint64_t (*nowNanoseconds)() = nullptr;
    // Clock ticks per second of the times in /proc/<pid>/stat, and the page size of its
    // resident-set count; 0 means the running kernel's values.
    long clockTicks = 0;
    long pageSize = 0;
};

// The sources in force, with the kernel's values filled in.
WIN32_INTERNAL Sources CurrentSources();
// Replaces the sources for the whole process (tests only); ResetSources restores the real ones.
WIN32_INTERNAL void SetSources(const Sources& sources);
WIN32_INTERNAL void ResetSources();
// The current time of the sources' clock.
WIN32_INTERNAL uint64_t NowNanoseconds(const Sources& sources);

}  // namespace win32::perf
