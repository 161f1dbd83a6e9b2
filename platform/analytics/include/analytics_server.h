// The analytics server's COM contract: its class, its event interface and the secure class
// factory through which trusted clients create it.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <unknwn.h>

// {E782BE15-9936-4A7F-8DF9-9AB95D229DF1}
DEFINE_GUID(CLSID_AnalyticsServer, 0xE782BE15, 0x9936, 0x4A7F, 0x8D, 0xF9, 0x9A, 0xB9, 0x5D, 0x22,
            0x9D, 0xF1);
// {AC29BAF7-7EFF-4A82-8B29-76B1A3E27A6D}
DEFINE_GUID(IID_IAnalyticsServer, 0xAC29BAF7, 0x7EFF, 0x4A82, 0x8B, 0x29, 0x76, 0xB1, 0xA3, 0xE2,
            0x7A, 0x6D);
// {FD542581-722E-45BE-BED4-62A1BE46AF03}
DEFINE_GUID(IID_IQnClassFactory, 0xFD542581, 0x722E, 0x45BE, 0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46,
            0xAF, 0x03);
// {6058502E-6069-43F4-B733-128649A20BD5}
DEFINE_GUID(IID_IQnClassFactory_PreComponentization, 0x6058502E, 0x6069, 0x43F4, 0xB7, 0x33, 0x12,
            0x86, 0x49, 0xA2, 0x0B, 0xD5);

// Takes one analytics event. context and options are accepted and not used; eventJson must be
// a JSON object. S_OK when the event was stored, E_INVALIDARG for a null, empty or malformed
// event, another failure when the outbox cannot be written.
struct IAnalyticsServer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE TrackEvent(BSTR context, BSTR eventJson, BSTR options) = 0;
};

// The class object's creation method for trusted clients (the first after IUnknown). The
// server offers no IClassFactory, so a plain CoCreateInstance cannot create it.
struct IQnClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) = 0;
};
