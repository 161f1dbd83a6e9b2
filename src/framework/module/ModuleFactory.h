// The factory each module library supplies as CreateModuleInstance: makes the library's main
// object, zero-filled before construction, and hands it out through the out pointer.
#pragma once

#include <cstring>
#include <new>

#include "framework/module/Module.h"

namespace Ostrand {

template <typename MainObject>
ModuleStatus createModuleInstance(Module** out) {
    static_assert(alignof(MainObject) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (out == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    void* memory = ::operator new(sizeof(MainObject), std::nothrow);
    if (memory == nullptr) {
        *out = nullptr;
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    std::memset(memory, 0, sizeof(MainObject));
    try {
        *out = new (memory) MainObject();
    } catch (...) {
        ::operator delete(memory);
        throw;
    }
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Ostrand
