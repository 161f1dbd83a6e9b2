// A class factory with the secure factory interface, for TrustedCoCreateInstance tests: its code
// lives in this library, which tests load signed or as an unsigned copy.
#include <windows.h>
#include <objbase.h>

#include "foundation/trust/ModuleTrust.h"

namespace {

class Factory final : public IQnClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IQnClassFactory)) {
            *object = static_cast<IQnClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) override {
        ++created_;
        return QueryInterface(iid, object);
    }
    LONG created() const { return created_; }

private:
    LONG references_ = 1;
    LONG created_ = 0;
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) IUnknown* ZelTestQnFactory() {
    return &g_factory;
}

extern "C" __attribute__((visibility("default"))) LONG ZelTestQnFactoryCreated() {
    return g_factory.created();
}
