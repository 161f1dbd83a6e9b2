// The WMI locator's in-process server: ROOT\CIMV2 with the one query the system makes,
// "Select * from Win32_VideoController", answered from /sys/class/drm. Methods nobody calls
// answer WBEM_E_NOT_SUPPORTED.
#include <string>
#include <utility>
#include <vector>

#include "VideoControllers.h"
#include "com/ComGuard.h"
#include "comserver/ComObject.h"
#include "comserver/Registration.h"
#include "wbemidl.h"

namespace {

using comserver::RefCountedObject;

// The macro ignores its arguments and expands to "override { return WBEM_E_NOT_SUPPORTED; }", so
// placing it after a declaration makes a complete stub; because the expansion ends in a brace, no
// semicolon follows, and the next STDMETHODIMP begins a new member.
#define WMI_NOT_SUPPORTED(...)       \
    override {                       \
        return WBEM_E_NOT_SUPPORTED; \
    }

// Only ASCII A–Z are lowered, so other letters still compare case-sensitively.
char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// Lower case, '/' as '\', runs of blanks as one blank, no blanks at the ends.
std::u16string Normalised(const char16_t* text, bool path) {
    std::u16string out;
    // A null input gives an empty string, so a null query or namespace fails every later
    // comparison instead of faulting.
    if (text == nullptr) {
        return out;
    }
    // Example: u"  Select\t*  FROM\r\nWin32_VideoController " becomes u"select * from
    // win32_videocontroller"; the leading blanks are dropped because out is still empty, each run
    // collapses to one blank, and the last blank is removed below.
    for (; *text != 0; ++text) {
        char16_t c = Lower(*text);
        if (path && c == u'/') {
            c = u'\\';
        }
        const bool blank = c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
        if (blank) {
            if (!out.empty() && out.back() != u' ') {
                out.push_back(u' ');
            }
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == u' ') {
        out.pop_back();
    }
    return out;
}

// Null and "" both count as empty, matching the BSTR convention that null is an empty string.
bool IsEmpty(const char16_t* text) {
    return text == nullptr || text[0] == 0;
}

// One Win32_VideoController instance.
class VideoControllerObject final
    : public RefCountedObject<IWbemClassObject, IID_IWbemClassObject> {
public:
    // Each object holds its own copy of the controller, so it stays valid after the enumerator
    // that made it is gone.
    explicit VideoControllerObject(wmi::VideoController controller)
        : controller_(std::move(controller)) {}

    // Flags are ignored, and the name is matched after Normalised, so "AdapterRAM" and "
    // adapterram " both match; Name, Caption and Description all give the card name.
    STDMETHODIMP Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
        return win32::ComGuard([&]() -> HRESULT {
            if (name == nullptr) {
                return WBEM_E_INVALID_PARAMETER;
            }
            const std::u16string wanted = Normalised(name, false);
            VARIANT v;
            VariantInit(&v);
            CIMTYPE cim = CIM_STRING;
            if (wanted == u"adapterram") {
                cim = CIM_UINT32;
                // WMI hands a uint32 property out as VT_I4 with the same bits.
                if (controller_.adapterRam) {
                    v.vt = VT_I4;
                    // For example, 0xFFFFFFFF bytes arrives as lVal -1, and 268435456 arrives
                    // unchanged.
                    v.lVal = static_cast<LONG>(*controller_.adapterRam);
                } else {
                    // With no size read, the value is VT_NULL while the reported type stays
                    // CIM_UINT32.
                    v.vt = VT_NULL;
                }
            } else if (wanted == u"name" || wanted == u"caption" || wanted == u"description") {
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(controller_.name.c_str());
            } else if (wanted == u"deviceid") {
                v.vt = VT_BSTR;
                // Built from the digits after "card", so "card1" gives "VideoController1"; this
                // relies on every name starting with the four letters that CardNumber checked.
                v.bstrVal =
                    SysAllocString((u"VideoController" + controller_.name.substr(4)).c_str());
            } else {
                return WBEM_E_NOT_FOUND;
            }
            // Only the string cases allocate, so only they can fail here.
            if (v.vt == VT_BSTR && v.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
            // With no VARIANT to fill, the allocated string is freed at once, and the caller still
            // receives the type and flavor.
            if (value != nullptr) {
                *value = v;
            } else {
                VariantClear(&v);
            }
            if (type != nullptr) {
                *type = cim;
            }
            if (flavor != nullptr) {
                *flavor = 0x20;  // WBEM_FLAVOR_ORIGIN_SYSTEM
            }
            return WBEM_S_NO_ERROR;
        });
    }

    // Each declaration here followed by WMI_NOT_SUPPORTED() is a full stub returning
    // WBEM_E_NOT_SUPPORTED; they only look run together because each macro expansion ends in a
    // brace.
    STDMETHODIMP GetQualifierSet(IWbemQualifierSet**) WMI_NOT_SUPPORTED() STDMETHODIMP
        Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) WMI_NOT_SUPPORTED() STDMETHODIMP Delete(LPCWSTR)
            WMI_NOT_SUPPORTED() STDMETHODIMP GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**)
                WMI_NOT_SUPPORTED() STDMETHODIMP BeginEnumeration(LONG)
                    WMI_NOT_SUPPORTED() STDMETHODIMP Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*)
                        WMI_NOT_SUPPORTED() STDMETHODIMP EndEnumeration()
                            WMI_NOT_SUPPORTED() STDMETHODIMP
        GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) WMI_NOT_SUPPORTED() STDMETHODIMP
        Clone(IWbemClassObject**) WMI_NOT_SUPPORTED() STDMETHODIMP GetObjectText(LONG, BSTR*)
            WMI_NOT_SUPPORTED() STDMETHODIMP SpawnDerivedClass(LONG, IWbemClassObject**)
                WMI_NOT_SUPPORTED() STDMETHODIMP SpawnInstance(LONG, IWbemClassObject**)
                    WMI_NOT_SUPPORTED() STDMETHODIMP CompareTo(LONG, IWbemClassObject*)
                        WMI_NOT_SUPPORTED() STDMETHODIMP GetPropertyOrigin(LPCWSTR, BSTR*)
                            WMI_NOT_SUPPORTED() STDMETHODIMP InheritsFrom(LPCWSTR)
                                WMI_NOT_SUPPORTED() STDMETHODIMP
        GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*)
            WMI_NOT_SUPPORTED() STDMETHODIMP DeleteMethod(LPCWSTR) WMI_NOT_SUPPORTED() STDMETHODIMP
        BeginMethodEnumeration(LONG) WMI_NOT_SUPPORTED() STDMETHODIMP
        NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**)
            WMI_NOT_SUPPORTED() STDMETHODIMP EndMethodEnumeration() WMI_NOT_SUPPORTED() STDMETHODIMP
        GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) WMI_NOT_SUPPORTED() STDMETHODIMP
        GetMethodOrigin(LPCWSTR, BSTR*) WMI_NOT_SUPPORTED()

            private : wmi::VideoController controller_;
};

// A forward-only enumeration of the objects a query found when it ran.
class Enumerator final : public RefCountedObject<IEnumWbemClassObject, IID_IEnumWbemClassObject> {
public:
    // The list is the snapshot read when the query ran; the enumerator never reads the cards
    // again.
    explicit Enumerator(std::vector<wmi::VideoController> objects) : objects_(std::move(objects)) {}

    // Rewinding replays the same snapshot, so the objects can be handed out again without a new
    // query.
    STDMETHODIMP Reset() override {
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }
    // The timeout is ignored because the list is already in memory, and the objects array must
    // have room for count pointers. With 3 objects, Next(2) gives 2 and WBEM_S_NO_ERROR, then 1
    // and WBEM_S_FALSE, then 0 and WBEM_S_FALSE.
    STDMETHODIMP Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        return win32::ComGuard([&]() -> HRESULT {
            if (objects == nullptr || returned == nullptr) {
                return WBEM_E_INVALID_PARAMETER;
            }
            *returned = 0;
            while (*returned < count && next_ < objects_.size()) {
                objects[*returned] = new VideoControllerObject(objects_[next_]);
                ++next_;
                ++*returned;
            }
            // A count of 0 returns nothing and WBEM_S_NO_ERROR.
            return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
        });
    }
    STDMETHODIMP Skip(LONG, ULONG count) override {
        // The position is clamped to the end. With 3 objects at position 1, Skip(5) stops at 3 and
        // returns WBEM_S_FALSE; a skip that lands exactly on the end also returns WBEM_S_FALSE.
        next_ = std::min(objects_.size(), next_ + count);
        return next_ < objects_.size() ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    STDMETHODIMP NextAsync(ULONG, IWbemObjectSink*) WMI_NOT_SUPPORTED() STDMETHODIMP
        Clone(IEnumWbemClassObject**) WMI_NOT_SUPPORTED()

            private : std::vector<wmi::VideoController> objects_;
    // Index of the next object to hand out, always between 0 and objects_.size().
    size_t next_ = 0;
};

// The ROOT\CIMV2 namespace. It stands in for an out-of-process proxy, so it takes a security
// blanket (IClientSecurity) as one would; calls are served the same with any blanket.
class Services final
    : public comserver::UnknownObject<comserver::Implements<IWbemServices, IID_IWbemServices>,
                                      comserver::Implements<IClientSecurity, IID_IClientSecurity>> {
public:
    // IClientSecurity
    STDMETHODIMP SetBlanket(IUnknown*, DWORD authn, DWORD, OLECHAR*, DWORD level, DWORD, void*,
                            DWORD) override {
        // Only the authentication service and level are kept; QueryBlanket reports these two back
        // and fixed values for everything else.
        authentication_ = authn;
        level_ = level;
        return S_OK;
    }
    STDMETHODIMP QueryBlanket(IUnknown*, DWORD* authn, DWORD* authz, OLECHAR** principal,
                              DWORD* level, DWORD* impersonation, void** info,
                              DWORD* capabilities) override {
        if (authn != nullptr)
            *authn = authentication_;
        if (authz != nullptr)
            *authz = 0;
        if (principal != nullptr)
            *principal = nullptr;
        if (level != nullptr)
            *level = level_;
        if (impersonation != nullptr)
            *impersonation = 3;
        if (info != nullptr)
            *info = nullptr;
        if (capabilities != nullptr)
            *capabilities = 0;
        return S_OK;
    }
    // There is no real proxy to copy.
    STDMETHODIMP CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

    // IWbemServices
    STDMETHODIMP ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                           IEnumWbemClassObject** result) override {
        // Flags and context are ignored; only WQL "select * from win32_videocontroller" is
        // accepted, in any case and with any spacing.
        return win32::ComGuard([&]() -> HRESULT {
            // On these failures *result is left untouched; it is set to null only after this
            // check.
            if (result == nullptr || IsEmpty(language) || IsEmpty(query)) {
                return WBEM_E_INVALID_PARAMETER;
            }
            *result = nullptr;
            if (Normalised(language, false) != u"wql") {
                return WBEM_E_INVALID_QUERY_TYPE;
            }
            const std::u16string text = Normalised(query, false);
            constexpr std::u16string_view kSelectAll = u"select * from ";
            // A blank after the prefix means more than one token follows, so "select * from x
            // where y" or "select name from x" gives WBEM_E_INVALID_QUERY, while a single wrong
            // class name gives WBEM_E_INVALID_CLASS below.
            if (text.compare(0, kSelectAll.size(), kSelectAll) != 0 ||
                text.find(u' ', kSelectAll.size()) != std::u16string::npos) {
                return WBEM_E_INVALID_QUERY;
            }
            if (text.substr(kSelectAll.size()) != u"win32_videocontroller") {
                return WBEM_E_INVALID_CLASS;
            }
            std::vector<wmi::VideoController> controllers;
            // Each query reads the cards anew; a read error is passed through as it is, and a
            // missing DRM folder yields an empty enumeration.
            const HRESULT hr = wmi::ReadVideoControllers(&controllers);
            if (FAILED(hr)) {
                return hr;
            }
            *result = new Enumerator(std::move(controllers));
            return WBEM_S_NO_ERROR;
        });
    }

    STDMETHODIMP OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**)
        WMI_NOT_SUPPORTED() STDMETHODIMP CancelAsyncCall(IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP QueryObjectSink(LONG, IWbemObjectSink**)
                WMI_NOT_SUPPORTED() STDMETHODIMP
        GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
            WMI_NOT_SUPPORTED() STDMETHODIMP
        ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                   IWbemClassObject**, IWbemCallResult**) WMI_NOT_SUPPORTED() STDMETHODIMP
        ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                        IWbemObjectSink*) WMI_NOT_SUPPORTED()

            private : ~Services() override = default;

    // The value last given to SetBlanket, 0 until it is called.
    DWORD authentication_ = 0;
    // The value last given to SetBlanket, 0 until it is called.
    DWORD level_ = 0;
};

class Locator final : public RefCountedObject<IWbemLocator, IID_IWbemLocator> {
public:
    // Only the local ROOT\CIMV2 ("root/cimv2", any case, optionally after "\\.\"), without
    // credentials (Windows refuses credentials for local connections too).
    STDMETHODIMP ConnectServer(const BSTR resource, const BSTR user, const BSTR password,
                               const BSTR, LONG, const BSTR authority, IWbemContext*,
                               IWbemServices** result) override {
        return win32::ComGuard([&]() -> HRESULT {
            if (result == nullptr) {
                return WBEM_E_INVALID_PARAMETER;
            }
            *result = nullptr;
            // Path mode turns '/' into '\', so "//./ROOT/CIMV2" becomes "\\.\root\cimv2" and then
            // "root\cimv2" once the prefix is stripped; a null resource gives an empty name and
            // WBEM_E_INVALID_NAMESPACE.
            std::u16string name = Normalised(resource, true);
            // Only the local-machine prefix is removed; a named server stays in the string and
            // fails the next test.
            if (name.compare(0, 4, u"\\\\.\\") == 0) {
                name.erase(0, 4);
            }
            if (name != u"root\\cimv2") {
                return WBEM_E_INVALID_NAMESPACE;
            }
            // The credential test comes after the namespace test, so a wrong namespace with
            // credentials still reports WBEM_E_INVALID_NAMESPACE.
            if (!IsEmpty(user) || !IsEmpty(password) || !IsEmpty(authority)) {
                return WBEM_E_NOT_SUPPORTED;
            }
            *result = new Services();
            return WBEM_S_NO_ERROR;
        });
    }
};

// The same list is given to registration and unregistration, so both cover exactly the same
// classes.
const CLSID* const kClasses[] = {&CLSID_WbemLocator};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    // The locator is the only class served by this library.
    return comserver::GetClassObjectOf<comserver::ClassFactory<Locator>>(rclsid, CLSID_WbemLocator,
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
