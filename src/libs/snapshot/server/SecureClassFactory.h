// The class object: it answers only IUnknown and the two secure class-object interfaces (never
// IClassFactory, so a plain CoCreateInstance cannot make the object), and creates the object only
// for a caller whose own module is trusted.
#pragma once

#include <atomic>

#include <windows.h>

#include "foundation/trust/ModuleTrust.h"

namespace Glimpsor {

class CQnSecureClassFactory : public IQnClassFactory {
public:
    // Finds the calling module by the address this call returns to: E_ACCESSDENIED (nothing
    // created, *object untouched) unless that module is trusted; else DoCreateInstance.
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) override;

protected:
    virtual HRESULT DoCreateInstance(REFIID iid, void** object) = 0;
    virtual ~CQnSecureClassFactory() = default;
};

// The one cached class object of the module. References beyond the module's own hold a lock on
// the module, as a client's reference to a class object does.
class CQnATLSecureClassFactory final : public CQnSecureClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

protected:
    // E_POINTER for a null pointer; else a new object (no outer object) asked for iid.
    HRESULT DoCreateInstance(REFIID iid, void** object) override;

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace Glimpsor
