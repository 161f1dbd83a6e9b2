// Exported mutex, event and sleep functions.
#include "synchapi.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "synch/SyncObject.h"

namespace {

using win32::ObjectType;
using win32::SyncObject;

bool HasDescriptor(LPSECURITY_ATTRIBUTES attributes) {
    return attributes != nullptr && attributes->lpSecurityDescriptor != nullptr;
}

template <typename T>
HANDLE FinishOpen(win32::Result<std::shared_ptr<T>> result, bool existed) {
    if (!result.ok()) {
        SetLastError(result.error);
        return nullptr;
    }
    HANDLE handle = win32::InsertHandle(std::move(result.value));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE Create(const win32::SyncCreate& request) {
    try {
        bool existed = false;
        auto result = win32::CreateSyncObject(request, &existed);
        return FinishOpen(std::move(result), existed);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE Open(ObjectType type, LPCWSTR name) {
    try {
        return FinishOpen(win32::OpenSyncObject(type, name), false);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL Change(HANDLE handle, ObjectType type, DWORD (SyncObject::*operation)()) {
    try {
        auto object = win32::LookupAs<SyncObject>(handle, type);
        return win32::Finish(object.ok() ? ((*object.value).*operation)() : object.error);
    } catch (...) {
        return win32::Finish(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace

WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCWSTR lpName) {
    return Create({ObjectType::Mutex, lpName, HasDescriptor(lpMutexAttributes),
                   bInitialOwner != FALSE, false, false});
}

WINBASEAPI HANDLE WINAPI OpenMutexW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/,
                                    LPCWSTR lpName) {
    return Open(ObjectType::Mutex, lpName);
}

WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    return Change(hMutex, ObjectType::Mutex, &SyncObject::ReleaseMutex);
}

WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName) {
    return Create({ObjectType::Event, lpName, HasDescriptor(lpEventAttributes), false,
                   bManualReset != FALSE, bInitialState != FALSE});
}

WINBASEAPI HANDLE WINAPI OpenEventW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/,
                                    LPCWSTR lpName) {
    return Open(ObjectType::Event, lpName);
}

WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent) {
    return Change(hEvent, ObjectType::Event, &SyncObject::SetEvent);
}

WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return Change(hEvent, ObjectType::Event, &SyncObject::ResetEvent);
}

WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    struct timespec remaining {
        static_cast<time_t>(dwMilliseconds / 1000),
            static_cast<long>(dwMilliseconds % 1000) * 1000000
    };
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
