// The analytics server object, its secure class factory and the library's COM entry points.
#include <dlfcn.h>

#include <atomic>
#include <new>
#include <string>

#include <winreg.h>

#include "AnalyticsOutbox.h"
#include "analytics_server.h"
#include "base/text.h"
#include "com/ComGuard.h"

namespace {

// Reference counting for an object with one interface besides IUnknown.
template <typename Interface, const IID& Iid>
class RefCounted : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, Iid)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> references_{1};
};

class AnalyticsServerObject final : public RefCounted<IAnalyticsServer, IID_IAnalyticsServer> {
public:
    HRESULT STDMETHODCALLTYPE TrackEvent(BSTR /*context*/, BSTR eventJson,
                                         BSTR /*options*/) override {
        return win32::ComGuard([&] {
            const UINT length = SysStringLen(eventJson);
            if (length == 0) {
                return E_INVALIDARG;
            }
            // An unpaired surrogate cannot be written as UTF-8; it becomes U+FFFD.
            return analytics::AppendEvent(
                win32::Utf16ToUtf8Lossy(std::u16string_view(eventJson, length)));
        });
    }
};

// Creates server objects for trusted clients only: it offers no IClassFactory.
class SecureClassFactory final : public IQnClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IQnClassFactory) ||
            IsEqualIID(riid, IID_IQnClassFactory_PreComponentization)) {
            *ppv = static_cast<IQnClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        auto* object = new (std::nothrow) AnalyticsServerObject();
        if (object == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }

private:
    ~SecureClassFactory() = default;
    std::atomic<ULONG> references_{1};
};

std::u16string ClassKey() {
    OLECHAR text[40];
    StringFromGUID2(CLSID_AnalyticsServer, text, 40);
    return u"CLSID\\" + std::u16string(text);
}

// The absolute path this library was loaded from.
bool LibraryPath(std::u16string& path) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ClassKey), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] != '/') {
        return false;
    }
    const win32::Result<std::u16string> wide = win32::Utf8ToUtf16(info.dli_fname);
    path = wide.value;
    return wide.ok();
}

LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_AnalyticsServer)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new (std::nothrow) SecureClassFactory();
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// The runtime keeps server libraries loaded for the life of the process.
STDAPI DllCanUnloadNow() {
    return S_FALSE;
}

// Registers the class under HKCR\CLSID: this library's path as the default value of
// InprocServer32 and the threading model "Both".
STDAPI DllRegisterServer() {
    return win32::ComGuard([] {
        std::u16string path;
        if (!LibraryPath(path)) {
            return SELFREG_E_CLASS;
        }
        HKEY key = nullptr;
        const std::u16string subKey = ClassKey() + u"\\InprocServer32";
        LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0,
                                         KEY_WRITE, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status = SetText(key, nullptr, path);
            if (status == ERROR_SUCCESS) {
                status = SetText(key, u"ThreadingModel", u"Both");
            }
            RegCloseKey(key);
        }
        return status == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
    });
}

// Removes the class's key; a class that is not registered is no error.
STDAPI DllUnregisterServer() {
    return win32::ComGuard([] {
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
    });
}
