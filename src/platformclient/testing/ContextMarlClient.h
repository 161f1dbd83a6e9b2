// Test double of the service platform client for code that reads an application's context: it
// answers the context text (or a failure) the test sets, without COM, and initialises as told.
#pragma once

#include <string>

#include <oleauto.h>

#include "platformclient/MarlClientAPI.h"

namespace Ostrand::testing {

class ContextMarlClient : public MarlClientAPI {
public:
    std::u16string context;
    HRESULT contextResult = S_OK;
    HRESULT initResult = S_OK;
    int contextCalls = 0;

    HRESULT Initialize() override {
        initialized_ = SUCCEEDED(initResult);
        return initResult;
    }
    bool IsInitialized() const override { return initialized_; }
    HRESULT GetAppContext(BSTR, BSTR* out) override {
        ++contextCalls;
        *out = SUCCEEDED(contextResult)
                   ? SysAllocStringLen(context.data(), static_cast<UINT>(context.size()))
                   : nullptr;
        return contextResult;
    }
    void Uninitialize() override { initialized_ = false; }

private:
    bool initialized_ = false;
};

}  // namespace Ostrand::testing
