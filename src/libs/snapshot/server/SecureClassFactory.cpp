/*
 * Guards object creation by the caller's module: the base class checks the module that
 * CreateInstance returns into, and only then lets the derived DoCreateInstance build a
 * CCActiveUIProcesses. The derived class is the module's cached class object. Its count starts at
 * the module's own reference, and references beyond that one hold a module lock.
 */
#include "libs/snapshot/server/SecureClassFactory.h"

#include <new>

#include "libs/snapshot/server/ActiveUIProcesses.h"
#include "libs/snapshot/server/GlimpsorModule.h"
#include "zelguard.h"
#include "zelunknown.h"

namespace Glimpsor {

// Not inlined and no tail call through it: the return address must be the caller's own code.
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE
CQnSecureClassFactory::CreateInstance(REFIID iid, void** object) {
    // The return address lies in the module that made this call. That module, not this library, is
    // the one whose trust is checked.
    const void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    HRESULT hr = E_ACCESSDENIED;
    if (IsModuleAtAddressTrusted(caller) == ERROR_SUCCESS) {
        hr = DoCreateInstance(iid, object);
    }
    // Gives the function work after DoCreateInstance, so that call is not its last step.
    asm volatile("" ::: "memory");
    return hr;
}

HRESULT STDMETHODCALLTYPE CQnATLSecureClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IQnClassFactory) &&
        !IsEqualIID(iid, IID_IQnClassFactory_PreComponentization)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<IQnClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CQnATLSecureClassFactory::AddRef() {
    const ULONG count = ++references_;
    // Only the step from 1 to 2 takes a lock, and only the step from 2 back to 1 drops it. So
    // counts 1→2→3→2→1 hold exactly one lock in between.
    if (count == 2) {
        CGlimpsorModule::Instance().Lock();
    }
    return count;
}

ULONG STDMETHODCALLTYPE CQnATLSecureClassFactory::Release() {
    const ULONG count = --references_;
    if (count == 1) {
        CGlimpsorModule::Instance().Unlock();
    } else if (count == 0) {
        delete this;
    }
    return count;
}

HRESULT CQnATLSecureClassFactory::DoCreateInstance(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // The new object starts with a count of 1 and asks for iid. If that interface is refused, the
    // object is expected to be released again.
    return zel::ComGuard(
        [&]() -> HRESULT { return zel::com::CreateAndQuery<CCActiveUIProcesses>(iid, object); });
}

}  // namespace Glimpsor
