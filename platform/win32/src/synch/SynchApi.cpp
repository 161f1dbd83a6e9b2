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

// Only the descriptor pointer counts, so attributes whose descriptor is null are treated like no
// attributes at all.
bool HasDescriptor(LPSECURITY_ATTRIBUTES attributes) {
    return attributes != nullptr && attributes->lpSecurityDescriptor != nullptr;
}

// A non-null handle always comes with a last error set: ERROR_ALREADY_EXISTS when the object
// existed, otherwise ERROR_SUCCESS. Callers of Create can therefore test GetLastError after a
// success, as on Windows.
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
    return win32::GuardExport<HANDLE>(
        nullptr,
        [&] {
            // existed starts false, so a create that fails before Open fills it in cannot report
            // an existing object.
            bool existed = false;
            auto result = win32::CreateSyncObject(request, &existed);
            return FinishOpen(std::move(result), existed);
        },
        zel::EscapeAsOutOfMemory);
}

HANDLE Open(ObjectType type, LPCWSTR name) {
    return win32::GuardExport<HANDLE>(
        nullptr, [&] { return FinishOpen(win32::OpenSyncObject(type, name), false); },
        zel::EscapeAsOutOfMemory);
}

// This body is shared by ReleaseMutex, SetEvent and ResetEvent. A handle of the wrong type fails
// at LookupAs before the member is called, and Finish turns the resulting code into the BOOL
// result.
BOOL Change(HANDLE handle, ObjectType type, DWORD (SyncObject::*operation)()) {
    return win32::Finish(win32::GuardError(
        [&] {
            auto object = win32::LookupAs<SyncObject>(handle, type);
            return object.ok() ? ((*object.value).*operation)() : object.error;
        },
        zel::EscapeAsOutOfMemory));
}

}  // namespace

WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCWSTR lpName) {
    return Create({ObjectType::Mutex, lpName, HasDescriptor(lpMutexAttributes),
                   bInitialOwner != FALSE, false, false});
}

// The requested access and the inheritance flag are ignored, so every open yields the same kind of
// handle.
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
        // pause returns after each signal handler runs, so the loop keeps an infinite sleep
        // asleep.
        for (;;) {
            ::pause();
        }
    }
    // The milliseconds are split into seconds and nanoseconds. For example, 1500 gives {1,
    // 500000000}, and 0 gives a zero interval that returns at once.
    struct timespec remaining {
        static_cast<time_t>(dwMilliseconds / 1000),
            static_cast<long>(dwMilliseconds % 1000) * 1000000
    };
    // nanosleep writes the time still left into remaining, so a sleep interrupted by a signal
    // resumes only for the rest of its time.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
