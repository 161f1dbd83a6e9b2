#include "framework/wrappers/DllAPI.h"

#include "diagnostics/ETWLogging.h"
#if __has_include("foundation/trust/ModuleTrust.h")
#include "foundation/trust/ModuleTrust.h"
#else
// Until the trust check and the library functions join the build, nothing loads.
#define ZEL_TRUST_PENDING 1
#endif

#ifdef ZEL_TRUST_PENDING
namespace {
HMODULE TrustedLoadLibraryExW(LPCWSTR, DWORD) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}
DWORD IsFileTrusted(LPCWSTR) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
FARPROC GetProcAddress(HMODULE, LPCSTR) {
    return nullptr;
}
BOOL FreeLibrary(HMODULE) {
    return FALSE;
}
BOOL GetModuleHandleExW(DWORD, LPCWSTR, HMODULE*) {
    return FALSE;
}
}  // namespace
#endif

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

bool DllAPI::getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    return ::GetModuleHandleExW(flags, moduleName, module) != FALSE;
}

}  // namespace Ostrand
