// IUnknown for the machine's own COM objects: the layer's (error objects, activation factories)
// and those of the in-process COM servers. Not part of the Windows API.
#pragma once

#include <atomic>
#include <new>

#include <windows.h>
#include <unknwn.h>

namespace zel::com {

// One interface an object implements and the ids it is asked for by (besides IUnknown).
template <typename Interface, const IID&... Iids>
struct Implements {
    using Type = Interface;
    static bool AnswersTo(REFIID riid) { return (IsEqualIID(riid, Iids) || ...); }
};

// IUnknown for a heap object implementing each listed interface (Implements<...>); IUnknown
// answers with the first. It starts with one reference (its creator's) and deletes itself on its
// last Release. One set of IUnknown methods here overrides those of every interface.
template <typename First, typename... Rest>
class UnknownObject : public First::Type, public Rest::Type... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        void* found = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || First::AnswersTo(riid)) {
            found = static_cast<typename First::Type*>(this);
        } else {
            (void)((Rest::AnswersTo(riid) &&
                    (found = static_cast<typename Rest::Type*>(this)) != nullptr) ||
                   ...);
        }
        *ppv = found;
        if (found == nullptr) {
            return E_NOINTERFACE;
        }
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
    virtual ~UnknownObject() = default;

private:
    std::atomic<ULONG> references_{1};
};

// An object with one interface besides IUnknown, known by any of the ids.
template <typename Interface, const IID&... Iids>
using RefCountedObject = UnknownObject<Implements<Interface, Iids...>>;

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

}  // namespace zel::com
