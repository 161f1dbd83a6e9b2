// The one-call registry seam of the messaging code: read or write one value under a root key
// and a subkey path, plain or (flags bit 0) in the scrambled form, without holding a key.
#pragma once

#include <string>

#include <windows.h>

namespace Ostrand {

class QnRegAPI {
public:
    // Flags bit 0: the scrambled value format (Ambertide::CObfuscatedRegKey).
    static constexpr DWORD kScrambled = 0x1;

    virtual ~QnRegAPI() = default;

    // Win32 error numbers. Type, data and byte count follow CRegKey::QueryValue.
    virtual LONG RegReadValue(HKEY root, const std::u16string& subKey, LPCWSTR valueName,
                              DWORD* type, void* data, ULONG* bytes, DWORD flags);
    // Creates the key with its missing parents when it does not exist.
    virtual LONG RegWriteValue(HKEY root, const std::u16string& subKey, LPCWSTR valueName,
                               DWORD type, const void* data, ULONG bytes, DWORD flags);
};

}  // namespace Ostrand
