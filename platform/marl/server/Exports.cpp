// The library's COM entry points.
#include <new>

#include "comserver/Registration.h"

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

// Both classes.
const CLSID* const kClasses[] = {&CLSID_MarlService, &CLSID_MarlGenericCacheObject};

}  // namespace

// Registers both classes under HKCR\CLSID: the server library's path as the default value of
// InprocServer32 and the threading model "Both" (the objects are free-threaded).
STDAPI DllRegisterServer() {
    return comserver::RegisterInprocServer(reinterpret_cast<const void*>(&DllGetClassObject),
                                           kClasses);
}

// Removes both classes' keys; classes that are not registered are no error.
STDAPI DllUnregisterServer() {
    return comserver::UnregisterClasses(kClasses);
}
