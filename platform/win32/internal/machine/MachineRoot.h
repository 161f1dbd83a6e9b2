// The emulated machine: one folder, named by ZEL_MACHINE_ROOT, holds its registry, known
// folders, kernel objects, trust store and bus socket. Every area of the layer finds its
// files through here, so nothing outside the root is ever written.
#pragma once

#include <string>

#include "base/errors.h"

namespace win32 {

// The machine root as an absolute path without a trailing '/'. Fails with
// ERROR_BAD_ENVIRONMENT when ZEL_MACHINE_ROOT is unset or empty, ERROR_BAD_PATHNAME when it is
// relative, and ERROR_PATH_NOT_FOUND when it is not an existing folder (a thread that found it
// to be one takes that on trust for a second).
WIN32_INTERNAL Result<std::string> MachineRoot();

// A path below the machine root ("registry/registry.db" → "<root>/registry/registry.db").
WIN32_INTERNAL Result<std::string> MachinePath(const std::string& relative);

// Whether the machine root holds a machine: its registry database ("registry/registry.db"),
// which every set-up makes first, is there. A folder without one is not an emulated machine: a
// command that only reads says so rather than making one.
WIN32_INTERNAL Result<bool> MachineIsSetUp();

}  // namespace win32
