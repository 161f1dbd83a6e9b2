// Descriptor-level reading and writing shared by the file and profile areas.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/errors.h"

namespace win32 {

// Writes every byte (retrying short writes and EINTR); ERROR_SUCCESS or the write's error.
[[nodiscard]] DWORD WriteAll(int fd, const char* data, size_t size);

// Reads from the current position to the end of the file.
Result<std::string> ReadAll(int fd);

// Writes a new file beside `target` through `fill`, gives it `mode` and renames it over the
// target, so readers see the old or the new file, never half of one. The new file is made where
// nothing was (O_EXCL, no link followed): whatever is left at its name is never written through.
// On any failure the target is untouched and the new file removed (ERROR_ALREADY_EXISTS when no
// free name was found).
[[nodiscard]] DWORD ReplaceFileAtomically(const std::string& target, mode_t mode,
                                          const std::function<DWORD(int fd)>& fill);

}  // namespace win32
