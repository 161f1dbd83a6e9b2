// The one guard of the layer's exported functions: no exception crosses the C boundary. An
// escaping allocation failure becomes ERROR_NOT_ENOUGH_MEMORY, anything else
// ERROR_INTERNAL_ERROR; the caller chooses how the error is returned.
#pragma once

#include <exception>
#include <new>

#include "base/errors.h"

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

}  // namespace win32
