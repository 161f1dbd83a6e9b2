// Helpers of the registry contract tests: a fresh machine per test and small typed wrappers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/MachineRootFixture.h"
#include "windows.h"

namespace regtest {

// Owns one HKEY and closes it.
class Key {
public:
    Key() = default;
    explicit Key(HKEY h) : h_(h) {}
    ~Key() { reset(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    HKEY* put() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr) {
            RegCloseKey(h_);
            h_ = nullptr;
        }
    }

private:
    HKEY h_ = nullptr;
};

inline LSTATUS Create(HKEY parent, const char16_t* path, Key& out, REGSAM sam = KEY_ALL_ACCESS,
                      DWORD* disposition = nullptr) {
    return RegCreateKeyExW(parent, path, 0, nullptr, 0, sam, nullptr, out.put(), disposition);
}

inline LSTATUS Open(HKEY parent, const char16_t* path, Key& out, REGSAM sam = KEY_ALL_ACCESS) {
    return RegOpenKeyExW(parent, path, 0, sam, out.put());
}

// `prefix` followed by the number's digits.
inline std::u16string Numbered(const char16_t* prefix, int n) {
    std::u16string name = prefix;
    for (char c : std::to_string(n)) {
        name += static_cast<char16_t>(c);
    }
    return name;
}

inline std::vector<BYTE> Bytes(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

// The bytes Windows stores for a REG_SZ text: UTF-16LE with its terminator.
inline std::vector<BYTE> SzBytes(const std::u16string& text) {
    return Bytes(text.c_str(), (text.size() + 1) * 2);
}

inline LSTATUS SetSz(HKEY key, const char16_t* name, const std::u16string& text) {
    auto bytes = SzBytes(text);
    return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

inline LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// Reads a value whole: its type and bytes, or the error.
struct Read {
    LSTATUS error = 0;
    DWORD type = 0;
    std::vector<BYTE> data;
};
inline Read Query(HKEY key, const char16_t* name) {
    Read r;
    DWORD size = 0;
    r.error = RegQueryValueExW(key, name, nullptr, &r.type, nullptr, &size);
    if (r.error != ERROR_SUCCESS) {
        return r;
    }
    r.data.resize(size);
    r.error = RegQueryValueExW(key, name, nullptr, &r.type, r.data.data(), &size);
    r.data.resize(size);
    return r;
}

}  // namespace regtest
