/* A library of the module-host platform's shape for the loader's tests: the four entry points. */
#include <stdint.h>

static const char kVersion[] = "2.1.0";

__attribute__((visibility("default"))) void* CreateObject(uint32_t interfaceVersion) {
    return interfaceVersion == 2001000u ? (void*)kVersion : (void*)0;
}

__attribute__((visibility("default"))) void ReleaseObject(void* object) {
    (void)object;
}

__attribute__((visibility("default"))) uint32_t GetVersionNum(void) {
    return 2001000u;
}

__attribute__((visibility("default"))) const char* GetVersionStr(void) {
    return kVersion;
}
