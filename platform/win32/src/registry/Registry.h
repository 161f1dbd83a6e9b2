// The registry's operations with Windows semantics, behind the exported Reg* functions. Each
// returns a Win32 error (or a value with one) and never throws across its caller's boundary.
//
// A key handle stands for one or more stored keys ("layers", highest priority first): one for
// ordinary keys, up to two for keys of HKEY_CLASSES_ROOT, the merged view of
// HKEY_CURRENT_USER\Software\Classes over HKEY_LOCAL_MACHINE\Software\Classes. Reads look
// through the layers in order; values are written to the first layer; new subkeys of a merged
// key go to the last layer (the machine's, as Windows does for keys the user does not have).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "winreg.h"

namespace win32::registry {

struct Created {
    HKEY key = nullptr;
    DWORD disposition = 0;
};

struct ValueData {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct KeyInfo {
    DWORD subKeys = 0;
    DWORD maxSubKeyLength = 0;  // characters
    DWORD values = 0;
    DWORD maxValueNameLength = 0;  // characters
    DWORD maxValueLength = 0;      // bytes
    DWORD securityLength = 0;
    FILETIME lastWrite{};
};

WIN32_INTERNAL Result<HKEY> OpenKey(HKEY parent, std::u16string_view subKey, DWORD options,
                                    REGSAM sam);
WIN32_INTERNAL Result<Created> CreateKey(HKEY parent, std::u16string_view subKey,
                                         std::u16string_view className, DWORD options, REGSAM sam,
                                         const void* securityDescriptor);
[[nodiscard]] WIN32_INTERNAL DWORD CloseKey(HKEY key);
// ERROR_SUCCESS when the handle is valid and its key still exists.
[[nodiscard]] WIN32_INTERNAL DWORD CheckKey(HKEY key);

WIN32_INTERNAL Result<ValueData> QueryValue(HKEY key, std::u16string_view name);
[[nodiscard]] WIN32_INTERNAL DWORD SetValue(HKEY key, std::u16string_view name, DWORD type,
                                            const BYTE* data, size_t size);
[[nodiscard]] WIN32_INTERNAL DWORD DeleteValue(HKEY key, std::u16string_view name);

WIN32_INTERNAL Result<std::u16string> EnumKey(HKEY key, DWORD index, FILETIME* lastWrite);
WIN32_INTERNAL Result<ValueData> EnumValue(HKEY key, DWORD index);
WIN32_INTERNAL Result<KeyInfo> QueryInfo(HKEY key);

// Deletes a key that has no subkeys; `sam` selects the view.
[[nodiscard]] WIN32_INTERNAL DWORD DeleteKey(HKEY key, std::u16string_view subKey, REGSAM sam);
// Deletes the named subkey with everything below it; for an empty name, everything below `key`
// and, when `includeSelf`, the key itself.
[[nodiscard]] WIN32_INTERNAL DWORD DeleteTree(HKEY key, std::u16string_view subKey,
                                              bool includeSelf);

WIN32_INTERNAL Result<std::vector<BYTE>> GetKeySecurity(HKEY key, SECURITY_INFORMATION info);
[[nodiscard]] WIN32_INTERNAL DWORD SetKeySecurity(HKEY key, SECURITY_INFORMATION info,
                                                  const void* securityDescriptor);

// The generic-rights mapping of registry keys.
WIN32_INTERNAL const GENERIC_MAPPING& KeyGenericMapping();

}  // namespace win32::registry
