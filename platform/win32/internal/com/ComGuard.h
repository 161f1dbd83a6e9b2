// The one guard that keeps exceptions inside the COM runtime's exported functions.
#pragma once

#include <new>

#include "minwindef.h"
#include "winerror.h"

// Marks a function that calls objects of COM servers, which may be written in C or another
// language and so carry no C++ type information for the sanitizer's dynamic type check.
#define WIN32_NO_SANITIZE_VPTR __attribute__((no_sanitize("vptr")))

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
