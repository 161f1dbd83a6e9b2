// The C boundary of every module library: the eight-entry table that its CreateObject returns,
// in the order the module manager indexes it (for any version asked; GetVersionNum answers
// PLATFORM_INTERFACE_VERSION, framework/InterfaceVersion.h). Strings are NUL-terminated UTF-16;
// every entry returns a module status; a module handle is opaque to the manager.
#pragma once

#include <windows.h>

#include "framework/bus/MessageBusFunctions.h"
#include "framework/bus/MessageHeader.h"
#include "framework/module/ModuleManagerShim.h"

extern "C" {

typedef struct ModuleHandleRecord* ModuleHandle;

typedef DWORD (*NewModuleFn)(ModuleHandle* handle, LPCWSTR logName);
typedef DWORD (*ModuleEntryFn)(ModuleHandle handle);
typedef DWORD (*InitializeModuleFn)(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName,
                                    DWORD count, const LPCWSTR* keys, const LPCWSTR* values,
                                    void* managerContext, ModuleManagerCallback managerCallback);
typedef DWORD (*DirectMessageFn)(ModuleHandle handle, const Ostrand::MessageHeader* header,
                                 LPCWSTR name, LPCWSTR sender, LPCWSTR payload);
typedef DWORD (*InitializeModuleV2Fn)(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName,
                                      DWORD count, const LPCWSTR* keys, const LPCWSTR* values,
                                      void* managerContext, ModuleManagerCallback managerCallback,
                                      MessageBusHandle busHandle,
                                      const Ostrand::MessageBusFunctions* busFunctions);

}  // extern "C"

namespace Ostrand {

struct ModuleFunctions {
    NewModuleFn newModule;                    // 0
    ModuleEntryFn destroyModule;              // 1
    InitializeModuleFn initializeModule;      // 2
    ModuleEntryFn startModule;                // 3
    ModuleEntryFn stopModule;                 // 4
    ModuleEntryFn uninitializeModule;         // 5
    DirectMessageFn directMessage;            // 6
    InitializeModuleV2Fn initializeModuleV2;  // 7
};

static_assert(sizeof(ModuleFunctions) == 8 * sizeof(void*));

}  // namespace Ostrand
