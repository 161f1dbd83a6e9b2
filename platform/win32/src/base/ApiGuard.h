// The guard of exported functions that report failure through the last error: an exception
// that escapes becomes ERROR_NOT_ENOUGH_MEMORY (allocation) or ERROR_INTERNAL_ERROR and the
// function's failure value, so none crosses the library's C boundary.
#pragma once

#include <new>

#include "errhandlingapi.h"
#include "winerror.h"

namespace win32 {

template <typename T, typename Fn>
T GuardLastError(T failure, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return failure;
}

}  // namespace win32
