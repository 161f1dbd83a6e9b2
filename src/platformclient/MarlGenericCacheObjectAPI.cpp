/*
 * Wraps one IMarlGenericCacheObject pointer that InitObject creates through the shared creation
 * helper. Each call checks the pointer inline and forwards its arguments unchanged, answering
 * E_POINTER before InitObject or after Uninitialize.
 */
#include "platformclient/MarlGenericCacheObjectAPI.h"

#include "platformclient/MarlObject.h"

namespace Ostrand {

std::shared_ptr<MarlGenericCacheObjectAPI> MarlGenericCacheObjectAPI::Create() {
    return std::make_shared<MarlGenericCacheObjectAPI>();
}

HRESULT MarlGenericCacheObjectAPI::InitObject() {
    return detail::CreateMarlObject(CLSID_MarlGenericCacheObject, IID_IMarlGenericCacheObject,
                                    cache_);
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

void MarlGenericCacheObjectAPI::Uninitialize() {
    // Releasing the object lets a later InitObject create a new one instead of answering
    // E_UNEXPECTED.
    cache_.Reset();
}

}  // namespace Ostrand
