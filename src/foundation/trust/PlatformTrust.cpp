/*
 * Finds the platform trust library in the install folder named in the 32-bit registry view and
 * calls its NotComDllGetInterface export. The library is used only after the opened file passes
 * WinVerifyTrust and the signer lists. Every refusal or load failure is written to the debugger
 * output together with the program's path. The file also turns a version text into a platform
 * version number.
 */
#include "foundation/trust/PlatformTrust.h"

#include <debugapi.h>
#include <winreg.h>

#include "foundation/text/WideFormat.h"
#include "foundation/trust/TrustValidator.h"
#include "foundation/trust/SignerCheck.h"

namespace Ambertide::trust {
namespace {

constexpr char16_t kLibraryName[] = u"qntrust.so";

// The install folder of the platform (at most 262 characters), or empty.
std::u16string InstallFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPlatformKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    WCHAR folder[263] = {};
    DWORD type = 0;
    DWORD size = sizeof(folder) - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, kPlatformInstallDirValue, nullptr, &type,
                                            reinterpret_cast<BYTE*>(folder), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    folder[262] = u'\0';
    return folder;
}

std::u16string ProgramPath() {
    // The buffer is zeroed and the call may fill at most 1024 of its 1025 characters. The text
    // therefore always ends properly, and it is empty when the call fails.
    WCHAR path[1025] = {};
    GetModuleFileNameW(nullptr, path, 1024);
    return path;
}

void ReportRefusal(const std::u16string& candidate, DWORD result) {
    OutputDebugStringW(
        Ambertide::text::Format(
            u"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n",
            ProgramPath().c_str(), candidate.c_str(), result)
            .c_str());
}

struct LoadCheck {
    DWORD verdict = 0;
};

// The library is trusted only when WinVerifyTrust accepts it outright (no expired or
// unchecked-revocation results) and one of its signers passes the local signer lists.
DWORD CheckTrustLibrary(LPCWSTR opened, LPCWSTR /*requested*/, void* context) {
    auto* check = static_cast<LoadCheck*>(context);
    // The verdict is kept in the caller's LoadCheck, so GetTrustLibraryInterface can tell a
    // refused library apart from one that failed to load.
    check->verdict = static_cast<DWORD>(VerifyFileTrust(opened, 0x1010));
    if (check->verdict == 0 && !CheckAgainstSignerLists(opened, BuiltInSignerLists())) {
        check->verdict = static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED);
    }
    return check->verdict == 0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_ACCESS_DENIED);
}

}  // namespace

DWORD PlatformVersionFromText(std::u16string_view text) {
    uint64_t parts[2] = {0, 0};
    size_t part = 0;
    size_t at = 0;
    // "%lu.%lu": leading digits of each part; a missing part stays 0.
    while (part < 2) {
        bool any = false;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
            // Each part is capped at 0xFFFFFFFF instead of wrapping. For example, "15.4" gives
            // 1504, "16.2" gives 1602, "15.10" gives 1510, and "15" (minor 0) falls back to 1504.
            parts[part] = std::min<uint64_t>(parts[part] * 10 + (text[at] - u'0'), 0xFFFFFFFFull);
            ++at;
            any = true;
        }
        if (!any || part == 1 || at >= text.size() || text[at] != u'.') {
            break;
        }
        ++at;
        ++part;
    }
    const uint64_t major = parts[0];
    const uint64_t minor = parts[1];
    const bool atLeast154 = major > 15 || (major == 15 && minor >= 4);
    if (!atLeast154) {
        return kDefaultPlatformVersion;
    }
    const uint64_t version = major * 100 + minor;
    // A major part as large as 0xFFFFFFFF, times 100, needs more than 32 bits, so such values also
    // fall back to the default.
    return version > 0xFFFFFFFFull ? kDefaultPlatformVersion : static_cast<DWORD>(version);
}

DWORD GetTrustLibraryInterface(const char* name, void** out) {
    *out = nullptr;
    const std::u16string folder = InstallFolder();
    if (folder.empty()) {
        ReportRefusal(kLibraryName, ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    const std::u16string candidate = folder + u"\\" + kLibraryName;
    LoadCheck check;
    HMODULE library = ZelLoadLibraryVerifiedW(candidate.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH,
                                              CheckTrustLibrary, &check);
    // This is tested before the null handle, so a refused file reports the check's verdict rather
    // than the load's last error.
    if (check.verdict != 0) {
        ReportRefusal(candidate, check.verdict);
        return check.verdict;
    }
    if (library == nullptr) {
        const DWORD error = GetLastError();
        ReportRefusal(candidate, error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return error != 0 ? error : ERROR_FILE_NOT_FOUND;
    }
    auto entry = reinterpret_cast<NotComDllGetInterfaceFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "NotComDllGetInterface")));
    // If the export is missing, the error left by GetProcAddress is returned. The load's reference
    // is released after the call in either case.
    const DWORD result = entry != nullptr ? entry(name, out) : GetLastError();
    FreeLibrary(library);
    return result;
}

}  // namespace Ambertide::trust
