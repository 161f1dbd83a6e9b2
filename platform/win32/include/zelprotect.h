// Whether a program file is safe to start from a process of the machine's owner: only the
// owner could have put it there or change it.
#pragma once

#include "minwindef.h"

// TRUE when the path names a regular file (not a link) that is owned by root and writable by
// neither its group nor others, in a folder for which the same holds. FALSE otherwise, with the
// last error ERROR_ACCESS_DENIED (or the error of the failed look-up, such as
// ERROR_FILE_NOT_FOUND).
WINBASEAPI BOOL WINAPI ZelIsFileOwnerProtected(LPCWSTR path);
