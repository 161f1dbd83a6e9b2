#include "modules/envstate/retail/QnDetectRetailMode.h"

#include <memory>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "foundation/OSInfo.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "foundation/registry/CRegKey.h"
#include "roapi.h"
#include "windows.system.profile.h"
#include "winstring.h"

namespace EnvState {
namespace {

using ABI::Windows::System::Profile::IRetailInfoStatics;

constexpr const char16_t* kWardhallKey = u"SOFTWARE\\Quillon\\Wardhall";
constexpr const char16_t* kRetailInfoClass = u"Windows.System.Profile.RetailInfo";
// This is the length in characters of kRetailInfoClass without its terminator, as
// WindowsCreateStringReference takes it.
constexpr UINT32 kRetailInfoClassLength = 33;

// The OS version code of this machine; a version the probe cannot place reads as 0.
DWORD OsVersionCode() {
    Ambertide::internal::OSInfoProxy<Ambertide::WinOSVersionAPI> os;
    const DWORD code = os.GetVersionCode();
    // A version that cannot be placed maps to 0, the lowest code, so the caller treats it as older
    // than Windows 10.
    return code == Ambertide::internal::kVersionOther ? 0 : code;
}

// The Runtime's answer; false on every failure.
bool AskTheRuntime() {
    try {
        // Its HRESULT is not checked; the lookup proceeds whatever the thread's apartment.
        RoInitialize(RO_INIT_SINGLETHREADED);  // the thread stays initialised
        HSTRING_HEADER header;
        HSTRING className = nullptr;
        if (FAILED(WindowsCreateStringReference(kRetailInfoClass, kRetailInfoClassLength, &header,
                                                &className))) {
            throw std::runtime_error("string reference");
        }
        IRetailInfoStatics* statics = nullptr;
        const HRESULT hr = RoGetActivationFactory(className, IID_IRetailInfoStatics,
                                                  reinterpret_cast<void**>(&statics));
        WindowsDeleteString(className);
        // Failure is judged by the null factory pointer, and hr is only logged.
        if (statics == nullptr) {
            ZEL_LOG(ETWLogging::LevelError, u"checkForRetailDemoMode",
                    u"GetActivationFactory failed (%x)\n", static_cast<DWORD>(hr));
            return false;
        }
        // Released on every path (also when the answer fails).
        std::unique_ptr<IRetailInfoStatics, void (*)(IRetailInfoStatics*)> release(
            statics, [](IRetailInfoStatics* p) { p->Release(); });
        boolean demo = 0;
        const HRESULT answer = statics->get_IsDemoModeEnabled(&demo);
        if (FAILED(answer)) {
            ZEL_LOG(ETWLogging::LevelError, u"checkForRetailDemoMode",
                    u"get_IsDemoModeEnabled failed %d\n", static_cast<LONG>(answer));
            return false;
        }
        // Any non-zero boolean counts as demo mode.
        return demo != 0;
    } catch (...) {
        ZEL_LOG(ETWLogging::LevelError, u"checkForRetailDemoMode",
                u"Retail mode detection API failed");
        return false;
    }
}

REGSAM ViewOf(DWORD flags) {
    // The 32-bit flag wins when both are set: 0x18 gives KEY_WOW64_32KEY, and neither flag gives
    // 0, the default view.
    if (flags & kWardhall32BitView) {
        return KEY_WOW64_32KEY;
    }
    return (flags & kWardhall64BitView) ? KEY_WOW64_64KEY : 0;
}

}  // namespace

LONG readWardhallValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* size, DWORD flags) {
    try {
        const bool scrambled = (flags & kWardhallScrambled) != 0;
        if (scrambled && type == nullptr && size == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        std::unique_ptr<Ambertide::CRegKey> key =
            scrambled ? std::make_unique<Ambertide::CObfuscatedRegKey>(
                            Ambertide::scramble::KeyKind::Automation)
                      : std::make_unique<Ambertide::CRegKey>();
        LONG result = key->Open(HKEY_LOCAL_MACHINE, kWardhallKey, KEY_READ | ViewOf(flags));
        // A short-buffer result from Open is reported as ERROR_MORE_DATA (234).
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            return ERROR_MORE_DATA;
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        return key->QueryValue(valueName, type, data, size);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

bool checkRetailModeInAutomation(bool& isRetail) {
    DWORD type = 0;
    DWORD check = 0;
    // size is in and out, in bytes of the caller's buffer.
    ULONG size = sizeof check;
    if (readWardhallValue(u"AutomationModeCheck", &type, &check, &size, 0) != ERROR_SUCCESS) {
        return false;
    }
    ZEL_LOG(ETWLogging::LevelNormal, u"checkRetailModeInAutomation",
            u"Automation mode check registry present. Value: 0x%x.", check);
    // Only exactly 1 turns the override on; any other value, like a missing one, leaves the
    // decision to Windows.
    if (check != 1) {
        return false;
    }
    DWORD retail = 0;
    // size is reset because the first read may have changed it.
    size = sizeof retail;
    if (readWardhallValue(u"RetailModeInAutomation", &type, &retail, &size, kWardhallScrambled) !=
        ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"checkRetailModeInAutomation",
                u"Failed to read ReailModeInAutomation value");
        return false;
    }
    // A value other than 0 or 1 is rejected, and the Runtime decides instead.
    if (retail != 0 && retail != 1) {
        ZEL_LOG(ETWLogging::LevelError, u"checkRetailModeInAutomation",
                u"Undefined ReailModeInAutomation value %d", static_cast<LONG>(retail));
        return false;
    }
    isRetail = retail == 1;
    return true;
}

bool checkForRetailDemoMode() {
    try {
        if (OsVersionCode() < Ambertide::internal::kVersionNT10) {
            ZEL_LOG(ETWLogging::LevelNormal, u"checkForRetailDemoMode",
                    u"Retail mode is not supported before WIN10");
            return false;
        }
        bool isRetail = false;
        // The registry override, when present and valid, takes precedence over the Runtime's
        // answer.
        if (checkRetailModeInAutomation(isRetail)) {
            return isRetail;
        }
        return AskTheRuntime();
    } catch (...) {
        return false;
    }
}

}  // namespace EnvState
