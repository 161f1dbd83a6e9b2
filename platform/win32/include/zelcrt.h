// C runtime functions on UTF-16 text that Windows' C library has and Linux's lacks.
#pragma once

#include "minwindef.h"

// The decimal number at the start of the text, as Windows' _wtol reads it: leading blanks, an
// optional sign, then digits up to the first other character. 0 when there are none (or for a
// null text); LONG_MAX or LONG_MIN when the number does not fit.
WINBASEAPI LONG _wtol(const WCHAR* text);

// Stream functions of Windows' C runtime that take UTF-16 paths or that Linux spells
// differently.
#include <stdio.h>

// Opens a file as fopen does. The path is a Windows-style path of the layer (see fileapi.h); the
// mode is fopen's ("r", "w", "a", each with an optional "+", "b" or "t" and, after those, "x").
// Null with errno set when the file cannot be opened; EINVAL for a null argument or a mode
// outside that set. The descriptor is not inherited by started programs. A file it creates has
// mode 0644, narrowed by the umask but never widened; "x" never creates through a link (a link
// at the path is an existing file).
// Differences from Windows: "t" changes nothing (no line-end translation); the "c", "n", "S",
// "R", "T", "D" and "ccs=" flags fail with EINVAL.
WINBASEAPI FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
// The descriptor of a stream (-1 with EINVAL for a null stream).
WINBASEAPI int _fileno(FILE* stream);
// Writes the file's data held by the system to the disk: 0, or -1 with errno set.
WINBASEAPI int _commit(int fd);

// Starts start(argument) on a new thread at once and answers a handle of the thread (0 on
// failure, the reason as the last error). The handle is signalled when start has returned and
// the thread's own state is released (its thread_local objects, OpenSSL's state of the thread),
// so a caller that waited for it may end the process at once; GetExitCodeThread then gives its
// result; close it with CloseHandle (the thread runs on).
// Differences from Windows: security attributes, a stack size and CREATE_SUSPENDED fail with
// ERROR_NOT_SUPPORTED; the failure is reported through the last error, not errno.
WINBASEAPI uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                    unsigned(WINAPI* start)(void*), void* argument, unsigned flags,
                                    unsigned* threadId);
