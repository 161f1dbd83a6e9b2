// Reference counting, QueryInterface and the class factory shared by the platform's objects.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <unknwn.h>

#include "comserver/ComObject.h"

namespace marl {

// Implements IUnknown and ISupportErrorInfo for an object whose one interface is Interface
// (with the id Iid); every method of that interface leaves an error object when it fails. The
// count and the interface itself come from the servers' shared base.
template <typename Interface, const IID& Iid>
class ComObject : public comserver::RefCountedObject<Interface, Iid>, public ISupportErrorInfo {
    using Base = comserver::RefCountedObject<Interface, Iid>;

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv != nullptr && IsEqualIID(riid, IID_ISupportErrorInfo)) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        return Base::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Base::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Base::Release(); }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, Iid) ? S_OK : S_FALSE;
    }

protected:
    ~ComObject() override = default;
};

using comserver::ClassFactory;

}  // namespace marl
