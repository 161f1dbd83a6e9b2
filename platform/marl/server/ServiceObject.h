// The service object: answers from the platform's files under the machine root.
#pragma once

#include "ComObject.h"
#include "marl.h"

namespace marl {

// Implements IMarlService on top of ComObject and declares no fields of its own. Every method body
// lives in ServiceObject.cpp.
class ServiceObject final : public ComObject<IMarlService, IID_IMarlService> {
public:
    HRESULT STDMETHODCALLTYPE GetAppInfo(BSTR request, BSTR* reply) override;
    HRESULT STDMETHODCALLTYPE ReportEvent(BSTR event) override;
    HRESULT STDMETHODCALLTYPE Reserved5() override;
    HRESULT STDMETHODCALLTYPE Reserved6() override;
    HRESULT STDMETHODCALLTYPE Reserved7() override;
    HRESULT STDMETHODCALLTYPE Reserved8() override;
    HRESULT STDMETHODCALLTYPE Reserved9() override;
    // Fills a 2 by N BSTR array of [name, value] pairs only when the request's keys match the
    // token table.
    HRESULT STDMETHODCALLTYPE GetTokens(BSTR request, SAFEARRAY** tokens) override;
    HRESULT STDMETHODCALLTYPE Reserved11() override;
    HRESULT STDMETHODCALLTYPE Reserved12(BSTR first, BSTR second, BSTR third, BSTR* reply) override;
    HRESULT STDMETHODCALLTYPE GetPolicy(BSTR appId, BSTR* policy) override;
    HRESULT STDMETHODCALLTYPE Reserved14(BSTR first, BSTR second, BSTR* reply) override;
    HRESULT STDMETHODCALLTYPE Reserved15(BSTR first, BSTR* reply) override;
    // appId is part of the interface signature but is not used; the reply is the same for every
    // application.
    HRESULT STDMETHODCALLTYPE GetClientId(BSTR appId, BSTR* clientId) override;
    HRESULT STDMETHODCALLTYPE Reserved17() override;
    HRESULT STDMETHODCALLTYPE GetPolicyItem(BSTR appId, BSTR path, BSTR* value) override;
    HRESULT STDMETHODCALLTYPE GetAppContext(BSTR appId, BSTR* context) override;
};

}  // namespace marl
