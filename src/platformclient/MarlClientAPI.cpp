/*
 * Holds one IMarlService pointer, which Initialize creates through the shared CreateMarlObject
 * helper and Uninitialize drops. Every public operation wraps the matching interface method in a
 * lambda and passes it to Forward. Forward is the only place that checks the pointer and reacts to
 * failures, so a new operation needs just another one-line lambda. A success never clears the
 * recorded error text.
 */
#include "platformclient/MarlClientAPI.h"

#include "foundation/com/UniqueBstr.h"
#include "platformclient/MarlObject.h"

namespace Ostrand {

using Ambertide::com::ComPtr;
using Ambertide::com::UniqueBstr;

std::shared_ptr<MarlClientAPI> MarlClientAPI::Create() {
    return std::make_shared<MarlClientAPI>();
}

HRESULT MarlClientAPI::Initialize() {
    return detail::CreateMarlObject(CLSID_MarlService, IID_IMarlService, service_);
}

// The lambda captures the caller's arguments by reference; it runs before Forward returns, so they
// are still alive.
template <typename Call>
HRESULT MarlClientAPI::Forward(Call&& call) {
    if (!service_) {
        return E_POINTER;
    }
    const HRESULT hr = call(service_.Get());
    if (FAILED(hr)) {
        // Runs straight after the failed call, before anything else on this thread can replace the
        // thread's error object.
        RecordErrorText();
    }
    return hr;
}

void MarlClientAPI::RecordErrorText() {
    ComPtr<ISupportErrorInfo> support;
    // The thread's error object is read only when the service says IMarlService supports error
    // information; otherwise an object left by some other call could be taken for this one.
    if (FAILED(service_.As(IID_ISupportErrorInfo, support)) || !support ||
        support->InterfaceSupportsErrorInfo(IID_IMarlService) != S_OK) {
        return;
    }
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.ReleaseAndGetAddressOf()) != S_OK || !info) {
        return;
    }
    UniqueBstr description;
    // An empty or failed description keeps the previous text, so after such a failure the text may
    // belong to an earlier one.
    if (SUCCEEDED(info->GetDescription(description.Out())) && description.Length() > 0) {
        lastErrorText_ = description.ToText();
    }
}

HRESULT MarlClientAPI::GetAppInfo(BSTR request, BSTR* reply) {
    return Forward([&](IMarlService* s) { return s->GetAppInfo(request, reply); });
}

HRESULT MarlClientAPI::ReportEvent(BSTR event) {
    return Forward([&](IMarlService* s) { return s->ReportEvent(event); });
}

HRESULT MarlClientAPI::GetTokens(BSTR request, SAFEARRAY** tokens) {
    return Forward([&](IMarlService* s) { return s->GetTokens(request, tokens); });
}

HRESULT MarlClientAPI::Forward12(BSTR first, BSTR second, BSTR third, BSTR* reply) {
    return Forward([&](IMarlService* s) { return s->Reserved12(first, second, third, reply); });
}

HRESULT MarlClientAPI::GetPolicy(BSTR appId, BSTR* policy) {
    return Forward([&](IMarlService* s) { return s->GetPolicy(appId, policy); });
}

HRESULT MarlClientAPI::Forward14(BSTR first, BSTR second, BSTR* reply) {
    return Forward([&](IMarlService* s) { return s->Reserved14(first, second, reply); });
}

HRESULT MarlClientAPI::Forward15(BSTR first, BSTR* reply) {
    return Forward([&](IMarlService* s) { return s->Reserved15(first, reply); });
}

bool MarlClientAPI::IsInitialized() const {
    // True from a successful Initialize until Uninitialize.
    return static_cast<bool>(service_);
}

HRESULT MarlClientAPI::GetPolicyItem(BSTR appId, BSTR path, BSTR* value) {
    return Forward([&](IMarlService* s) { return s->GetPolicyItem(appId, path, value); });
}

HRESULT MarlClientAPI::GetAppContext(BSTR appId, BSTR* context) {
    return Forward([&](IMarlService* s) { return s->GetAppContext(appId, context); });
}

void MarlClientAPI::Uninitialize() {
    // Releasing the pointer lets a later Initialize create a fresh object instead of answering
    // E_UNEXPECTED; lastErrorText_ is kept.
    service_.Reset();
}

std::u16string MarlClientAPI::GetLastErrorText() const {
    return lastErrorText_;
}

}  // namespace Ostrand
