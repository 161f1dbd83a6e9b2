// The COM contract of the Marl service platform: its two classes, their interfaces and the
// method slots callers rely on. Slots the system does not use are declared so that every used
// method sits at its fixed position; the platform answers E_NOTIMPL there.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <oleauto.h>

// The service object: policy, application context, application information, tokens, telemetry.
DEFINE_GUID(CLSID_MarlService, 0xB62A9F7D, 0x4F97, 0x4740, 0x9E, 0xEE, 0x35, 0x54, 0xF2, 0xAD, 0x2E,
            0x4B);
DEFINE_GUID(IID_IMarlService, 0x861CEB0E, 0xB6F3, 0x4DA8, 0xA7, 0xE7, 0xDB, 0xC4, 0x3D, 0x33, 0x56,
            0x28);
// The local cache object: small texts per application and service key.
DEFINE_GUID(CLSID_MarlGenericCacheObject, 0x58BF5FF7, 0x38FF, 0x46DB, 0xB7, 0xF3, 0xDD, 0xDE, 0xE3,
            0xF0, 0x87, 0xCC);
DEFINE_GUID(IID_IMarlGenericCacheObject, 0xC0825349, 0x6960, 0x4BC5, 0xBA, 0x93, 0x61, 0x6D, 0xF2,
            0x6B, 0x67, 0x51);

// Input texts are BSTRs the caller owns; output BSTRs and arrays are allocated by the platform
// and freed by the caller. A failing method leaves an error object on the thread (SetErrorInfo).
struct IMarlService : public IUnknown {
    // Slot 3: {"application_id": ..., "op": "get"} → [{"deviceid": ..., "urls": [{"service_name":
    // ..., "primary_url": ...}, ...]}].
    virtual HRESULT STDMETHODCALLTYPE GetAppInfo(BSTR request, BSTR* reply) = 0;
    // Slot 4: one telemetry event document, queued for upload.
    virtual HRESULT STDMETHODCALLTYPE ReportEvent(BSTR event) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
    // Slot 10: a request with the application's keys → a 2-D array of BSTRs: dimension 1 the
    // column (0 name, 1 value), dimension 2 the row.
    virtual HRESULT STDMETHODCALLTYPE GetTokens(BSTR request, SAFEARRAY** tokens) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;
    // Slot 12.
    virtual HRESULT STDMETHODCALLTYPE Reserved12(BSTR first, BSTR second, BSTR third,
                                                 BSTR* reply) = 0;
    // Slot 13: the application's whole policy as JSON; empty when none is stored.
    virtual HRESULT STDMETHODCALLTYPE GetPolicy(BSTR appId, BSTR* policy) = 0;
    // Slots 14 and 15.
    virtual HRESULT STDMETHODCALLTYPE Reserved14(BSTR first, BSTR second, BSTR* reply) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved15(BSTR first, BSTR* reply) = 0;
    // Slot 16: the device's client id; empty when the device has none.
    virtual HRESULT STDMETHODCALLTYPE GetClientId(BSTR appId, BSTR* clientId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;
    // Slot 18: the item at a dotted path of the application's policy: a string as its text,
    // anything else as compact JSON, a missing item as an empty text.
    virtual HRESULT STDMETHODCALLTYPE GetPolicyItem(BSTR appId, BSTR path, BSTR* value) = 0;
    // Slot 19: the application's context (enrollment data) as JSON; empty when none is set.
    virtual HRESULT STDMETHODCALLTYPE GetAppContext(BSTR appId, BSTR* context) = 0;

protected:
    ~IMarlService() = default;
};

struct IMarlGenericCacheObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    // Slot 7.
    virtual HRESULT STDMETHODCALLTYPE Reserved7(BSTR first, BSTR second, BSTR* reply) = 0;
    // Slot 8: the text last stored for the application and service key;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when nothing is stored.
    virtual HRESULT STDMETHODCALLTYPE GetData(BSTR appId, BSTR serviceKey, BSTR* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
    // Slot 10: stores (replaces) the text for the application and service key.
    virtual HRESULT STDMETHODCALLTYPE SetDataForLocalService(BSTR appId, BSTR serviceKey,
                                                             BSTR data) = 0;

protected:
    ~IMarlGenericCacheObject() = default;
};
