/*
 * Fills the settings of one app code from its registry key when that key opens, and otherwise from
 * built-in defaults that only the default app code has. Load sets the app code once, finds the
 * ProgramData folder and opens the root key path plus "\" plus the app code. LoadFromRegistry then
 * requires the Session, Provider and Controller subkeys and five values. Its log folders fall back
 * to fixed paths under ProgramData when their values are missing.
 */
#include "diagnostics/etw/ETWAppProperties.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <zeltrace.h>

#include "foundation/registry/CObfuscatedRegKey.h"

namespace ETWLogging::internal {
namespace {

// Used when no app code or an empty one is given; it is also the only app code with built-in
// defaults.
constexpr char16_t kDefaultAppCode[] = u"Brenmoor";

bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char16_t c) {
            // Only ASCII letters are folded, so "ABC" matches "abc" but other letters must match
            // exactly.
            return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A text value, or the fallback when it is missing.
std::u16string TextOr(Ambertide::CRegKey& key, LPCWSTR name, const char16_t* fallback) {
    std::u16string value;
    // Any failed query yields the fallback, not only a missing value.
    return key.QueryString(name, value) == ERROR_SUCCESS ? value : fallback;
}

}  // namespace

bool ETWAppProperties::Load(LPCWSTR code) {
    // A non-empty app code marks the object as loaded, so Load succeeds at most once per object.
    if (!appCode.empty()) {
        return false;
    }
    appCode = code != nullptr && code[0] != u'\0' ? code : kDefaultAppCode;
    // A programData folder set beforehand is kept and not looked up again.
    if (programData.empty() && GetProgramDataFolder(programData) != ERROR_SUCCESS) {
        return false;
    }
    std::u16string path;
    Ambertide::CObfuscatedRegKey settings;
    // Only whether the settings key opens decides between registry and defaults. A key that opens
    // but lacks subkeys makes Load fail rather than fall back.
    if (settings.Open(root, GetKeyPath(path, nullptr).c_str(), KEY_READ) != ERROR_SUCCESS) {
        return LoadDefaults(programData);
    }
    return LoadFromRegistry(programData, settings);
}

DWORD ETWAppProperties::GetProgramDataFolder(std::u16string& folder) {
    PWSTR path = nullptr;
    // KF_FLAG_CREATE creates the folder when it does not exist.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path);
    if (FAILED(hr) || path == nullptr) {
        CoTaskMemFree(path);
        return ERROR_PATH_NOT_FOUND;
    }
    folder = path;
    CoTaskMemFree(path);
    return ERROR_SUCCESS;
}

bool ETWAppProperties::LoadFromRegistry(const std::u16string& folder,
                                        Ambertide::CRegKey& settings) {
    Ambertide::CObfuscatedRegKey session;
    Ambertide::CObfuscatedRegKey provider;
    Ambertide::CObfuscatedRegKey controller;
    const HKEY parent = settings.GetHKEY();
    if (session.Open(parent, u"Session", KEY_READ) != ERROR_SUCCESS ||
        provider.Open(parent, u"Provider", KEY_READ) != ERROR_SUCCESS ||
        controller.Open(parent, u"Controller", KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    // These paths are derived from the app code rather than read, and they are set before any
    // value is queried, so they stay set even when a query below fails.
    GetKeyPath(settingsKeyPath, nullptr);
    settingsKeyPathCopy = settingsKeyPath;
    GetKeyPath(controllerKeyPath, u"Controller");
    GetKeyPath(providerKeyPath, u"Provider");
    // A folder is the ProgramData path with the stored relative path appended: with ProgramData at
    // P and a "Log Path" of "\Logs", logFolder becomes P\Logs.
    logFolder = folder + TextOr(settings, u"Log Path", u"\\Quillon\\QNLOGS");
    etlFolder = folder + TextOr(settings, u"ETL Path", u"\\Quillon\\QNLOGS\\ETW");
    etlFilePath = etlFolder + u"\\" + GetEtlFileName();
    // All five values must be read. The && stops at the first failure, leaving the later fields
    // unset.
    return controller.QueryString(u"Controller Path", controllerPath) == ERROR_SUCCESS &&
           controller.QueryString(u"Owner Mutex Name", ownerMutexName) == ERROR_SUCCESS &&
           session.QueryGUIDValue(u"Session ID Guid", sessionGuid) == ERROR_SUCCESS &&
           session.QueryString(u"Session Name", sessionName) == ERROR_SUCCESS &&
           provider.QueryGUIDValue(u"Provider Guid", providerGuid) == ERROR_SUCCESS;
}

bool ETWAppProperties::LoadDefaults(const std::u16string& folder) {
    // Defaults exist only for the default app code, compared ignoring ASCII case.
    if (!EqualsIgnoringCase(appCode, kDefaultAppCode)) {
        return false;
    }
    settingsKeyPath = u"SOFTWARE\\Quillon\\Logging";
    settingsKeyPathCopy = settingsKeyPath;
    controllerKeyPath = u"SOFTWARE\\Quillon\\Logging\\Controller";
    providerKeyPath = u"SOFTWARE\\Quillon\\Logging\\Provider";
    logFolder = folder + u"\\Quillon\\QNLOGS";
    etlFolder = folder + u"\\Quillon\\QNLOGS\\ETW";
    etlFilePath = etlFolder + u"\\" + GetEtlFileName();
    ownerMutexName = u"Global\\Quillon.{0696D115-BE52-46c3-BFEE-D73A305B6581}";
    sessionGuid = {0x491FB070, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
    sessionName = u"Quillon.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}";
    providerGuid = ZEL_TRACE_PROVIDER;  // the provider tracelog knows as "zel"
    // The defaults have no controller path.
    controllerPath.clear();
    return true;
}

std::u16string ETWAppProperties::GetEtlFileName() const {
    return u"qnlogs.etl";
}

std::u16string ETWAppProperties::GetRootKeyPath() const {
    return u"SOFTWARE\\Quillon.logging";
}

std::u16string& ETWAppProperties::GetKeyPath(std::u16string& out, LPCWSTR subkey) const {
    // For app code "App" and subkey "Provider", this gives the root key path, then
    // "\App\Provider".
    out = GetRootKeyPath() + u"\\" + appCode;
    if (subkey != nullptr) {
        out += u"\\";
        out += subkey;
    }
    return out;
}

}  // namespace ETWLogging::internal
