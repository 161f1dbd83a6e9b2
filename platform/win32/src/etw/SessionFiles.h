// How the trace sessions' folder and files are opened and made. The session folder is root's on
// a machine root's programs use, yet every provider of every user reads it, and a process runs
// with a machine root it did not make: nothing in it is taken through a link, a pipe put at a
// file's name never blocks, and a file is trusted only when its owner is the caller or root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace win32::etw {

// "<root>/etw/sessions", each folder made (0755, whatever the umask) below a descriptor of the
// one above, never through a link, and checked through its own descriptor: root's or the
// caller's (else ERROR_INVALID_OWNER), and no one else may change its entries (else
// ERROR_INVALID_ACL); a link in a folder's place is ERROR_CANT_RESOLVE_FILENAME.
Result<std::string> CheckedSessionFolder();

// Whether files of `owner` are taken by this process: its own, or root's (a process running as
// root takes root's alone).
bool TrustedOwner(uid_t owner);

// A descriptor of the regular file at the path, opened without following a link or blocking,
// owned by a trusted owner (TrustedOwner) and writable by no one else; for writing (`write`),
// the caller's own and open to no one else at all. Fails as OpenCheckedFile does.
Result<int> OpenSessionFile(const std::string& path, bool write);

// A new file at the path with `mode` (whatever the umask), made here and now: never an existing
// file, link or pipe (ERROR_FILE_EXISTS when the name is taken).
Result<int> CreateNewFile(const std::string& path, mode_t mode);

// Gives the file `bytes` of disk ahead of its end without changing its size, so appends up to
// there need no new space. ERROR_SUCCESS also where the file system cannot reserve space
// (nothing to keep then); ERROR_DISK_FULL when the disk has not that much room.
[[nodiscard]] DWORD ReserveSpace(int fd, uint64_t bytes);

// The whole of the file, when it holds at most `limit` bytes; ERROR_FILE_TOO_LARGE otherwise.
Result<std::string> ReadUpTo(int fd, uint64_t limit);

}  // namespace win32::etw
