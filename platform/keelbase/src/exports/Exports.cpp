// The bus library's exports: the four that hand out the core's table, and the subscription
// limited to one user's processes beside it.
#include "Tidewire.h"
#include "core/FunctionTable.h"
#include "core/Log.h"

#include <dlfcn.h>

namespace {

// libdbus keeps process-wide state (its shutdown list, user database, thread locks) that only
// dbus_shutdown() frees, and that call would break any other user of libdbus in the process.
// So libdbus stays loaded for the life of the process once the bus library has loaded it:
// unloading the bus library neither strands that state in unmapped code nor makes a later load
// start libdbus afresh.
__attribute__((constructor)) void KeepDbusLoaded() {
    if (::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        tidewire::Log(tidewire::LogLevel::Warning, "libdbus could not be kept loaded: %s",
                      ::dlerror());
    }
}

}  // namespace

void* CreateObject(uint32_t interfaceVersion) {
    if (interfaceVersion != TIDEWIRE_INTERFACE_VERSION) {
        tidewire::Log(tidewire::LogLevel::Warning, "unsupported interface version %u",
                      interfaceVersion);
        return nullptr;
    }
    return const_cast<TidewireFunctionTable*>(tidewire::FunctionTable());
}

void ReleaseObject(void*) {}

uint32_t GetVersionNum(void) {
    return TIDEWIRE_INTERFACE_VERSION;
}

const char* GetVersionStr(void) {
    return TIDEWIRE_VERSION_STRING;
}

uint32_t TidewireSubscribeFromUser(TidewireHandle handle, void* context,
                                   TidewireMessageCallback callback, const char16_t* name,
                                   uint32_t uid, uint32_t* subscriptionId) {
    return tidewire::SubscribeFromUser(handle, context, callback, name, uid, subscriptionId);
}
