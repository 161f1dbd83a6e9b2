// Creation of a Marl COM object, shared by the clients.
#pragma once

#include <objbase.h>

#include "foundation/com/ComPtr.h"

namespace Ostrand::detail {

// E_UNEXPECTED when target already holds an object; else creates the class (all server
// contexts) into target. A creation that succeeds without a pointer gives E_POINTER.
template <typename Interface>
HRESULT CreateMarlObject(REFCLSID clsid, REFIID iid, Ambertide::com::ComPtr<Interface>& target) {
    if (target) {
        return E_UNEXPECTED;
    }
    Ambertide::com::ComPtr<Interface> created;
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, created.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        return hr;
    }
    if (!created) {
        return E_POINTER;
    }
    target = std::move(created);
    return hr;
}

}  // namespace Ostrand::detail
