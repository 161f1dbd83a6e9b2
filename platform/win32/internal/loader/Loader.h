// The library loader: opens a library once, lets a verifier look at exactly that open file and
// loads it from the same descriptor ("/proc/self/fd/N"), so the file cannot be swapped between
// check and load.
//
// The system loader remembers the name a library was loaded under and answers a later load of
// the same name with that library. A descriptor name is therefore kept open (and so never
// reused) for as long as a library loaded under it may still be loaded.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"

namespace win32 {

// Answers 0 to let the load go on, else the error it fails with. `openedPath` names the open
// file ("/proc/self/fd/N").
using LoadVerifier = std::function<DWORD(const std::string& openedPath)>;

// Loads the library at `path` (a Linux path; a bare file name is taken from the program's
// folder, or from the system folder alone once SetDefaultSearch asked for it). Errors:
// ERROR_MOD_NOT_FOUND (missing file or dependency), ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT (not
// a loadable library), the verifier's answer.
WIN32_INTERNAL Result<void*> LoadLibraryFromPath(const std::string& path,
                                                 const LoadVerifier& verify);

// Sets the process-wide search for bare names (SetDefaultDllDirectories). Only
// LOAD_LIBRARY_SEARCH_SYSTEM32 is supported: bare names are then looked up in the machine's system
// folder alone. Errors: ERROR_INVALID_PARAMETER (0 or an unknown flag), ERROR_NOT_SUPPORTED (the
// other valid flags).
WIN32_INTERNAL Result<bool> SetDefaultSearch(DWORD flags);

// Gives back one reference taken by LoadLibraryFromPath or AddModuleReference.
// Errors: ERROR_MOD_NOT_FOUND for a handle that names no loaded module.
WIN32_INTERNAL Result<bool> ReleaseModule(void* handle);

// Whether `handle` is a module of the process (the program's handle included).
WIN32_INTERNAL bool IsLoadedModule(void* handle);

// The module that contains `address`, or the loaded module named by `name` (a full path or a
// file name compared without regard to case; empty: the program).
WIN32_INTERNAL Result<void*> ModuleOfAddress(const void* address);
WIN32_INTERNAL Result<void*> ModuleByName(const std::string& name);

// Takes one more reference to a loaded module (`pin`: it then stays loaded for good).
WIN32_INTERNAL Result<bool> AddModuleReference(void* handle, bool pin);

// The path a module was loaded from (the program's own path for the program).
WIN32_INTERNAL Result<std::string> ModulePath(void* handle);

// For a library this loader loaded from a descriptor, the path it was opened by.
WIN32_INTERNAL std::optional<std::string> LoadedLibraryPath(const void* handle);

}  // namespace win32
