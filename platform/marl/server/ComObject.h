// Reference counting, QueryInterface and the class factory shared by the platform's objects.
#pragma once

#include <atomic>
#include <new>

#include <windows.h>
#include <oaidl.h>
#include <unknwn.h>

#include "comserver/ComObject.h"

namespace marl {

// The reference count of an object that deletes itself on its last Release.
template <typename Self>
class RefCounted {
protected:
    ULONG AddRefCount() { return ++references_; }
    ULONG ReleaseCount(Self* self) {
        const ULONG left = --references_;
        if (left == 0) {
            delete self;
        }
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

// Implements IUnknown and ISupportErrorInfo for an object whose one interface is Interface
// (with the id Iid); every method of that interface leaves an error object when it fails.
template <typename Interface, const IID& Iid>
class ComObject : public Interface,
                  public ISupportErrorInfo,
                  private RefCounted<ComObject<Interface, Iid>> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *ppv = static_cast<Interface*>(this);
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->AddRefCount(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->ReleaseCount(this); }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, Iid) ? S_OK : S_FALSE;
    }

protected:
    virtual ~ComObject() = default;

private:
    friend class RefCounted<ComObject<Interface, Iid>>;
};

// The class object of Object: creates a new object per request (no aggregation).
template <typename Object>
class ClassFactory final : public comserver::RefCountedObject<IClassFactory, IID_IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return comserver::CreateAndQuery<Object>(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL /*lock*/) override {
        // The library stays loaded for the life of the process, so there is nothing to count.
        return S_OK;
    }

private:
    ~ClassFactory() override = default;
};

}  // namespace marl
