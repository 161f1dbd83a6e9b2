// The in-process server of the operating-system classes the system's detectors create:
//   AppVisibility: IsLauncherVisible answers FALSE (Linux has no start screen) unless the
//     machine's "machine/shell.ini" says [AppVisibility] LauncherVisible=1.
//   NetworkListManager: get_IsConnectedToInternet asks NetworkManager through the layer's
//     connectivity probe (on the bus "machine/network.ini" names); a probe that cannot ask fails
//     with HRESULT_FROM_WIN32(ERROR_NOT_READY), so callers tell "unknown" from "offline".
// Methods the system does not call answer E_NOTIMPL.
#include <string>

#include <netlistmgr.h>
#include <shobjidl.h>
#include <zelconnectivity.h>
#include <zeltext.h>

#include "com/ComGuard.h"
#include "comserver/ComObject.h"
#include "comserver/Registration.h"
#include "machine/MachineRoot.h"

namespace {

using comserver::RefCountedObject;

// False on any failure along the way: no machine root path, a path that does not convert to
// UTF-16, or a missing file or key (the default 0 comes back); any value but 1, such as 2, is
// false too.
bool LauncherVisibleSetting() {
    const auto path = win32::MachinePath("machine/shell.ini");
    if (!path.ok()) {
        return false;
    }
    // A path that cannot be converted yields nothing here, and so false.
    const auto widePath = zel::text::ToUtf16(path.value, zel::text::Invalid::Refuse);
    if (!widePath) {
        return false;
    }
    return GetPrivateProfileIntW(u"AppVisibility", u"LauncherVisible", 0, widePath->c_str()) == 1;
}

class AppVisibility final : public RefCountedObject<IAppVisibility, IID_IAppVisibility> {
public:
    STDMETHODIMP GetAppVisibilityOnMonitor(HMONITOR, MONITOR_APP_VISIBILITY*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP IsLauncherVisible(BOOL* visible) override {
        return win32::ComGuard([&]() -> HRESULT {
            // The pointer is checked before the settings file is read, so a null pointer costs no
            // file access.
            if (visible == nullptr) {
                return E_POINTER;
            }
            *visible = LauncherVisibleSetting() ? TRUE : FALSE;
            return S_OK;
        });
    }
    STDMETHODIMP Advise(IAppVisibilityEvents*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Unadvise(DWORD) override { return E_NOTIMPL; }
};

// IID_IDispatch is passed besides IID_INetworkListManager because the interface derives from
// IDispatch.
class NetworkListManager final
    : public RefCountedObject<INetworkListManager, IID_INetworkListManager, IID_IDispatch> {
public:
    // Every IDispatch slot refuses, so the object answers only through its vtable, not through
    // late-bound Invoke calls.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetNetworks(NLM_ENUM_NETWORK, IEnumNetworks**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNetwork(GUID, INetwork**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNetworkConnections(IEnumNetworkConnections**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNetworkConnection(GUID, INetworkConnection**) override { return E_NOTIMPL; }
    STDMETHODIMP get_IsConnectedToInternet(VARIANT_BOOL* connected) override {
        return win32::ComGuard([&]() -> HRESULT {
            if (connected == nullptr) {
                return E_POINTER;
            }
            // A negative answer means the probe could not ask; 1 means connected, and any other
            // non-negative value reads as not connected, e.g. 0 gives VARIANT_FALSE with S_OK.
            const INT answer = ZelQueryInternetConnectivity();
            if (answer < 0) {
                // *connected is left untouched on this path.
                return HRESULT_FROM_WIN32(ERROR_NOT_READY);
            }
            *connected = answer == 1 ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    STDMETHODIMP get_IsConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetConnectivity(NLM_CONNECTIVITY*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSimulatedProfileInfo(NLM_SIMULATED_PROFILE_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP ClearSimulatedProfileInfo() override { return E_NOTIMPL; }
};

using comserver::ClassFactory;

// Both classes this library serves; registration and unregistration take the same list.
const CLSID* const kClasses[] = {&CLSID_AppVisibility, &CLSID_NetworkListManager};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    // Only the network class is tested here: every other CLSID, unknown ones and a null ppv
    // included, goes to the AppVisibility branch, which is given CLSID_AppVisibility to compare
    // with.
    if (ppv != nullptr && IsEqualCLSID(rclsid, CLSID_NetworkListManager)) {
        return comserver::GetClassObjectOf<ClassFactory<NetworkListManager>>(
            rclsid, CLSID_NetworkListManager, riid, ppv);
    }
    return comserver::GetClassObjectOf<ClassFactory<AppVisibility>>(rclsid, CLSID_AppVisibility,
                                                                    riid, ppv);
}

// The runtime keeps server libraries loaded for the life of the process.
STDAPI DllCanUnloadNow() {
    return S_FALSE;
}

STDAPI DllRegisterServer() {
    return comserver::RegisterInprocServer(reinterpret_cast<const void*>(&DllGetClassObject),
                                           kClasses);
}

STDAPI DllUnregisterServer() {
    return comserver::UnregisterClasses(kClasses);
}
