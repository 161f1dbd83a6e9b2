/*
 * Holds one COM cache object that InitObject creates and forwards data calls to it; every
 * forwarder returns E_POINTER until InitObject succeeds, and again after Uninitialize drops the
 * object.
 */
#include "messaging/marl/MarlGenericCacheObjectAPI.h"

#include <objbase.h>

namespace Ostrand {

std::shared_ptr<MarlGenericCacheObjectAPI> MarlGenericCacheObjectAPI::Create() {
    return std::make_shared<MarlGenericCacheObjectAPI>();
}

HRESULT MarlGenericCacheObjectAPI::InitObject() {
    // A second InitObject is refused and keeps the object already held.
    if (cache_) {
        return E_UNEXPECTED;
    }
    Ambertide::com::ComPtr<IMarlGenericCacheObject> created;
    const HRESULT hr =
        CoCreateInstance(CLSID_MarlGenericCacheObject, nullptr, CLSCTX_ALL,
                         IID_IMarlGenericCacheObject, created.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        return hr;
    }
    // A success code with no interface is reported as E_POINTER, so cache_ is set only with a
    // usable object.
    if (!created) {
        return E_POINTER;
    }
    cache_ = std::move(created);
    return hr;
}

HRESULT MarlGenericCacheObjectAPI::Forward7(BSTR first, BSTR second, BSTR* reply) {
    return cache_ ? cache_->Reserved7(first, second, reply) : E_POINTER;
}

HRESULT MarlGenericCacheObjectAPI::GetData(BSTR appId, BSTR serviceKey, BSTR* data) {
    return cache_ ? cache_->GetData(appId, serviceKey, data) : E_POINTER;
}

HRESULT MarlGenericCacheObjectAPI::SetDataForLocalService(BSTR appId, BSTR serviceKey, BSTR data) {
    return cache_ ? cache_->SetDataForLocalService(appId, serviceKey, data) : E_POINTER;
}

bool MarlGenericCacheObjectAPI::IsInitialized() const {
    return static_cast<bool>(cache_);
}

// After this IsInitialized is false and InitObject may create a new object.
void MarlGenericCacheObjectAPI::Uninitialize() {
    cache_.Reset();
}

}  // namespace Ostrand
