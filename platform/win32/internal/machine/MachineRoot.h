// The emulated machine: one folder, named by ZEL_MACHINE_ROOT, holds its registry, known
// folders, kernel objects, trust store and bus socket. Every area of the layer finds its
// files through here, so nothing outside the root is ever written.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// The machine root as an absolute path without a trailing '/'. Fails with
// ERROR_BAD_ENVIRONMENT when ZEL_MACHINE_ROOT is unset or empty, ERROR_BAD_PATHNAME when it is
// relative, ERROR_PATH_NOT_FOUND when it is not an existing folder, and, in a process running
// as root, ERROR_ACCESS_DENIED when another user could change it (CheckRootsMachineRoot). A
// thread that found it usable takes that on trust for a second.
WIN32_INTERNAL Result<std::string> MachineRoot();

// Whether a folder is one a program running as root may take as its machine root: the folder
// is root's, no other user may change its entries, no link to it is another user's, and every
// folder above it, as written and as its links resolve, passes CheckFoldersAbove (the check of
// an installer's folders: root's, a sticky folder such as /tmp allowed). ERROR_SUCCESS, else
// ERROR_ACCESS_DENIED with the first folder that fails in `offender` (or the error of a stat).
[[nodiscard]] WIN32_INTERNAL DWORD CheckRootsMachineRoot(const std::string& root,
                                                         std::string* offender);

// A path below the machine root ("registry/registry.db" → "<root>/registry/registry.db").
WIN32_INTERNAL Result<std::string> MachinePath(const std::string& relative);

// Whether the machine root holds a machine: its registry database ("registry/registry.db"),
// which every set-up makes first, is there. A folder without one is not an emulated machine: a
// command that only reads says so rather than making one.
WIN32_INTERNAL Result<bool> MachineIsSetUp();

}  // namespace win32
