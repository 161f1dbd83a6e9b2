// The client-security interface through which a proxy's authentication settings are set
// (CoSetProxyBlanket).
#pragma once

#include "combaseapi.h"
#include "unknwn.h"

// {0000013D-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IClientSecurity, 0x0000013D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);

struct IClientSecurity : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown* pProxy, DWORD* pAuthnSvc,
                                                   DWORD* pAuthzSvc, OLECHAR** pServerPrincName,
                                                   DWORD* pAuthnLevel, DWORD* pImpLevel,
                                                   void** pAuthInfo, DWORD* pCapabilites) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown* pProxy, DWORD dwAuthnSvc,
                                                 DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                                 DWORD dwAuthnLevel, DWORD dwImpLevel,
                                                 void* pAuthInfo, DWORD dwCapabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyProxy(IUnknown* pProxy, IUnknown** ppCopy) = 0;

protected:
    ~IClientSecurity() = default;
};

typedef void* RPC_AUTH_IDENTITY_HANDLE;

// Sets the authentication of calls through a proxy: the object's IClientSecurity::SetBlanket.
// E_INVALIDARG for a null object; what QueryInterface answers (E_NOINTERFACE) for an object
// without IClientSecurity.
// Differences from Windows: every object is in process, so only objects that choose to offer
// IClientSecurity (servers that stand in for out-of-process ones) take a blanket.
WINOLEAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc,
                            OLECHAR* pServerPrincName, DWORD dwAuthnLevel, DWORD dwImpLevel,
                            RPC_AUTH_IDENTITY_HANDLE pAuthInfo, DWORD dwCapabilities);
