// Exported handle and wait functions.
#include "handleapi.h"

#include "errhandlingapi.h"
#include "file/FileHandles.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "handles/Wait.h"
#include "synchapi.h"

namespace {

using win32::Finish;
using win32::GuardExport;
using win32::kCurrentProcess;
using win32::kCurrentThread;

}  // namespace

// The pseudo-handles are tested before any table, so -1 and -2 never reach a lookup and answer
// TRUE without touching the last error. Other handles go first to the file table, then to
// CloseAnyHandle, which tries the kernel table and then each registered closer.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (hObject == kCurrentProcess || hObject == kCurrentThread) {
            return TRUE;  // pseudo-handles need no closing
        }
        if (win32::IsFileHandle(hObject)) {
            return Finish(win32::CloseFileHandle(hObject));  // files keep a table of their own
        }
        return Finish(win32::CloseAnyHandle(hObject));
    });
}

// dwDesiredAccess is ignored, so the copy always shares the source's object with the same rights.
// Only duplication within the current process is accepted.
WINBASEAPI BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                       DWORD /*dwDesiredAccess*/, BOOL bInheritHandle,
                                       DWORD dwOptions) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        // Only DUPLICATE_CLOSE_SOURCE and DUPLICATE_SAME_ACCESS may be set, and inheritance is
        // refused.
        if (lpTargetHandle == nullptr || bInheritHandle ||
            (dwOptions & ~static_cast<DWORD>(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) !=
                0) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // File handles and pseudo-handles are not in this table, so they fail here with
        // ERROR_INVALID_HANDLE.
        auto object = win32::LookupHandle(hSourceHandle);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        *lpTargetHandle = win32::InsertHandle(std::move(object));
        // The source entry goes only after the copy is in the table. The object is therefore held
        // by the new entry throughout, and RemoveHandle's return can be dropped.
        if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
            win32::RemoveHandle(hSourceHandle);
        }
        return TRUE;
    });
}

// With one handle bWaitAll makes no difference, because WaitForObjects uses WaitAny whenever there
// is a single object.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
    return GuardExport<DWORD>(WAIT_FAILED, [&]() -> DWORD {
        // A non-null pointer with nCount 0 also fails, in WaitForObjects, with the same error.
        if (lpHandles == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        auto result = win32::WaitForObjects(std::span<const HANDLE>(lpHandles, nCount),
                                            bWaitAll != FALSE, dwMilliseconds);
        // On success the wait code is returned and the last error is left as it was.
        if (!result.ok()) {
            SetLastError(result.error);
            return WAIT_FAILED;
        }
        return result.value;
    });
}
