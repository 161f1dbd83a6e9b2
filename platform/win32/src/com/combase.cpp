// Exported COM runtime functions: argument checks, the apartment check, then the internal call.
#include "objbase.h"

#include "com/Activation.h"
#include "com/Apartment.h"
#include "com/ClassObjectTable.h"
#include "com/ComGuard.h"

using win32::ApartmentKind;
using win32::ComGuard;

namespace {

bool ThreadHasApartment() {
    return win32::CurrentApartment() != ApartmentKind::None;
}

// Creates an object with a class object and releases the class object, also when it throws
// (the caller's guard turns that into E_UNEXPECTED). The class object may come from a server
// written in any language, so it need not carry C++ type information for the sanitizer's
// dynamic type check.
WIN32_NO_SANITIZE_VPTR HRESULT CreateThroughFactory(IClassFactory* factory, IUnknown* outer,
                                                    REFIID riid, void** ppv) {
    struct Releaser {
        IClassFactory* object;
        WIN32_NO_SANITIZE_VPTR ~Releaser() { object->Release(); }
    } release{factory};
    const HRESULT hr = factory->CreateInstance(outer, riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

}  // namespace

WINOLEAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) {
        return E_INVALIDARG;
    }
    return ComGuard([&] { return win32::EnterApartment(dwCoInit); });
}

WINOLEAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

WINOLEAPI_(void) CoUninitialize(void) {
    ComGuard([] {
        win32::LeaveApartment();
        return S_OK;
    });
}

WINOLEAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                           REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (pServerInfo != nullptr) {
        return E_NOTIMPL;
    }
    if (!ThreadHasApartment()) {
        return CO_E_NOTINITIALIZED;
    }
    return ComGuard([&] { return win32::GetClassObject(rclsid, dwClsContext, riid, ppv); });
}

WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                           LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!ThreadHasApartment()) {
        return CO_E_NOTINITIALIZED;
    }
    return ComGuard([&] {
        IClassFactory* factory = nullptr;
        const HRESULT hr = win32::GetClassObject(rclsid, dwClsContext, IID_IClassFactory,
                                                 reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            return hr;
        }
        return CreateThroughFactory(factory, pUnkOuter, riid, ppv);
    });
}

WINOLEAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                LPDWORD lpdwRegister) {
    return ComGuard([&] {
        return win32::RegisterClassObject(rclsid, pUnk, dwClsContext, flags, lpdwRegister);
    });
}

WINOLEAPI CoRevokeClassObject(DWORD dwRegister) {
    return ComGuard([&] { return win32::RevokeClassObject(dwRegister); });
}
