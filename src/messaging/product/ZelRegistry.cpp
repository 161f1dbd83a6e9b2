#include "messaging/product/ZelRegistry.h"

#include <algorithm>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/ProductVersion.h"

namespace Messaging::Utilities {
namespace {

using ETWLogging::LevelError;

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
    const size_t units = bytes / sizeof(char16_t);
    const char16_t* end = std::find(buffer, buffer + units, u'\0');
    return std::u16string(buffer, end);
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
    if (applicationId.empty() || value.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsValidApplicationId(applicationId)) {
        ZEL_LOG(LevelError, kFunction, u"Refused application id %s: not a usable key name.",
                applicationId);
        return ERROR_INVALID_PARAMETER;
    }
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
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        ZEL_LOG(LevelError, kFunction, u"Unable to read ZEL last sync from registry");
        return ERROR_SUCCESS;
    }
    value = TextOf(buffer, std::min<ULONG>(bytes, kLastSyncBytes));
    return ERROR_SUCCESS;
}

std::u16string ZelRegistry::GetZELVersion() {
    return ExceptionReporting::ReadProductVersion(*registry_);
}

}  // namespace Messaging::Utilities
