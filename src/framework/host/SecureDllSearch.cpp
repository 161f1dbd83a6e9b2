#include "framework/host/SecureDllSearch.h"

namespace Ostrand {

bool enableSecureDllSearch() {
    DllAPI api;
    return enableSecureDllSearch(api);
}

bool enableSecureDllSearch(DllAPI& api) {
    const HMODULE kernel32 = api.getModuleHandle(u"kernel32.dll");
    if (kernel32 == nullptr) {
        return false;
    }
    // Looked up at run time, so programs still start where the function does not exist.
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(
        reinterpret_cast<void*>(api.getProcAddress(kernel32, "SetDefaultDllDirectories")));
    if (setDefault == nullptr) {
        return false;
    }
    return setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32) == TRUE;
}

}  // namespace Ostrand
