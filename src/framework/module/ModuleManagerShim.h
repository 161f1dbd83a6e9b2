// The module's way back to the module manager: the manager's context and callback, called only
// to ask for this module to be unloaded.
#pragma once

#include <string>

#include <windows.h>

#include "framework/ModuleStatus.h"

extern "C" {

// The manager's callback: (manager context, module name, reserved: always 0) -> status.
typedef DWORD (*ModuleManagerCallback)(void* context, LPCWSTR moduleName, ULONGLONG reserved);

}  // extern "C"

namespace Ostrand::internal {

class ModuleManagerShim {
public:
    ModuleManagerShim(void* context, ModuleManagerCallback callback)
        : context_(context), callback_(callback) {}
    virtual ~ModuleManagerShim() = default;

    // Calls the callback with (context, moduleName, 0) and returns its status;
    // MODULE_STATUS_INVALID_PARAMETER when there is no callback or no name.
    virtual ModuleStatus unload(LPCWSTR moduleName);

private:
    void* context_;
    ModuleManagerCallback callback_;
};

}  // namespace Ostrand::internal
