// Client of the Marl local cache object: forwards each call unchanged and answers its HRESULT;
// forwards before InitObject answer E_POINTER. It keeps no error text.
#pragma once

#include <memory>

#include <windows.h>
#include <oleauto.h>

#include "foundation/com/ComPtr.h"
#include "marl.h"

namespace Ostrand {

class MarlGenericCacheObjectAPI {
public:
    static std::shared_ptr<MarlGenericCacheObjectAPI> Create();

    MarlGenericCacheObjectAPI() = default;
    MarlGenericCacheObjectAPI(const MarlGenericCacheObjectAPI&) = delete;
    MarlGenericCacheObjectAPI& operator=(const MarlGenericCacheObjectAPI&) = delete;
    virtual ~MarlGenericCacheObjectAPI() = default;

    // E_UNEXPECTED when already initialised; else creates the cache object (CLSCTX_ALL).
    virtual HRESULT InitObject();
    virtual HRESULT Forward7(BSTR first, BSTR second, BSTR* reply);
    virtual HRESULT GetData(BSTR appId, BSTR serviceKey, BSTR* data);
    virtual HRESULT SetDataForLocalService(BSTR appId, BSTR serviceKey, BSTR data);
    virtual bool IsInitialized() const;
    virtual void Uninitialize();

private:
    Ambertide::com::ComPtr<IMarlGenericCacheObject> cache_;
};

}  // namespace Ostrand
