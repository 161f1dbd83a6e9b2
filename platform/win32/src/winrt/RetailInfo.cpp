// Windows.System.Profile.RetailInfo's statics, answered from the machine's "machine/retail.ini":
// [RetailInfo] IsDemoModeEnabled=0|1 (default 0, anything else E_UNEXPECTED); Registered=0 makes
// the class unregistered, as on a system without it.

#include "combaseapi.h"
#include "machine/MachineRoot.h"
#include "profile/Profile.h"
#include "windows.system.profile.h"
#include "winrt/ActivationTable.h"
#include "zelunknown.h"

namespace win32::winrt {
namespace {

using ABI::Windows::System::Profile::IRetailInfoStatics;

constexpr char16_t kSection[] = u"RetailInfo";
constexpr char16_t kClassName[] = u"Windows.System.Profile.RetailInfo";

// A key of the settings file: missing (the file, the machine or the key) gives nothing.
Result<std::u16string> RetailSetting(std::u16string_view key) {
    // A failure to place the file under the machine root is passed on with its error code, which
    // get_IsDemoModeEnabled then inspects.
    auto file = MachinePath("machine/retail.ini");
    if (!file.ok()) {
        return Result<std::u16string>::Fail(file.error);
    }
    return profile::ReadValue(file.value, kSection, key);
}

class RetailInfoStatics final
    : public zel::com::RefCountedObject<IRetailInfoStatics, IID_IInspectable,
                                        IID_IRetailInfoStatics> {
public:
    // *count becomes 1 only after the array is allocated, so on E_OUTOFMEMORY the caller sees 0
    // and a null array. On success the caller frees the array with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
        if (count == nullptr || iids == nullptr) {
            return E_INVALIDARG;
        }
        *count = 0;
        *iids = static_cast<IID*>(CoTaskMemAlloc(sizeof(IID)));
        if (*iids == nullptr) {
            return E_OUTOFMEMORY;
        }
        **iids = IID_IRetailInfoStatics;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* className) override {
        if (className == nullptr) {
            return E_INVALIDARG;
        }
        // The length leaves out the array's terminator, and the caller owns the new string.
        return WindowsCreateString(kClassName, sizeof kClassName / sizeof(char16_t) - 1, className);
    }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
        if (level == nullptr) {
            return E_INVALIDARG;
        }
        *level = BaseTrust;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsDemoModeEnabled(boolean* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = 0;
        auto setting = RetailSetting(u"IsDemoModeEnabled");
        if (!setting.ok()) {
            return setting.error == ERROR_FILE_NOT_FOUND || setting.error == ERROR_PATH_NOT_FOUND
                       ? S_OK
                       : E_UNEXPECTED;
        }
        if (setting.value != u"0" && setting.value != u"1") {
            return E_UNEXPECTED;
        }
        *value = setting.value == u"1" ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) override {
        if (value != nullptr) {
            *value = nullptr;
        }
        // Always E_NOTIMPL, with the out pointer nulled when one was given.
        return E_NOTIMPL;
    }

private:
    // Private, so the object cannot be destroyed directly from outside the class.
    ~RetailInfoStatics() override = default;
};

}  // namespace

HRESULT MakeRetailInfoFactory(REFIID iid, void** factory) {
    // Registered is read again on every request. Only an exact "0" unregisters the class; a read
    // failure or any other value keeps it registered.
    auto registered = RetailSetting(u"Registered");
    if (registered.ok() && registered.value == u"0") {
        return REGDB_E_CLASSNOTREG;
    }
    return zel::com::CreateAndQuery<RetailInfoStatics>(iid, factory);
}

}  // namespace win32::winrt
