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
        HRESULT hr = win32::GetClassObject(rclsid, dwClsContext, IID_IClassFactory,
                                           reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) {
            return hr;
        }
        // Released also when the factory throws, which the guard turns into E_UNEXPECTED.
        struct Releaser {
            IClassFactory* object;
            ~Releaser() { object->Release(); }
        } release{factory};
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
        if (FAILED(hr)) {
            *ppv = nullptr;
        }
        return hr;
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
