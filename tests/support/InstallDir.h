// Test helper: names an install folder in the machine's registry as the installers do, in the
// "Install Dir" value of a key under HKEY_LOCAL_MACHINE (the platform's
// SOFTWARE\QUILLON\KEELBASE, the product's SOFTWARE\Quillon\ZEL).
#pragma once

#include <string>

#include <windows.h>

namespace zeltest {

// folder: an ASCII path, stored as it is given (callers add the trailing slash a platform
// folder carries). ERROR_SUCCESS or the registry's error.
inline LONG SetInstallDir(const char16_t* key, const std::string& folder) {
    HKEY opened = nullptr;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &opened, nullptr);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    const std::u16string value(folder.begin(), folder.end());
    result = RegSetValueExW(opened, u"Install Dir", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(opened);
    return result;
}

}  // namespace zeltest
