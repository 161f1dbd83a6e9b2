// The one guard that keeps exceptions inside the COM runtime's exported functions.
#pragma once

#include <new>

#include "minwindef.h"
#include "winerror.h"

namespace win32 {

// Runs fn and answers its HRESULT; an escaping exception becomes E_OUTOFMEMORY (allocation) or
// E_UNEXPECTED (anything else), so no exception crosses the library's C boundary.
template <typename Fn>
HRESULT ComGuard(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace win32
