// The one guard of the layer's exported functions: no exception crosses the C boundary. An
// escaping allocation failure becomes ERROR_NOT_ENOUGH_MEMORY, anything else
// ERROR_INTERNAL_ERROR; the caller chooses how the error is returned.
#pragma once

#include <exception>
#include <new>

#include "base/errors.h"
#include "errhandlingapi.h"

namespace win32 {

// Runs `fn` (returning a Win32 error) and turns an escaping exception into an error.
template <typename Fn>
DWORD GuardError(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// Runs the body of an exported function that reports through the thread's last error: an
// escaping exception sets the error and gives the function's failure value.
template <typename T, typename Fn>
T GuardExport(T failure, Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return failure;
}

// Sets the thread's last error from an internal result and returns the Win32 BOOL.
inline BOOL FinishBool(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win32
