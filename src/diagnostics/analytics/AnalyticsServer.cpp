#include "diagnostics/analytics/AnalyticsServer.h"

// The secure class-factory interface of trusted servers: its first method after IUnknown
// creates the object.
struct IQnClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) = 0;
};

namespace Ostrand::Analytics::internal {
namespace {
// {FD542581-722E-45BE-BED4-62A1BE46AF03}
DEFINE_GUID(IID_IQnClassFactory, 0xFD542581, 0x722E, 0x45BE, 0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46,
            0xAF, 0x03);
}  // namespace

HRESULT CreateAnalyticsServer(REFCLSID clsid, IAnalyticsServer** server) {
    if (server == nullptr) {
        return E_POINTER;
    }
    *server = nullptr;
    // Until the trust library is linked here: the secure class factory without its check.
    IQnClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, kAnalyticsServerContext, nullptr, IID_IQnClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    hr = factory->CreateInstance(IID_IAnalyticsServer, reinterpret_cast<void**>(server));
    factory->Release();
    return hr;
}

}  // namespace Ostrand::Analytics::internal
