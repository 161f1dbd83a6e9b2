// The library's COM entry points.
#include <dlfcn.h>

#include <new>
#include <string>

#include <winreg.h>

#include "base/text.h"

#include "CacheObject.h"
#include "ServiceObject.h"

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    if (IsEqualCLSID(rclsid, CLSID_MarlService)) {
        factory = new (std::nothrow) marl::ClassFactory<marl::ServiceObject>();
    } else if (IsEqualCLSID(rclsid, CLSID_MarlGenericCacheObject)) {
        factory = new (std::nothrow) marl::ClassFactory<marl::CacheObject>();
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// The library is never unloaded (the COM runtime keeps servers loaded).
STDAPI DllCanUnloadNow() {
    return S_FALSE;
}

namespace {

// Both classes, with the text of their ids.
const CLSID* const kClasses[] = {&CLSID_MarlService, &CLSID_MarlGenericCacheObject};

std::u16string ClassKey(const CLSID& clsid) {
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return u"CLSID\\" + std::u16string(text);
}

// The path this library was loaded from.
bool LibraryPath(std::u16string& path) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&DllGetClassObject), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    const win32::Result<std::u16string> wide = win32::Utf8ToUtf16(info.dli_fname);
    path = wide.value;
    return wide.ok() && !path.empty() && path[0] == u'/';
}

LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

}  // namespace

// Registers both classes under HKCR\CLSID: the server library's path as the default value of
// InprocServer32 and the threading model "Both" (the objects are free-threaded).
STDAPI DllRegisterServer() {
    std::u16string path;
    if (!LibraryPath(path)) {
        return SELFREG_E_CLASS;
    }
    for (const CLSID* clsid : kClasses) {
        HKEY key = nullptr;
        const std::u16string subKey = ClassKey(*clsid) + u"\\InprocServer32";
        LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0,
                                         KEY_WRITE, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status = SetText(key, nullptr, path);
            if (status == ERROR_SUCCESS) {
                status = SetText(key, u"ThreadingModel", u"Both");
            }
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

// Removes both classes' keys; classes that are not registered are no error.
STDAPI DllUnregisterServer() {
    for (const CLSID* clsid : kClasses) {
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(*clsid).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}
