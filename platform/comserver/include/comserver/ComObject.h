// The IUnknown and the creation step the machine's in-process COM servers share.
#pragma once

#include <atomic>
#include <new>

#include <windows.h>
#include <unknwn.h>

namespace comserver {

// IUnknown for a heap object with one interface besides IUnknown, known by any of the ids. It
// starts with one reference (its creator's) and deletes itself on its last Release.
template <typename Interface, const IID&... Iids>
class RefCountedObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (!IsEqualIID(riid, IID_IUnknown) && !(IsEqualIID(riid, Iids) || ...)) {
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
    virtual ~RefCountedObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// Makes a new Object and hands out its interface `riid`: E_OUTOFMEMORY, or what the object's
// QueryInterface answers. The creator's reference is released either way, so an object nobody
// took is deleted at once.
template <typename Object>
HRESULT CreateAndQuery(REFIID riid, void** ppv) {
    Object* object = new (std::nothrow) Object();
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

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
