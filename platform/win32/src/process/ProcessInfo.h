// Facts about Linux processes that kernel objects need: whether a process (or one of its
// threads) still lives. A process is identified by its pid and its start time, so a reused pid
// is not mistaken for the process that held it; a zombie counts as ended.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/errors.h"

namespace win32 {

// The process's start time in clock ticks since boot, or 0 when it has ended (or is a zombie).
WIN32_INTERNAL uint64_t ProcessStartTime(pid_t pid);
WIN32_INTERNAL uint64_t CurrentProcessStartTime();

WIN32_INTERNAL bool IsProcessAlive(pid_t pid, uint64_t startTime);
WIN32_INTERNAL bool IsThreadAlive(pid_t pid, pid_t tid);

WIN32_INTERNAL pid_t CurrentThreadId();

}  // namespace win32
