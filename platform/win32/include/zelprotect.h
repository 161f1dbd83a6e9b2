// Files only their owner may touch: whether a program file is safe to start from a process of
// the machine's owner (only the owner could have put it there or change it), and making a file
// that holds secrets or other users' data its owner's alone.
#pragma once

#include "minwindef.h"

// TRUE when the path names a regular file (not a link) that is owned by root and writable by
// neither its group nor others, in a folder for which the same holds. FALSE otherwise, with the
// last error ERROR_ACCESS_DENIED (or the error of the failed look-up, such as
// ERROR_FILE_NOT_FOUND).
WINBASEAPI BOOL WINAPI ZelIsFileOwnerProtected(LPCWSTR path);

// Gives the file (mode 0600) or folder (mode 0700) at the path to its owner alone, whatever the
// process's umask made of it. A link is not followed: it fails with the error of opening a link
// (ERROR_CANT_RESOLVE_FILENAME), as does anything that is neither a file nor a folder
// (ERROR_ACCESS_DENIED).
WINBASEAPI BOOL WINAPI ZelSetOwnerOnlyAccess(LPCWSTR path);
