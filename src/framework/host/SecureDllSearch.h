// The first step of every program's entry point: restrict the search for libraries named
// without a folder to the system folder, so that a library loaded later by plain name cannot be
// picked up from the program's folder or the current one.
#pragma once

#include <windows.h>

#include "framework/wrappers/DllAPI.h"

namespace Ostrand {

// Finds SetDefaultDllDirectories in the already loaded "kernel32.dll" at run time and calls it
// with LOAD_LIBRARY_SEARCH_SYSTEM32. False, nothing changed, when the module or the function is
// missing or the call fails; callers log false and go on.
bool enableSecureDllSearch();
// The same over a library seam (tests).
bool enableSecureDllSearch(DllAPI& api);

}  // namespace Ostrand
