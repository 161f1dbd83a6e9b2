/*
 * Reads one string or DWORD value from a key under HKEY_LOCAL_MACHINE through CRegKey. Each call
 * opens the key anew and closes it on return. MODULE_STATUS_UNSUCCESSFUL is returned when either
 * the key or the value cannot be read.
 */
#include "framework/RegistryAPI.h"

#include "foundation/registry/CRegKey.h"

namespace Ostrand {
namespace {

// Room for 259 characters and the terminator, as the system's path-sized buffers have.
constexpr ULONG kStringChars = 260;

}  // namespace

RegistryAPI::~RegistryAPI() = default;

ModuleStatus RegistryAPI::readString(const std::u16string& keyPath, const std::u16string& valueName,
                                     std::u16string& value) {
    Ambertide::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    WCHAR buffer[kStringChars] = {};
    ULONG chars = kStringChars;
    if (key.QueryStringValue(valueName.c_str(), buffer, &chars) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Zeroing the last slot keeps value.assign inside the buffer even when the stored string fills
    // all 260 characters without a terminator.
    buffer[kStringChars - 1] = 0;
    value.assign(buffer);
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus RegistryAPI::readDWORD(const std::u16string& keyPath, const std::u16string& valueName,
                                    DWORD& value) {
    Ambertide::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    DWORD read = 0;
    if (key.QueryDWORDValue(valueName.c_str(), read) != ERROR_SUCCESS) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Both readers write their output only on success, so a missing key or value leaves the
    // caller's variable as it was.
    value = read;
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Ostrand
