// The layer's exported functions run their bodies through the machine's one set of guards
// (zelguard.h): no exception crosses the C boundary. The rule for an escaping exception: an
// allocation failure is ERROR_NOT_ENOUGH_MEMORY, anything else ERROR_INTERNAL_ERROR; the caller
// chooses how the error is returned. Exports that answer an HRESULT use ComGuard.
#pragma once

#include "base/errors.h"
#include "errhandlingapi.h"
#include "zelguard.h"

namespace win32 {

using zel::GuardError;
using zel::GuardExport;

// How a BOOL export ends: the thread's last error is set once (also on success) and the result
// follows it.
inline BOOL Finish(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win32
