// A service-platform cache client for tests: answers from a script instead of creating the COM
// object, and records what it was asked.
#pragma once

#include <optional>
#include <string>

#include <oleauto.h>

#include "platformclient/MarlGenericCacheObjectAPI.h"

namespace Ostrand::testing {

class FakeMarlCache : public MarlGenericCacheObjectAPI {
public:
    HRESULT initResult = S_OK;
    // As the real client: after a successful InitObject the cache reports itself initialised
    // and a second InitObject answers E_UNEXPECTED. Off: it never reports itself initialised,
    // so every use initialises it again with initResult.
    bool keepsInitialization = false;
    HRESULT dataResult = S_OK;              // GetData's answer
    std::optional<std::u16string> item;     // what GetData returns; nullopt: no text
    HRESULT setResult = S_OK;               // SetDataForLocalService's answer
    std::optional<std::u16string> written;  // what SetDataForLocalService took
    int calls = 0;                          // InitObject, GetData and SetDataForLocalService
    int initCalls = 0;
    std::u16string askedApp;
    std::u16string askedKey;

    HRESULT InitObject() override {
        ++calls;
        ++initCalls;
        if (initialized_) {
            return E_UNEXPECTED;
        }
        initialized_ = keepsInitialization && SUCCEEDED(initResult);
        return initResult;
    }
    bool IsInitialized() const override { return initialized_; }
    HRESULT GetData(BSTR appId, BSTR serviceKey, BSTR* data) override {
        ++calls;
        Asked(appId, serviceKey);
        *data = item ? SysAllocStringLen(item->data(), static_cast<UINT>(item->size())) : nullptr;
        return dataResult;
    }
    HRESULT SetDataForLocalService(BSTR appId, BSTR serviceKey, BSTR data) override {
        ++calls;
        Asked(appId, serviceKey);
        if (SUCCEEDED(setResult)) {
            written = std::u16string(data, SysStringLen(data));
        }
        return setResult;
    }

private:
    void Asked(BSTR appId, BSTR serviceKey) {
        askedApp = std::u16string(appId, SysStringLen(appId));
        askedKey = std::u16string(serviceKey, SysStringLen(serviceKey));
    }

    bool initialized_ = false;
};

}  // namespace Ostrand::testing
