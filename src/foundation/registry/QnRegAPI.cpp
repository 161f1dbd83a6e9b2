/*
 * Carries out one-shot registry reads and writes. Each call builds a fresh key object of the kind
 * the flags select, opens the subkey, and does the single query or set on it. The key object is
 * released when the call returns. Failures are logged through the diagnostics sink and returned as
 * Win32 error numbers.
 */
#include "foundation/registry/QnRegAPI.h"

#include <memory>

#include "foundation/logging/DiagnosticsSink.h"
#include "foundation/registry/CObfuscatedRegKey.h"

namespace Ostrand {

namespace {
std::unique_ptr<Ambertide::CRegKey> MakeKey(DWORD flags) {
    // Only bit 0 is tested; other flag bits are ignored.
    if ((flags & QnRegAPI::kScrambled) != 0) {
        return std::make_unique<Ambertide::CObfuscatedRegKey>();
    }
    return std::make_unique<Ambertide::CRegKey>();
}
}  // namespace

LONG QnRegAPI::RegReadValue(HKEY root, const std::u16string& subKey, LPCWSTR valueName, DWORD* type,
                            void* data, ULONG* bytes, DWORD flags) {
    auto key = MakeKey(flags);
    // Opens for reading only, so a read needs no write rights on the key.
    LONG result = key->Open(root, subKey.c_str(), KEY_READ);
    if (result != ERROR_SUCCESS) {
        ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"Ostrand::QnRegAPI::RegReadValue",
                           u"Failed to open %s reg key, error %ld", subKey.c_str(), result);
        return result;
    }
    return key->QueryValue(valueName, type, data, bytes);
}

LONG QnRegAPI::RegWriteValue(HKEY root, const std::u16string& subKey, LPCWSTR valueName, DWORD type,
                             const void* data, ULONG bytes, DWORD flags) {
    auto key = MakeKey(flags);
    LONG result = key->Open(root, subKey.c_str(), KEY_WRITE);
    if (result != ERROR_SUCCESS) {
        ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"Ostrand::QnRegAPI::RegWriteValue",
                           u"Failed to open %s reg key, error %ld", subKey.c_str(), result);
        // Only a missing key leads on to creation; any other open failure, such as access denied,
        // is returned as it is.
        if (result != ERROR_FILE_NOT_FOUND) {
            return result;
        }
        ZEL_FOUNDATION_LOG(Ambertide::SystemLogNormal, u"Ostrand::QnRegAPI::RegWriteValue",
                           u"%s reg does not exist, we will try to create it", subKey.c_str());
        // Options 0 is REG_OPTION_NON_VOLATILE. The key is created with read and write access and
        // no class, security attributes or disposition.
        result =
            key->Create(root, subKey.c_str(), nullptr, 0, KEY_READ | KEY_WRITE, nullptr, nullptr);
        if (result != ERROR_SUCCESS) {
            ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"Ostrand::QnRegAPI::RegWriteValue",
                               u"Failed to create %s reg key, error %ld", subKey.c_str(), result);
            return result;
        }
    }
    return key->SetValue(valueName, type, data, bytes);
}

}  // namespace Ostrand
