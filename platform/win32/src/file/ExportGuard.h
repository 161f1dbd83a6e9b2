// Runs the body of an exported function so that no exception leaves the layer: an escaping
// exception (only allocation can throw here) becomes ERROR_NOT_ENOUGH_MEMORY and the
// function's failure value.
#pragma once

#include "errhandlingapi.h"
#include "winerror.h"

namespace win32 {

template <typename T, typename Fn>
T GuardExport(T failure, Fn&& body) noexcept {
    try {
        return body();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

// Sets the thread's last error from an internal result and returns the Win32 BOOL.
inline BOOL FinishBool(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace win32
