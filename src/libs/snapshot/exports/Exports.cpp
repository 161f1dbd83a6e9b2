// The server library's five COM exports and its attach and detach code.
#include <windows.h>
#include <unknwn.h>

#include "libs/snapshot/server/GlimpsorModule.h"
#include "libs/snapshot/server/Registration.h"
#include "zelguard.h"

using Glimpsor::CGlimpsorModule;

namespace {

bool g_initialised = false;

// The file this library was loaded from.
HRESULT LibraryPath(std::u16string& path) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&LibraryPath), &module)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    WCHAR file[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, file, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4) {
        return SELFREG_E_CLASS;
    }
    path.assign(file, length);
    return S_OK;
}

bool IsUserText(LPCWSTR text) {
    const char16_t user[] = u"user";
    for (size_t i = 0; i < 4; ++i) {
        const char16_t c = text[i];
        if ((c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c) != user[i]) {
            return false;
        }
    }
    return text[4] == 0;
}

__attribute__((constructor)) void Attach() {
    CGlimpsorModule::Instance();
    g_initialised = true;
}

__attribute__((destructor)) void Detach() {
    CGlimpsorModule::Instance().Term();
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return zel::ComGuard([&]() -> HRESULT {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (!g_initialised) {
            *ppv = nullptr;
            return E_UNEXPECTED;
        }
        return CGlimpsorModule::Instance().GetClassObject(rclsid, riid, ppv);
    });
}

STDAPI DllCanUnloadNow() {
    return CGlimpsorModule::Instance().LockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    return zel::ComGuard([]() -> HRESULT {
        return Glimpsor::WithSystemLocale([]() -> HRESULT {
            std::u16string path;
            const HRESULT hr = LibraryPath(path);
            if (FAILED(hr)) {
                return hr;
            }
            return Glimpsor::RegisterServer(path,
                                            CGlimpsorModule::Instance().PerUserRegistration());
        });
    });
}

STDAPI DllUnregisterServer() {
    return zel::ComGuard([]() -> HRESULT {
        return Glimpsor::WithSystemLocale([] {
            return Glimpsor::UnregisterServer(CGlimpsorModule::Instance().PerUserRegistration());
        });
    });
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    return zel::ComGuard([&]() -> HRESULT {
        if (pszCmdLine != nullptr && IsUserText(pszCmdLine)) {
            CGlimpsorModule::Instance().SetPerUserRegistration(true);
        }
        if (!bInstall) {
            return DllUnregisterServer();
        }
        const HRESULT hr = DllRegisterServer();
        if (FAILED(hr)) {
            DllUnregisterServer();
        }
        return hr;
    });
}
