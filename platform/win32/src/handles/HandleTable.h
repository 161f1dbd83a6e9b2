// The process's one table of kernel-object handles. Handle values are multiples of 4 from
// kFirstKernelHandle on, so they never collide with the handles of other tables (files) or the
// pseudo-handles of the current process (-1) and thread (-2).
#pragma once

#include <memory>

#include "handles/KernelObject.h"
#include "minwindef.h"

namespace win32 {

// The pseudo-handles of the current process and thread.
inline const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
inline const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

inline constexpr uintptr_t kFirstKernelHandle = 0x40000000;
inline constexpr uintptr_t kLastKernelHandle = 0x7FFFFFFC;

WIN32_INTERNAL HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
WIN32_INTERNAL std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// The object of the given type; ERROR_INVALID_HANDLE for an unknown handle or another type.
WIN32_INTERNAL Result<std::shared_ptr<KernelObject>> LookupHandleOfType(HANDLE handle,
                                                                        ObjectType type);
// Removes the handle; the object lives on while other handles (or views) hold it.
WIN32_INTERNAL std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

template <typename T>
Result<std::shared_ptr<T>> LookupAs(HANDLE handle, ObjectType type) {
    auto found = LookupHandleOfType(handle, type);
    if (!found.ok()) {
        return Result<std::shared_ptr<T>>::Fail(found.error);
    }
    return Result<std::shared_ptr<T>>::Ok(std::static_pointer_cast<T>(found.value));
}

// Another table (file handles) can take part in CloseHandle: the closer answers false when the
// handle is not one of its own, else closes it and stores the Win32 result in *error.
using ForeignHandleCloser = bool (*)(HANDLE handle, DWORD* error);
WIN32_INTERNAL void RegisterForeignHandleCloser(ForeignHandleCloser closer);

// CloseHandle's work: the kernel table first, then each registered closer.
[[nodiscard]] WIN32_INTERNAL DWORD CloseAnyHandle(HANDLE handle);

}  // namespace win32
