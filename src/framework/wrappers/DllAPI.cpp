#include "framework/wrappers/DllAPI.h"

#include "diagnostics/ETWLogging.h"
#include "foundation/trust/ModuleTrust.h"

namespace Ostrand {

DllAPI::~DllAPI() = default;

bool DllAPI::loadLibrary(LPCWSTR path, HMODULE* module) {
    if (module == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);  // a handle nobody receives could never be freed
        return false;
    }
    const HMODULE loaded = TrustedLoadLibraryExW(path, 0);
    *module = loaded;
    if (loaded == nullptr) {
        const DWORD error = ::GetLastError();
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::DllAPI::loadLibrary",
                u"LoadLibrary Failed. GLE: %lu", error);
        return false;
    }
    return true;
}

FARPROC DllAPI::getProcAddress(HMODULE module, LPCSTR name) {
    return ::GetProcAddress(module, name);
}

bool DllAPI::isFileTrusted(LPCWSTR path) {
    if (path == nullptr || *path == 0) {
        return false;
    }
    return IsFileTrusted(path) == 0;
}

bool DllAPI::freeLibrary(HMODULE module) {
    return ::FreeLibrary(module) != FALSE;
}

HMODULE DllAPI::getModuleHandle(LPCWSTR moduleName) {
    return ::GetModuleHandleW(moduleName);
}

bool DllAPI::getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    return ::GetModuleHandleExW(flags, moduleName, module) != FALSE;
}

}  // namespace Ostrand
