// CoSetProxyBlanket: the object's own IClientSecurity decides.
#include "com/ComGuard.h"
#include "objidl.h"

namespace {

// Asks the object for IClientSecurity and passes every argument through, with the object itself as
// the proxy. The interface reference is released whatever SetBlanket answers.
WIN32_NO_SANITIZE_VPTR HRESULT SetBlanketOf(IUnknown* proxy, DWORD authn, DWORD authz,
                                            OLECHAR* principal, DWORD level, DWORD impersonation,
                                            RPC_AUTH_IDENTITY_HANDLE identity, DWORD capabilities) {
    IClientSecurity* security = nullptr;
    const HRESULT hr =
        proxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security));
    // A success that leaves the pointer null is answered as E_NOINTERFACE, so SetBlanket is never
    // called through null.
    if (FAILED(hr) || security == nullptr) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    const HRESULT set = security->SetBlanket(proxy, authn, authz, principal, level, impersonation,
                                             identity, capabilities);
    security->Release();
    return set;
}

}  // namespace

WINOLEAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                            OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                            RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities) {
    if (pProxy == nullptr) {
        return E_INVALIDARG;
    }
    // An exception from the object's QueryInterface or SetBlanket becomes E_OUTOFMEMORY or
    // E_UNEXPECTED here rather than leaving the exported function.
    return win32::ComGuard([&] {
        return SetBlanketOf(pProxy, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel,
                            dwImpLevel, pAuthInfo, dwCapabilities);
    });
}
