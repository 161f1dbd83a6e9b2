/*
 * Implements the six detectors and CanRun, which runs them in a fixed table order and writes each
 * result as "False", "True" or "DetectionError" in a JSON object. Lock and full-screen detection
 * delegate to CUserModeDetection and the screen saver to SystemParametersInfoW. Retail mode goes
 * to EnvState::checkForRetailDemoMode, and the launcher and internet checks go through
 * AskComObject. AskComObject makes its COM calls through the WinOSUtils base the class inherits.
 * CanRun calls the virtual detectors through member pointers, so a subclass's overrides take
 * effect.
 */
#include "modules/envstate/publisher/UserEnvironmentState.h"

#include <netlistmgr.h>
#include <shobjidl.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/ComPtr.h"
#include "messaging/json/JsonText.h"
#include "modules/envstate/retail/QnDetectRetailMode.h"
#include "helpers/usermode/CUserModeDetection.h"

namespace Messaging {

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

// Asks one COM object a question in a single-threaded apartment of this call, through the COM
// calls of `os`: ask(object, result) sets the state and answers its HRESULT. Every failure is
// logged with the caller's texts (each takes the HRESULT) and gives kDetectionError.
template <typename Interface, typename Ask>
INT32 AskComObject(ZelCommon::WinOSUtils& os, const char16_t* function, REFCLSID clsid,
                   DWORD context, REFIID iid, const char16_t* createFailed,
                   const char16_t* askFailed, Ask&& ask) {
    // SUCCEEDED covers S_FALSE, which comes from a thread already in a single-threaded apartment,
    // and that case is balanced by the CoUninitialize below. A multithreaded thread fails here and
    // returns before uninitialising.
    const HRESULT init = os.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        ZEL_LOG(LevelError, function, u"CoInitializeExNew failed with, error: 0x%08X",
                static_cast<DWORD>(init));
        return CUserEnvironmentState::kDetectionError;
    }
    // The result stays kDetectionError unless both creation and the question succeed.
    INT32 result = CUserEnvironmentState::kDetectionError;
    {
        Ambertide::com::ComPtr<Interface> object;
        const HRESULT created =
            os.CoCreateInstance(clsid, nullptr, context, iid, object.ReleaseAndGetVoidAddressOf());
        // A null object is treated as a failure even when the HRESULT reports success.
        if (FAILED(created) || !object) {
            ZEL_LOG(LevelError, function, createFailed, static_cast<DWORD>(created));
        } else {
            // An answer the lambda set is dropped when its HRESULT fails.
            INT32 answer = CUserEnvironmentState::kDetectionError;
            const HRESULT asked = ask(*object.Get(), answer);
            if (FAILED(asked)) {
                ZEL_LOG(LevelError, function, askFailed, static_cast<DWORD>(asked));
            } else {
                result = answer;
            }
        }
    }
    os.CoUninitialize();
    return result;
}

}  // namespace

CUserEnvironmentState::~CUserEnvironmentState() = default;

INT32 CUserEnvironmentState::DetectLockedScreen() {
    CUserModeDetection detection;
    const INT32 locked = detection.DetectLockedScreen();
    // 1 maps to kLocked, -1 to kDetectionError (7), and 0 or any other value to kNothing.
    return locked == 1 ? kLocked : locked == -1 ? kDetectionError : kNothing;
}

INT32 CUserEnvironmentState::DetectFullScreen() {
    CUserModeDetection detection;
    const INT32 full = detection.DetectFullScreen();
    return full == 1 ? kFullScreen : full == -1 ? kDetectionError : kNothing;
}

INT32 CUserEnvironmentState::DetectScreenSaver() {
    BOOL running = FALSE;
    // A failed call gives kDetectionError; only running == 1 counts as active.
    if (!SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0)) {
        return kDetectionError;
    }
    return running == 1 ? kScreenSaver : kNothing;
}

bool CUserEnvironmentState::DetectRetailDemoMode() {
    return EnvState::checkForRetailDemoMode();
}

INT32 CUserEnvironmentState::DetectRetailMode() {
    constexpr char16_t kFunction[] = u"Messaging::CUserEnvironmentState::DetectRetailMode";
    // This detector never gives kDetectionError, because errors inside the check answer false;
    // hence the null error text in CanRun's table.
    if (DetectRetailDemoMode()) {
        ZEL_LOG(LevelNormal, kFunction, u"RetailDemoMode is on. Not running ZEL.");
        return kRetail;
    }
    ZEL_LOG(LevelNormal, kFunction, u"RetailDemoMode is off. Running ZEL.");
    return kNothing;
}

INT32 CUserEnvironmentState::DetectMetroMode() {
    // Before Windows 8 the answer is kNothing without touching COM.
    if (!IsWindows8OrGreater()) {
        return kNothing;
    }
    return AskComObject<IAppVisibility>(
        *this, u"Messaging::CUserEnvironmentState::DetectMetroMode", CLSID_AppVisibility,
        CLSCTX_INPROC_SERVER, IID_IAppVisibility,
        u"App visibility creation failed with, error: 0x%08X",
        u"App visibility check failed with, error: 0x%08X",
        [](IAppVisibility& visibility, INT32& result) {
            BOOL visible = FALSE;
            const HRESULT hr = visibility.IsLauncherVisible(&visible);
            // The result is set even when hr failed; AskComObject then discards it.
            result = visible ? kMetro : kNothing;
            return hr;
        });
}

INT32 CUserEnvironmentState::DetectInternetConnection() {
    return AskComObject<INetworkListManager>(
        *this, u"Messaging::CUserEnvironmentState::DetectInternetConnection",
        CLSID_NetworkListManager, CLSCTX_ALL, IID_INetworkListManager,
        u"CoCreateInstanceNew failed with, error: 0x%08X",
        u"get_IsConnectedToInternet failed with, error: 0x%08X",
        [](INetworkListManager& manager, INT32& result) {
            VARIANT_BOOL connected = VARIANT_FALSE;
            const HRESULT hr = manager.get_IsConnectedToInternet(&connected);
            // The test is inverted: connected gives kNothing and offline gives kNoInternet (2), so
            // "True" under NoInternet means no connection.
            result = connected != VARIANT_FALSE ? kNothing : kNoInternet;
            return hr;
        });
}

std::u16string CUserEnvironmentState::CanRun() {
    constexpr char16_t kFunction[] = u"Messaging::CUserEnvironmentState::CanRun";
    struct Row {
        const char16_t* member;
        INT32 (CUserEnvironmentState::*detector)();
        const char16_t* positive;
        const char16_t* error;  // null: the detector never reports an error
    };
    // The table order is the member order of the document.
    static constexpr Row kRows[] = {
        {u"LockScreen", &CUserEnvironmentState::DetectLockedScreen,
         u"Screen is locked. error code: %d",
         u"Detection Error while checking Lock Screen. error code: %d"},
        {u"ScreenSaver", &CUserEnvironmentState::DetectScreenSaver,
         u"Screen saver is active. error code: %d",
         u"Detection Error while checking Screen saver. error code: %d"},
        {u"RetailMode", &CUserEnvironmentState::DetectRetailMode,
         u"Retail mode is active. error code: %d", nullptr},
        {u"MetroMode", &CUserEnvironmentState::DetectMetroMode,
         u"Currently in metro mode, error code: %d",
         u"Detection Error while checking Metro Mode. error code: %d"},
        {u"FullScreen", &CUserEnvironmentState::DetectFullScreen,
         u"Currently in fullscreen. error code: %d",
         u"Detection Error while checking Full Screen. error code: %d"},
        {u"NoInternet", &CUserEnvironmentState::DetectInternetConnection,
         u"Currently no internet connection, error code: %d",
         u"Detection Error while checking Internet connection. error code: %d"},
    };

    Quillon::json::Document document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    // Sets the member in place when it exists, so each name stays once, in the table's order.
    auto set = [&](const char16_t* name, const char16_t* value) {
        if (document.HasMember(name)) {
            document[name].SetString(rapidjson::StringRef(value));
        } else {
            document.AddMember(rapidjson::StringRef(name), rapidjson::StringRef(value), allocator);
        }
    };
    for (const Row& row : kRows) {
        set(row.member, u"False");
        const INT32 code = (this->*row.detector)();
        // For a row with no error text, kDetectionError falls through to the next branch and is
        // written as True.
        if (code == kDetectionError && row.error != nullptr) {
            set(row.member, u"DetectionError");
            ZEL_LOG(LevelNormal, kFunction, row.error, code);
        } else if (code != kNothing) {
            ZEL_LOG(LevelNormal, kFunction, row.positive, code);
            set(row.member, u"True");
        }
    }
    // The document is returned as compact UTF-16 JSON.
    return Quillon::json::WriteCompact(document);
}

}  // namespace Messaging
