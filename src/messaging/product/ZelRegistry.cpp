/*
 * Reads and writes the product's registry values under HKLM, either through the injected registry
 * object (install folder, version, "lastsync") or straight through the Windows registry calls
 * ("pendingsync", value removal, the Cache key's subkeys). Every per-application call checks the
 * id with IsValidApplicationId before the id is joined to kZelCacheKey, so the key path is always
 * the Cache key plus one plain subkey name. String reads use buffers that start zero-filled and
 * are cut at the first NUL (TextOf), or have their trailing NULs removed.
 */
#include "messaging/product/ZelRegistry.h"

#include <algorithm>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/ProductVersion.h"

namespace Messaging::Utilities {
namespace {

using ETWLogging::LevelError;

// The longest id accepted as a key or file name; a 65-character id is refused.
constexpr size_t kMaxApplicationIdLength = 64;
constexpr ULONG kLastSyncBytes = 260;

bool IsApplicationIdCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'_' || c == u'{' || c == u'}';
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// A string read from a buffer of `bytes` bytes, up to the first NUL.
std::u16string TextOf(const char16_t* buffer, ULONG bytes) {
    // An odd byte count drops the half character: 7 bytes give 3 units.
    const size_t units = bytes / sizeof(char16_t);
    const char16_t* end = std::find(buffer, buffer + units, u'\0');
    return std::u16string(buffer, end);
}

// The application's key under the Cache key, opened with the access asked.
LSTATUS OpenCacheKey(const std::u16string& applicationId, REGSAM access, HKEY& key) {
    // kZelCacheKey already ends in a backslash, so appending the id names the application's own
    // subkey.
    const std::u16string path = kZelCacheKey + applicationId;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
}

}  // namespace

bool IsValidApplicationId(const std::u16string& applicationId) {
    return !applicationId.empty() && applicationId.size() <= kMaxApplicationIdLength &&
           std::all_of(applicationId.begin(), applicationId.end(), IsApplicationIdCharacter);
}

bool GetZelInstallDir(std::u16string& installDir) {
    Ostrand::QnRegAPI registry;
    return GetZelInstallDir(registry, installDir);
}

bool GetZelInstallDir(Ostrand::QnRegAPI& registry, std::u16string& installDir) {
    DWORD type = REG_NONE;
    ULONG bytes = 0;
    LONG status = registry.RegReadValue(HKEY_LOCAL_MACHINE, kZelKey, kInstallDirValue, &type,
                                        nullptr, &bytes, 0);
    if (status != ERROR_SUCCESS || !IsStringType(type) || bytes == 0) {
        return false;
    }
    // Twice the reported size, zero-filled: the text always ends in a NUL.
    std::vector<char16_t> buffer(bytes, u'\0');
    ULONG read = bytes * 2;
    status = registry.RegReadValue(HKEY_LOCAL_MACHINE, kZelKey, kInstallDirValue, &type,
                                   buffer.data(), &read, 0);
    if (status != ERROR_SUCCESS || !IsStringType(type)) {
        return false;
    }
    // read is the size the second read reports; capping it at the buffer's size keeps TextOf
    // inside the vector.
    installDir = TextOf(buffer.data(), std::min<ULONG>(read, bytes * 2));
    return !installDir.empty();
}

ZelRegistry::ZelRegistry(std::shared_ptr<Ostrand::QnRegAPI> registry)
    : registry_(registry ? std::move(registry) : std::make_shared<Ostrand::QnRegAPI>()) {}

std::u16string ZelRegistry::GetInstallDir() {
    std::u16string installDir;
    return GetZelInstallDir(*registry_, installDir) ? installDir : std::u16string();
}

DWORD ZelRegistry::UpdateLastSync(const std::u16string& applicationId,
                                  const std::u16string& value) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelRegistry::UpdateLastSync";
    // Empty input returns 87 without a log line; only a non-empty but unusable id is logged.
    if (applicationId.empty() || value.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable key name.",
                applicationId);
        return ERROR_INVALID_PARAMETER;
    }
    // The size counts the terminating NUL: "abc" is written as 8 bytes.
    const LONG status = registry_->RegWriteValue(
        HKEY_LOCAL_MACHINE, kZelCacheKey + applicationId, kLastSyncValue, REG_SZ, value.c_str(),
        static_cast<ULONG>((value.size() + 1) * sizeof(char16_t)), 0);
    if (status != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, kFunction,
                u"Unable to write cache last sync for appid %s with value %s", applicationId,
                value);
        return static_cast<DWORD>(status);
    }
    return ERROR_SUCCESS;
}

DWORD ZelRegistry::GetLastSync(const std::u16string& applicationId, std::u16string& value) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::ZelRegistry::GetLastSync";
    if (applicationId.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable key name.",
                applicationId);
        return ERROR_INVALID_PARAMETER;
    }
    char16_t buffer[kLastSyncBytes / sizeof(char16_t)] = {};
    ULONG bytes = kLastSyncBytes;
    DWORD type = REG_NONE;
    const LONG status = registry_->RegReadValue(HKEY_LOCAL_MACHINE, kZelCacheKey + applicationId,
                                                kLastSyncValue, &type, buffer, &bytes, 0);
    // A failed read or a non-REG_SZ value still returns 0 and leaves value untouched, so callers
    // tell "no lastsync" by value being unchanged.
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        ZEL_LOG(LevelError, kFunction, u"Unable to read ZEL last sync from registry");
        return ERROR_SUCCESS;
    }
    // The zero-filled buffer keeps a short value NUL-terminated; a value that fills all 130 units
    // is taken whole.
    value = TextOf(buffer, std::min<ULONG>(bytes, kLastSyncBytes));
    return ERROR_SUCCESS;
}

std::u16string ZelRegistry::GetZELVersion() {
    return ExceptionReporting::ReadProductVersion(*registry_);
}

DWORD ZelRegistry::GetPendingSync(const std::u16string& applicationId, std::u16string& value) {
    if (!IsValidApplicationId(applicationId)) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LSTATUS status = OpenCacheKey(applicationId, KEY_QUERY_VALUE, key);
    if (status != ERROR_SUCCESS) {
        // A missing application key is mapped to ERROR_FILE_NOT_FOUND, so callers see a single
        // "none" code whether the key or the value is missing.
        return status == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : status;
    }
    char16_t buffer[261] = {};
    // The read may fill at most 260 units; a larger value fails with the registry's error at the
    // status check below.
    DWORD bytes = sizeof(buffer) - sizeof(char16_t);
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key, kPendingSyncValue, nullptr, &type,
                              reinterpret_cast<LPBYTE>(buffer), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != REG_SZ) {
        return ERROR_INVALID_DATA;
    }
    // The reported size includes the stored terminator, so trailing NULs are stripped: "1.2"
    // stored as 8 bytes becomes 4 units, then "1.2".
    value.assign(buffer, bytes / sizeof(char16_t));
    while (!value.empty() && value.back() == u'\0') {
        value.pop_back();
    }
    return ERROR_SUCCESS;
}

DWORD ZelRegistry::SetPendingSync(const std::u16string& applicationId,
                                  const std::u16string& value) {
    if (!IsValidApplicationId(applicationId) || value.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    const std::u16string path = kZelCacheKey + applicationId;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = RegSetValueExW(key, kPendingSyncValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    // The flush runs only after a successful write, so a failed write returns its own error and
    // not the flush's.
    if (status == ERROR_SUCCESS) {
        status = RegFlushKey(key);
    }
    RegCloseKey(key);
    return status;
}

DWORD ZelRegistry::DeleteCacheValue(const std::u16string& applicationId, const char16_t* name) {
    if (!IsValidApplicationId(applicationId)) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LSTATUS status = OpenCacheKey(applicationId, KEY_SET_VALUE, key);
    // A missing key means there is nothing to delete, which counts as success.
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = RegDeleteValueW(key, name);
    RegCloseKey(key);
    // A missing value is success too, so the call can be repeated.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

std::optional<std::vector<std::u16string>> ZelRegistry::GetCacheApplications() {
    HKEY cache = nullptr;
    // The trailing backslash of kZelCacheKey is dropped so that the Cache key itself is opened.
    const std::u16string cacheKey(kZelCacheKey,
                                  std::char_traits<char16_t>::length(kZelCacheKey) - 1);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, cacheKey.c_str(), 0, KEY_READ, &cache) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<std::u16string> applications;
    for (DWORD index = 0;; ++index) {
        // 256 units hold a 255-character name and its NUL; on success length is set to the name's
        // length without the NUL.
        char16_t name[256] = {};
        DWORD length = 256;
        if (RegEnumKeyExW(cache, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            // The loop ends at the first failure of any kind (no more items, a name too long, an
            // access error), so the list may be partial.
            break;
        }
        applications.emplace_back(name, length);
    }
    RegCloseKey(cache);
    return applications;
}

}  // namespace Messaging::Utilities
