// Brantock: the module-host platform's module manager library, as far as module libraries see
// it. A module library exports CreateObject, ReleaseObject, GetVersionNum and GetVersionStr;
// CreateObject(BRANTOCK_MODULE_INTERFACE_VERSION) returns its table of eight entries
// (BrantockModuleFunctions). The manager drives each module through them:
//
//   NewModule -> InitializeModule (the module binds the bus itself) or InitializeModuleV2 (the
//   manager hands it a bus handle and the bus table) -> StartModule ... StopModule ->
//   UninitializeModule -> DestroyModule,
//
// and DirectMessage delivers a message to the module's own subscriptions at any time between
// initialisation and destruction. A module asks to be unloaded by calling the unload callback
// it was given with (context, its name, 0). The manager only records the request there; the
// module is stopped, uninitialised and destroyed later on a thread of the manager, never inside
// the caller, and nothing calls into the module after DestroyModule.
#pragma once

#include <stdint.h>

#include "Tidewire.h"

#define BRANTOCK_MODULE_INTERFACE_VERSION 2001000u

// Statuses (the module status codes of the platform).
#define BRANTOCK_STATUS_SUCCESS 0x00000000u
#define BRANTOCK_STATUS_UNSUCCESSFUL 0x80000002u
#define BRANTOCK_STATUS_INVALID_PARAMETER 0x80000008u
#define BRANTOCK_STATUS_NOT_FOUND 0x8000000Au
#define BRANTOCK_STATUS_UNKNOWN_EXCEPTION 0x8000000Fu
#define BRANTOCK_STATUS_DUPLICATE_MODULE 0x80000010u
#define BRANTOCK_STATUS_INVALID_STATE 0x800000FFu

#if defined(__cplusplus)
extern "C" {
#endif

typedef void* BrantockModuleHandle;

// The manager's unload callback: (context given at initialisation, module name, reserved 0).
typedef uint32_t (*BrantockUnloadCallback)(void* context, const char16_t* moduleName,
                                           uint64_t reserved);

// A module library's entry table, in index order. Strings are NUL-terminated UTF-16.
typedef struct BrantockModuleFunctions {
    uint32_t (*newModule)(BrantockModuleHandle* handle, const char16_t* logName);
    uint32_t (*destroyModule)(BrantockModuleHandle handle);
    uint32_t (*initializeModule)(BrantockModuleHandle handle, const char16_t* name,
                                 const char16_t* secondName, uint32_t count,
                                 const char16_t* const* keys, const char16_t* const* values,
                                 void* context, BrantockUnloadCallback callback);
    uint32_t (*startModule)(BrantockModuleHandle handle);
    uint32_t (*stopModule)(BrantockModuleHandle handle);
    uint32_t (*uninitializeModule)(BrantockModuleHandle handle);
    uint32_t (*directMessage)(BrantockModuleHandle handle, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload);
    uint32_t (*initializeModuleV2)(BrantockModuleHandle handle, const char16_t* name,
                                   const char16_t* secondName, uint32_t count,
                                   const char16_t* const* keys, const char16_t* const* values,
                                   void* context, BrantockUnloadCallback callback,
                                   TidewireHandle bus, const TidewireFunctionTable* busFunctions);
} BrantockModuleFunctions;

#if defined(__cplusplus)
}  // extern "C"
static_assert(sizeof(BrantockModuleFunctions) == 8 * sizeof(void*));
#endif
