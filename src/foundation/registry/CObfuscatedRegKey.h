// A registry key whose values are stored scrambled: each value is a REG_BINARY blob of a
// 32-byte header ("QNRG", version 1, payload length N, the caller's type, MD5 of the blob with
// this digest zeroed) and the N scrambled payload bytes. Texts (REG_SZ, REG_MULTI_SZ) are
// stored as UTF-8; everything else as the caller's bytes. Every other key operation is the
// plain one, and every typed reader and writer works on top of the scrambled pair.
#pragma once

#include <vector>

#include "foundation/registry/CRegKey.h"
#include "foundation/scramble/Scrambler.h"

namespace Ambertide {

class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
public:
    // kind: the machine key text the values are scrambled with.
    explicit CObfuscatedRegKeyImpl(scramble::KeyKind kind = scramble::KeyKind::RegistryValue)
        : kind_(kind) {}

    // Win32 errors as the plain key gives them, and 13 for a value that is not a valid blob,
    // 234 (with the size) for a short buffer, 6000 when scrambling fails and 6001 when
    // descrambling fails (also when this process may not read the machine's key text).
    LONG QueryValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* bytes) override;
    LONG SetValue(LPCWSTR valueName, DWORD type, const void* data, ULONG bytes) override;

private:
    struct Stored {
        DWORD type = 0;
        std::vector<BYTE> scrambled;
    };
    LONG ReadChecked(const char* ansiName, Stored& out);

    scramble::KeyKind kind_;
};

class CObfuscatedRegKey : public CRegKey {
public:
    CObfuscatedRegKey();
    // Values scrambled with another of the machine's key texts.
    explicit CObfuscatedRegKey(scramble::KeyKind kind);
    ~CObfuscatedRegKey() override;
};

}  // namespace Ambertide
