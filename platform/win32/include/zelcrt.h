// C runtime functions on UTF-16 text that Windows' C library has and Linux's lacks.
#pragma once

#include "minwindef.h"

// The decimal number at the start of the text, as Windows' _wtol reads it: leading blanks, an
// optional sign, then digits up to the first other character. 0 when there are none (or for a
// null text); LONG_MAX or LONG_MIN when the number does not fit.
WINBASEAPI LONG _wtol(const WCHAR* text);

// Starts start(argument) on a new thread at once and answers a handle of the thread (0 on
// failure, the reason as the last error). The handle is signalled when start has returned, and
// GetExitCodeThread then gives its result; close it with CloseHandle (the thread runs on).
// Differences from Windows: security attributes, a stack size and CREATE_SUSPENDED fail with
// ERROR_NOT_SUPPORTED; the failure is reported through the last error, not errno.
WINBASEAPI uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                    unsigned(WINAPI* start)(void*), void* argument, unsigned flags,
                                    unsigned* threadId);
