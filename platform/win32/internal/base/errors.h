// Internal helpers of the Windows layer: the one place where Linux errors become Win32 errors.
#pragma once

#include <cerrno>
#include <utility>

#include "minwindef.h"
#include "winerror.h"

// Internal functions are exported from the layer's library (under the win32 namespace, outside
// the public headers) so that the layer's own contract tests can exercise them directly.
#define WIN32_INTERNAL __attribute__((visibility("default")))

namespace win32 {

// Maps an errno value to the Win32 error number Windows reports for the same condition.
WIN32_INTERNAL DWORD Win32ErrorFromErrno(int err);

// Maps a Win32 error number to the HRESULT that carries it (0 stays S_OK).
WIN32_INTERNAL HRESULT HResultFromWin32(DWORD err);

// Runs a system call again while it is interrupted by a signal.
template <typename Fn>
auto RetryOnEintr(Fn&& fn) -> decltype(fn()) {
    decltype(fn()) result;
    do {
        result = fn();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Result of an internal operation: the value and the Win32 error that the exported
// function stores as the thread's last error (0 on success).
template <typename T>
struct [[nodiscard]] Result {
    T value{};
    DWORD error = ERROR_SUCCESS;

    static Result Ok(T v) { return Result{std::move(v), ERROR_SUCCESS}; }
    static Result Fail(DWORD e) { return Result{T{}, e}; }
    bool ok() const { return error == ERROR_SUCCESS; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return value; }
    const T& operator*() const { return value; }
    T* operator->() { return &value; }
    const T* operator->() const { return &value; }
};

}  // namespace win32
