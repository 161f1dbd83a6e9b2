// The bus library's four exports; the table they hand out is the core's.
#include "Tidewire.h"
#include "core/FunctionTable.h"
#include "core/Log.h"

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
