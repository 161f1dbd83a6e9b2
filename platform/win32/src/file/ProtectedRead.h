// Opening a file that root's programs take on trust (a provisioning file, a setting of the
// machine): what a user could have planted or may change is refused before a byte of it is read.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// A descriptor, open for reading, of the regular file at the path, when only root (or the
// caller's own effective user) may change it: the file is owned by one of them and writable by
// neither its group nor others, and so is every folder from it up to "/" (a folder that others
// may write counts only when it is sticky and root's, as /tmp is). The file is opened without
// following a link and without blocking (a pipe put at the path does not stall the caller), and
// checked through the descriptor. Fails with ERROR_FILE_NOT_FOUND when it is missing and
// ERROR_ACCESS_DENIED when it is refused; `why` (when given) then says what was wrong, naming the
// file or folder.
WIN32_INTERNAL Result<int> OpenProtectedFile(const std::string& path, std::string* why = nullptr);

}  // namespace win32
