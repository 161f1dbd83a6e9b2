// The IUnknown and the creation step the machine's in-process COM servers share.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <zelunknown.h>

namespace comserver {

using zel::com::CreateAndQuery;
using zel::com::Implements;
using zel::com::RefCountedObject;
using zel::com::UnknownObject;

// DllGetClassObject of a library that serves one class: a new Factory for `served`, else
// CLASS_E_CLASSNOTAVAILABLE; *ppv is cleared first.
template <typename Factory>
HRESULT GetClassObjectOf(REFCLSID requested, REFCLSID served, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!IsEqualCLSID(requested, served)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return CreateAndQuery<Factory>(riid, ppv);
}

// The class object of Object: creates a new object per request (no aggregation).
template <typename Object>
class ClassFactory final : public RefCountedObject<IClassFactory, IID_IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return CreateAndQuery<Object>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL /*lock*/) override {
        // The library stays loaded for the life of the process, so there is nothing to count.
        return S_OK;
    }

private:
    ~ClassFactory() override = default;
};

}  // namespace comserver
