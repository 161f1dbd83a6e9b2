// The local cache object: texts per application and service key in the machine's cache database.
#pragma once

#include "ComObject.h"
#include "marl.h"

namespace marl {

class CacheObject final : public ComObject<IMarlGenericCacheObject, IID_IMarlGenericCacheObject> {
public:
    HRESULT STDMETHODCALLTYPE Reserved3() override;
    HRESULT STDMETHODCALLTYPE Reserved4() override;
    HRESULT STDMETHODCALLTYPE Reserved5() override;
    HRESULT STDMETHODCALLTYPE Reserved6() override;
    HRESULT STDMETHODCALLTYPE Reserved7(BSTR first, BSTR second, BSTR* reply) override;
    HRESULT STDMETHODCALLTYPE GetData(BSTR appId, BSTR serviceKey, BSTR* data) override;
    HRESULT STDMETHODCALLTYPE Reserved9() override;
    HRESULT STDMETHODCALLTYPE SetDataForLocalService(BSTR appId, BSTR serviceKey,
                                                     BSTR data) override;
};

}  // namespace marl
