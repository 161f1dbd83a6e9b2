/*
 * Lets code run or COM objects be created only when the trust validator accepts the file the code
 * comes from. File checks go to the process-wide TrustValidator. Library loading passes a callback
 * so that the file actually opened is the one checked. An address is mapped to its module's file
 * before that file is checked; TrustedCoCreateInstance uses this on the first entry of a class
 * factory's table.
 */
#include "foundation/trust/ModuleTrust.h"

#include "foundation/trust/TrustValidator.h"

using Ambertide::trust::TrustValidator;

namespace {

// This is the callback for ZelLoadLibraryVerifiedW. It checks the file as opened and ignores the
// requested name and the context.
DWORD CheckOpenedLibrary(LPCWSTR opened, LPCWSTR /*requested*/, void* /*context*/) {
    return TrustValidator::instance().checkFile(opened);
}

}  // namespace

DWORD IsFileTrusted(LPCWSTR path) {
    if (path == nullptr || path[0] == u'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    return TrustValidator::instance().checkFile(path);
}

HMODULE TrustedLoadLibraryExW(LPCWSTR path, DWORD flags) {
    if (path == nullptr || path[0] == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return ZelLoadLibraryVerifiedW(path, flags, CheckOpenedLibrary, nullptr);
}

DWORD IsModuleAtAddressTrusted(const void* address) {
    HMODULE module = nullptr;
    // The handle is only used to read the module's file name, so no reference is taken and none
    // has to be released.
    if (address == nullptr || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCWSTR>(address), &module)) {
        return ERROR_INVALID_PARAMETER;
    }
    WCHAR path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    // If the name fills the whole buffer it was cut short, and that case is treated like an
    // address no module holds.
    if (length == 0 || length >= MAX_PATH * 4) {
        return ERROR_INVALID_PARAMETER;
    }
    return IsFileTrusted(path);
}

TRUST_NO_SANITIZE_VPTR HRESULT TrustedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer,
                                                       DWORD context, REFIID iid, LPVOID* object,
                                                       DWORD trustFlag) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // A zero trust flag means plain creation with no check at all.
    if (trustFlag == 0) {
        return CoCreateInstance(clsid, outer, context, iid, object);
    }
    IQnClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IQnClassFactory,
                                  reinterpret_cast<void**>(&factory));
    // If the factory refuses the first interface id, the older one is tried; when both fail, the
    // second failure is returned.
    if (FAILED(hr)) {
        hr = CoGetClassObject(clsid, context, nullptr, IID_IQnClassFactory_PreComponentization,
                              reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            return hr;
        }
    }
    // The factory's own code: the first entry of its table of operations.
    const void* code = **reinterpret_cast<void* const* const*>(factory);
    // On refusal the reference from CoGetClassObject is released, and *object stays null.
    if (IsModuleAtAddressTrusted(code) != ERROR_SUCCESS) {
        factory->Release();
        return E_ACCESSDENIED;
    }
    hr = factory->CreateInstance(iid, object);
    factory->Release();
    return hr;
}
