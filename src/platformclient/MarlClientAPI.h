// Client of the Marl service object: every operation forwards to the COM object unchanged and
// answers its HRESULT, so the rest of the system never handles COM creation itself. Forwards
// before Initialize answer E_POINTER. A failed forward takes the description of the thread's
// error object, when the object supports error information, as the last error text.
#pragma once

#include <memory>
#include <string>

#include <windows.h>
#include <oleauto.h>

#include "foundation/com/ComPtr.h"
#include "marl.h"

namespace Ostrand {

class MarlClientAPI {
public:
    static std::shared_ptr<MarlClientAPI> Create();

    MarlClientAPI() = default;
    MarlClientAPI(const MarlClientAPI&) = delete;
    MarlClientAPI& operator=(const MarlClientAPI&) = delete;
    virtual ~MarlClientAPI() = default;

    // E_UNEXPECTED when already initialised; else creates the service object (CLSCTX_ALL).
    virtual HRESULT Initialize();
    virtual HRESULT GetAppInfo(BSTR request, BSTR* reply);
    virtual HRESULT ReportEvent(BSTR event);
    virtual HRESULT GetTokens(BSTR request, SAFEARRAY** tokens);
    virtual HRESULT Forward12(BSTR first, BSTR second, BSTR third, BSTR* reply);
    virtual HRESULT GetPolicy(BSTR appId, BSTR* policy);
    virtual HRESULT Forward14(BSTR first, BSTR second, BSTR* reply);
    virtual HRESULT Forward15(BSTR first, BSTR* reply);
    virtual bool IsInitialized() const;
    virtual HRESULT GetPolicyItem(BSTR appId, BSTR path, BSTR* value);
    virtual HRESULT GetAppContext(BSTR appId, BSTR* context);
    virtual void Uninitialize();
    virtual std::u16string GetLastErrorText() const;

private:
    // Runs a forward: E_POINTER when not initialised; records the error text after a failure.
    template <typename Call>
    HRESULT Forward(Call&& call);
    void RecordErrorText();

    Ambertide::com::ComPtr<IMarlService> service_;
    std::u16string lastErrorText_;
};

}  // namespace Ostrand
