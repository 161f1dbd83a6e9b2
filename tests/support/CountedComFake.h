// IUnknown for a COM test double that the test owns (a local or a static that COM never
// deletes): QueryInterface hands out Interface for IUnknown and Iid, and the references are
// counted in a public counter, so a test can check that the code under test let go of them all.
#pragma once

#include <atomic>

#include <windows.h>
#include <unknwn.h>

namespace zeltest {

template <typename Interface, const IID& Iid>
class CountedComFake : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    std::atomic<ULONG> references{0};
};

}  // namespace zeltest
