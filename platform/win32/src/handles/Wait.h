// The one wait algorithm for every waitable kernel object.
#pragma once

#include <span>

#include "handles/KernelObject.h"
#include "minwindef.h"

namespace win32 {

// WaitForMultipleObjects' work: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i or WAIT_TIMEOUT as the
// value, or a Win32 error (the exported call then answers WAIT_FAILED).
WIN32_INTERNAL Result<DWORD> WaitForObjects(std::span<const HANDLE> handles, bool waitAll,
                                            DWORD milliseconds);

// The deadline of a wait of this many milliseconds on the monotonic clock (INFINITE: never).
WIN32_INTERNAL Deadline DeadlineAfter(DWORD milliseconds);

}  // namespace win32
