// zlib's Windows-only open by a UTF-16 path (zlib declares it only for Windows builds).
#pragma once

#include <zlib.h>

#include "minwindef.h"

// Opens a gzip file for gzread/gzwrite as gzopen does. The mode's first 'r', 'w' or 'a' opens for
// reading, writing anew or appending ('x' adds "must not exist"); the rest goes to zlib. A link
// is not followed: a path whose last part is a symbolic link fails with
// ERROR_CANT_RESOLVE_FILENAME. A file opened for writing or appending is its owner's alone
// (mode 0600, whatever the umask or the mode it had). Null on failure, with the last error set.
WINBASEAPI gzFile gzopen_w(LPCWSTR path, const char* mode);
