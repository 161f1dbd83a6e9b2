#include "Scrambled.h"

#include "foundation/registry/CObfuscatedRegKey.h"

namespace regtool {

LSTATUS WriteScrambled(const KeyPath& path, REGSAM view, const std::u16string& name,
                       const Data& data, Ambertide::scramble::KeyKind kind) {
    Ambertide::CObfuscatedRegKey key(kind);
    const std::u16string subKey = Wide(path.subKey);
    // The key is created when missing, in the requested view, before the value is set.
    if (LONG e = key.Create(path.root, subKey.c_str(), nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                            nullptr)) {
        return e;
    }
    return key.SetValue(name.c_str(), data.type, data.bytes.data(),
                        static_cast<ULONG>(data.bytes.size()));
}

LSTATUS ReadScrambled(const KeyPath& path, REGSAM view, const std::u16string& name, Data& data,
                      Ambertide::scramble::KeyKind kind) {
    Ambertide::CObfuscatedRegKey key(kind);
    const std::u16string subKey = Wide(path.subKey);
    if (LONG e = key.Open(path.root, subKey.c_str(), KEY_READ | view)) {
        return e;
    }
    DWORD type = REG_NONE;
    ULONG size = 0;
    // The first call passes no buffer and only asks for the size; ERROR_MORE_DATA is accepted as
    // well as success.
    LONG e = key.QueryValue(name.c_str(), &type, nullptr, &size);
    if (e != ERROR_SUCCESS && e != ERROR_MORE_DATA) {
        return e;
    }
    data.bytes.assign(size, 0);
    // The second call fills the buffer. The size and type are taken only when it succeeds.
    if ((e = key.QueryValue(name.c_str(), &type, data.bytes.data(), &size)) != ERROR_SUCCESS) {
        return e;
    }
    data.bytes.resize(size);
    data.type = type;
    return ERROR_SUCCESS;
}

}  // namespace regtool
