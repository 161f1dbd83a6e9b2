// The client side of the vendor's analytics COM server: its class and interface ids, the
// interface's first method (the only one the system calls) and the one place the server object
// is created.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>

// Only the first method after IUnknown is used: it takes an event as (empty text, the event's
// JSON object, empty text); a non-negative HRESULT means the event was taken. Declared at global
// scope under the server's own name, as the server declares it, so both sides name one type.
struct IAnalyticsServer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE TrackEvent(BSTR context, BSTR eventJson, BSTR options) = 0;
};

namespace Ostrand::Analytics {

// {E782BE15-9936-4A7F-8DF9-9AB95D229DF1}
DEFINE_GUID(CLSID_AnalyticsServer, 0xE782BE15, 0x9936, 0x4A7F, 0x8D, 0xF9, 0x9A, 0xB9, 0x5D, 0x22,
            0x9D, 0xF1);
// {AC29BAF7-7EFF-4A82-8B29-76B1A3E27A6D}
DEFINE_GUID(IID_IAnalyticsServer, 0xAC29BAF7, 0x7EFF, 0x4A82, 0x8B, 0x29, 0x76, 0xB1, 0xA3, 0xE2,
            0x7A, 0x6D);

// The class context the server is asked for: in-process server and handler, local and remote
// server (0x17).
inline constexpr DWORD kAnalyticsServerContext =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

namespace internal {

// Creates the server object only when its class factory's code is trusted. There is no
// fallback to an unchecked creation: without a trusted object the caller gets a failure and
// *server stays null. COM must be initialised on the thread.
HRESULT CreateAnalyticsServer(REFCLSID clsid, IAnalyticsServer** server);

}  // namespace internal
}  // namespace Ostrand::Analytics
