// The four exports of a module library and its table of eight entries. This file is compiled
// into each module library (zel_add_module_library), which supplies CreateModuleInstance, its
// factory of the library's main object. Library attach (naming the library's log) runs in an
// ELF constructor, before anything else of the library is called: the log name the build gives
// (ZEL_MODULE_LOG_NAME, from zel_add_module_library's LOG_NAME) or, when it gives none, the
// library's file name. Library detach frees the library's logger state when it is unloaded.
#include <windows.h>

#include "framework/InterfaceVersion.h"
#include "framework/module/LoggerIdentity.h"
#include "framework/module/ModuleEntries.h"

// The library's factory (one per module library).
Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out);

namespace {

DWORD NewModule(ModuleHandle* handle, LPCWSTR logName) {
    return Ostrand::entries::newModule(&CreateModuleInstance, handle, logName);
}

DWORD InitializeModule(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                       const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                       ModuleManagerCallback managerCallback) {
    return Ostrand::entries::initializeModule(handle, name, secondName, count, keys, values,
                                              managerContext, managerCallback);
}

DWORD InitializeModuleV2(ModuleHandle handle, LPCWSTR name, LPCWSTR secondName, DWORD count,
                         const LPCWSTR* keys, const LPCWSTR* values, void* managerContext,
                         ModuleManagerCallback managerCallback, MessageBusHandle busHandle,
                         const Ostrand::MessageBusFunctions* busFunctions) {
    return Ostrand::entries::initializeModuleV2(handle, name, secondName, count, keys, values,
                                                managerContext, managerCallback, busHandle,
                                                busFunctions);
}

const Ostrand::ModuleFunctions kModuleFunctions = {
    &NewModule,
    &Ostrand::entries::destroyModule,
    &InitializeModule,
    &Ostrand::entries::startModule,
    &Ostrand::entries::stopModule,
    &Ostrand::entries::uninitializeModule,
    &Ostrand::entries::directMessage,
    &InitializeModuleV2,
};

#define ZEL_MODULE_TEXT(name) #name
#define ZEL_MODULE_NAME_TEXT(name) ZEL_MODULE_TEXT(name)
constexpr char16_t kLogName[] = u"" ZEL_MODULE_NAME_TEXT(ZEL_MODULE_LOG_NAME);

__attribute__((constructor)) void AttachLibrary() {
    static const char anchor = 0;
    Ostrand::internal::watchProcessExit();
    if (kLogName[0] != u'\0') {
        Ostrand::internal::setLoggerIdentity(kLogName);
    } else {
        Ostrand::internal::attachModuleLibrary(&anchor);
    }
}

// Library detach: an unloaded library frees its process logger state (a process that exits
// keeps it, as every image does).
__attribute__((destructor)) void DetachLibrary() {
    Ostrand::internal::detachModuleLibrary();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* CreateObject(DWORD) {
    return &kModuleFunctions;
}

extern "C" __attribute__((visibility("default"))) void ReleaseObject(const void*) {}

extern "C" __attribute__((visibility("default"))) DWORD GetVersionNum() {
    return Ostrand::PLATFORM_INTERFACE_VERSION;
}

extern "C" __attribute__((visibility("default"))) const char* GetVersionStr() {
    return "2.1.0";
}
