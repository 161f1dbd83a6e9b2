// The library's COM entry points.
#include "comserver/ComObject.h"
#include "comserver/Registration.h"

#include "CacheObject.h"
#include "ServiceObject.h"

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (IsEqualCLSID(rclsid, CLSID_MarlService)) {
        return comserver::CreateAndQuery<marl::ClassFactory<marl::ServiceObject>>(riid, ppv);
    }
    if (IsEqualCLSID(rclsid, CLSID_MarlGenericCacheObject)) {
        return comserver::CreateAndQuery<marl::ClassFactory<marl::CacheObject>>(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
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
