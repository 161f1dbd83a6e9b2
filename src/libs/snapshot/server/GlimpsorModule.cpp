/*
 * Gives the process one module object through a function-local static, which is built on first
 * use; the load-time Attach makes that first use. The class object is created lazily under a
 * mutex, so concurrent first requests make only one. Term releases it at unload.
 */
#include "libs/snapshot/server/GlimpsorModule.h"

#include <new>

#include "libs/snapshot/include/Glimpsor.h"
#include "libs/snapshot/server/SecureClassFactory.h"

namespace Glimpsor {

CGlimpsorModule& CGlimpsorModule::Instance() {
    static CGlimpsorModule module;
    return module;
}

HRESULT CGlimpsorModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_CActiveUIProcesses)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    IUnknown* classObject = nullptr;
    {
        std::lock_guard<std::mutex> guard(classObjectLock_);
        if (classObject_ == nullptr) {
            classObject_ = new (std::nothrow) CQnATLSecureClassFactory();
            if (classObject_ == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        // The pointer is copied under the lock and queried after the lock is released. The
        // reference the caller receives is the AddRef done by that QueryInterface.
        classObject = classObject_;
    }
    return classObject->QueryInterface(iid, out);
}

void CGlimpsorModule::Term() {
    std::lock_guard<std::mutex> guard(classObjectLock_);
    // The null check and reset make a second Term, or a Term before any request, do nothing.
    if (classObject_ != nullptr) {
        classObject_->Release();
        classObject_ = nullptr;
    }
}

}  // namespace Glimpsor
