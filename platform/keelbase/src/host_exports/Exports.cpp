// Brantock.so's four exports. CreateObject with the host interface version hands out the host
// table; the table is static, so ReleaseObject has nothing to do.
#include "Brantock.h"
#include "brantock/HostTable.h"

extern "C" {

BRANTOCK_EXPORT void* CreateObject(uint32_t interfaceVersion) {
    if (interfaceVersion != BRANTOCK_HOST_INTERFACE_VERSION) {
        return nullptr;
    }
    return const_cast<BrantockHostFunctions*>(brantock::HostTable());
}

BRANTOCK_EXPORT void ReleaseObject(void*) {}

BRANTOCK_EXPORT uint32_t GetVersionNum(void) {
    return BRANTOCK_HOST_INTERFACE_VERSION;
}

BRANTOCK_EXPORT const char* GetVersionStr(void) {
    return "2.1.0";
}

}  // extern "C"
