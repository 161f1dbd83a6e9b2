// Exported thread functions: the C runtime's thread start and the thread's exit code.
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "processthreadsapi.h"
#include "thread/ThreadObject.h"
#include "zelcrt.h"

using win32::Finish;
using win32::GuardExport;

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*),
                         void* argument, unsigned flags, unsigned* threadId) {
    return GuardExport<uintptr_t>(0, [&]() -> uintptr_t {
        // A thread needs a start function, so a null one fails with ERROR_INVALID_PARAMETER.
        if (start == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Anything other than default security, stack size and flags is refused with
        // ERROR_NOT_SUPPORTED rather than ignored.
        if (security != nullptr || stackSize != 0 || flags != 0) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
        }
        auto started = win32::StartThread(start, argument);
        if (!started.ok()) {
            SetLastError(started.error);
            return 0;
        }
        // StartThread returns only after the new thread has reported its id, so the id written
        // here is already valid.
        if (threadId != nullptr) {
            *threadId = started.value.id;
        }
        SetLastError(ERROR_SUCCESS);
        // The handle is returned as the integer _beginthreadex gives back; 0 always means failure,
        // with the last error set.
        return reinterpret_cast<uintptr_t>(started.value.handle);
    });
}

WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    return GuardExport<BOOL>(FALSE, [&] {
        if (lpExitCode == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto thread = win32::LookupAs<win32::ThreadObject>(hThread, win32::ObjectType::Thread);
        if (!thread.ok()) {
            return Finish(thread.error);
        }
        *lpExitCode = thread.value->ExitCode().value_or(STILL_ACTIVE);
        return Finish(ERROR_SUCCESS);
    });
}
