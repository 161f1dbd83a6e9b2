// The analytics server object, its secure class factory and the library's COM entry points.
#include <string>

#include "AnalyticsOutbox.h"
#include "analytics_server.h"
#include "base/text.h"
#include "com/ComGuard.h"
#include "comserver/ComObject.h"
#include "comserver/Registration.h"

namespace {

using comserver::RefCountedObject;

class AnalyticsServerObject final
    : public RefCountedObject<IAnalyticsServer, IID_IAnalyticsServer> {
public:
    HRESULT STDMETHODCALLTYPE TrackEvent(BSTR /*context*/, BSTR eventJson,
                                         BSTR /*options*/) override {
        return win32::ComGuard([&] {
            const UINT length = SysStringLen(eventJson);
            if (length == 0) {
                return E_INVALIDARG;
            }
            // An unpaired surrogate cannot be written as UTF-8; it becomes U+FFFD.
            return analytics::AppendEvent(
                win32::Utf16ToUtf8Lossy(std::u16string_view(eventJson, length)));
        });
    }
};

// Creates server objects for trusted clients only: it offers no IClassFactory.
class SecureClassFactory final : public RefCountedObject<IQnClassFactory, IID_IQnClassFactory,
                                                         IID_IQnClassFactory_PreComponentization> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        return comserver::CreateAndQuery<AnalyticsServerObject>(riid, ppv);
    }
};

const CLSID* const kClasses[] = {&CLSID_AnalyticsServer};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return comserver::GetClassObjectOf<SecureClassFactory>(rclsid, CLSID_AnalyticsServer, riid,
                                                           ppv);
}

// The runtime keeps server libraries loaded for the life of the process.
STDAPI DllCanUnloadNow() {
    return S_FALSE;
}

// Registers the class under HKCR\CLSID with this library as its in-process server.
STDAPI DllRegisterServer() {
    return comserver::RegisterInprocServer(reinterpret_cast<const void*>(&DllGetClassObject),
                                           kClasses);
}

// Removes the class's key; a class that is not registered is no error.
STDAPI DllUnregisterServer() {
    return comserver::UnregisterClasses(kClasses);
}
