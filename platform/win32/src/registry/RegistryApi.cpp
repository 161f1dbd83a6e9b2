// Exported registry functions: argument checks, the buffer conventions of the Windows API
// (a null buffer answers the size, a short one ERROR_MORE_DATA with the size) and the
// conversions of the "A" functions, whose code page is UTF-8. The work is in Registry.cpp.
#include <cstring>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "registry/PerformanceData.h"
#include "registry/Registry.h"

namespace reg = win32::registry;
using win32::GuardError;

namespace {

// A null pointer becomes an empty view, so the registry receives a null name and an empty name the
// same way.
std::u16string_view View(LPCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// Narrow name to UTF-16; a null name stays empty.
win32::Result<std::u16string> Widen(LPCSTR text) {
    // A null name reaches the registry as an empty name, just as View treats a null wide name.
    if (text == nullptr) {
        return win32::Result<std::u16string>::Ok({});
    }
    // Any conversion failure is reported as ERROR_INVALID_PARAMETER, whatever error the converter
    // itself gave.
    auto wide = win32::Utf8ToUtf16(text);
    return wide.ok() ? wide : win32::Result<std::u16string>::Fail(ERROR_INVALID_PARAMETER);
}

// These are the only types whose data the "A" functions convert between UTF-8 and UTF-16; every
// other type passes through as raw bytes.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Copies `bytes` out by the Windows rules for lpData/lpcbData.
LSTATUS CopyOut(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size) {
    // Callers must ensure a non-null `data` comes with a non-null `size`. With no buffer, only the
    // size is reported and the call succeeds. For a 10-byte value and *size 8, *size becomes 10,
    // nothing is copied and ERROR_MORE_DATA is returned.
    DWORD needed = static_cast<DWORD>(bytes.size());
    if (data == nullptr) {
        if (size != nullptr) {
            *size = needed;
        }
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    // An empty vector's data() may be null, and passing null to memcpy is undefined even when the
    // length is zero.
    if (needed > 0) {
        std::memcpy(data, bytes.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name with its terminator into a buffer counted in characters.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD count) {
    // On input *count includes the terminator; on output it excludes it. With "Run" and *count 3,
    // 4 > 3 gives ERROR_MORE_DATA and leaves *count unchanged. With *count 4, four characters are
    // copied and *count becomes 3.
    if (name.size() + 1 > *count) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The result is always written, with null on failure, so no caller sees a stale handle. The status
// is the operation's own error.
LSTATUS OpenKey(HKEY hKey, std::u16string_view subKey, DWORD options, REGSAM sam, PHKEY result) {
    auto opened = reg::OpenKey(hKey, subKey, options, sam);
    *result = opened.ok() ? opened.value : nullptr;
    return static_cast<LSTATUS>(opened.error);
}

// Only lpSecurityDescriptor is taken from the attributes; their other fields do not reach the
// registry. The disposition is written only on success, and only when the caller asked for it.
LSTATUS CreateKey(HKEY hKey, std::u16string_view subKey, std::u16string_view className,
                  DWORD options, REGSAM sam, const LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                  LPDWORD disposition) {
    const void* sd = attributes == nullptr ? nullptr : attributes->lpSecurityDescriptor;
    auto created = reg::CreateKey(hKey, subKey, className, options, sam, sd);
    *result = created.ok() ? created.value.key : nullptr;
    if (created.ok() && disposition != nullptr) {
        *disposition = created.value.disposition;
    }
    return static_cast<LSTATUS>(created.error);
}

}  // namespace

WINBASEAPI LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                        REGSAM samDesired, PHKEY phkResult) {
    // This check comes before the guarded call because the helper writes through phkResult
    // unconditionally.
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&] {
        return static_cast<DWORD>(OpenKey(hKey, View(lpSubKey), ulOptions, samDesired, phkResult));
    });
}

WINBASEAPI LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                        REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto sub = Widen(lpSubKey);
        // If conversion fails, the helper is never reached, so *phkResult is left untouched.
        return sub.ok() ? OpenKey(hKey, sub.value, ulOptions, samDesired, phkResult) : sub.error;
    });
}

WINBASEAPI LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                          LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
    // Unlike opening, creating refuses a null subkey name, while a null class is accepted through
    // View.
    if (lpSubKey == nullptr || phkResult == nullptr || Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        return CreateKey(hKey, lpSubKey, View(lpClass), dwOptions, samDesired, lpSecurityAttributes,
                         phkResult, lpdwDisposition);
    });
}

WINBASEAPI LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                          DWORD dwOptions, REGSAM samDesired,
                                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (lpSubKey == nullptr || phkResult == nullptr || Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto sub = Widen(lpSubKey);
        auto cls = Widen(lpClass);
        // A failure in either name gives ERROR_INVALID_PARAMETER before anything is created.
        if (!sub.ok() || !cls.ok()) {
            return ERROR_INVALID_PARAMETER;
        }
        return CreateKey(hKey, sub.value, cls.value, dwOptions, samDesired, lpSecurityAttributes,
                         phkResult, lpdwDisposition);
    });
}

WINBASEAPI LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    return GuardError([&] { return reg::CloseKey(hKey); });
}

// The answer therefore reports only whether the handle is valid and its key still exists.
WINBASEAPI LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    // Every change is committed durably when it is made; there is nothing left to flush.
    return GuardError([&] { return reg::CheckKey(hKey); });
}

WINBASEAPI LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                           LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A buffer without a size pointer is refused because CopyOut would dereference the null size.
    // When both are null, the call only checks that the value exists and can still report its
    // type.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        // The performance-data pseudo key is not stored in the layers; its values come from a
        // separate query by name.
        auto value = hKey == HKEY_PERFORMANCE_DATA ? reg::QueryPerformanceData(View(lpValueName))
                                                   : reg::QueryValue(hKey, View(lpValueName));
        if (!value.ok()) {
            return value.error;
        }
        if (lpType != nullptr) {
            *lpType = value.value.type;
        }
        return CopyOut(value.value.data, lpData, lpcbData);
    });
}

WINBASEAPI LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                           LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto name = Widen(lpValueName);
        if (!name.ok()) {
            return name.error;
        }
        auto value = reg::QueryValue(hKey, name.value);
        if (!value.ok()) {
            return value.error;
        }
        if (lpType != nullptr) {
            *lpType = value.value.type;
        }
        std::vector<BYTE>& bytes = value.value.data;
        // Converting to UTF-8 before CopyOut means a size query reports the narrow length. For
        // example, "ab" stored as 4 UTF-16 bytes comes back as 2 bytes. An odd trailing byte is
        // dropped by the halving.
        if (IsStringType(value.value.type)) {
            std::u16string text(bytes.size() / 2, u'\0');
            std::memcpy(text.data(), bytes.data(), text.size() * 2);
            auto narrow = win32::Utf16ToUtf8(text);
            // Unlike the name conversion, a data conversion failure returns the converter's own
            // error.
            if (!narrow.ok()) {
                return narrow.error;
            }
            bytes.assign(narrow.value.begin(), narrow.value.end());
        }
        return CopyOut(bytes, lpData, lpcbData);
    });
}

WINBASEAPI LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                         DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError(
        [&] { return reg::SetValue(hKey, View(lpValueName), dwType, lpData, cbData); });
}

WINBASEAPI LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                         DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // A null buffer with a nonzero size is refused before the name is even converted.
    if (lpData == nullptr && cbData > 0) {
        return ERROR_NOACCESS;
    }
    return GuardError([&]() -> DWORD {
        auto name = Widen(lpValueName);
        if (!name.ok()) {
            return name.error;
        }
        // Non-string data, and empty data of any type, are stored byte for byte without
        // conversion.
        if (!IsStringType(dwType) || cbData == 0) {
            return reg::SetValue(hKey, name.value, dwType, lpData, cbData);
        }
        auto wide =
            win32::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
        if (!wide.ok()) {
            return wide.error;
        }
        // The stored size is counted in UTF-16 bytes. For example, "ab" given as 2 bytes becomes 2
        // units, which is 4 bytes.
        return reg::SetValue(hKey, name.value, dwType,
                             reinterpret_cast<const BYTE*>(wide.value.data()),
                             wide.value.size() * sizeof(WCHAR));
    });
}

WINBASEAPI LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return GuardError([&] { return reg::DeleteValue(hKey, View(lpValueName)); });
}

// A name that is not valid UTF-8 deletes nothing and returns ERROR_INVALID_PARAMETER.
WINBASEAPI LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return GuardError([&]() -> DWORD {
        auto name = Widen(lpValueName);
        return name.ok() ? reg::DeleteValue(hKey, name.value) : name.error;
    });
}

WINBASEAPI LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                        LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                        PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto name = reg::EnumKey(hKey, dwIndex, lpftLastWriteTime);
        if (!name.ok()) {
            return name.error;
        }
        // If the name buffer is short, this returns ERROR_MORE_DATA before the class outputs are
        // touched.
        if (DWORD e = CopyName(name.value, lpName, lpcchName)) {
            return e;
        }
        // Keys carry no class here, so a class buffer with room is always given an empty string. A
        // zero-length class buffer is left as it is.
        if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
            lpClass[0] = u'\0';
            *lpcchClass = 0;
        }
        return ERROR_SUCCESS;
    });
}

WINBASEAPI LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                        LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto value = reg::EnumValue(hKey, dwIndex);
        if (!value.ok()) {
            return value.error;
        }
        // The name is copied first, so a short name buffer returns ERROR_MORE_DATA before type or
        // data are written. A short data buffer fails only after the name and type are filled in.
        if (DWORD e = CopyName(value.value.name, lpValueName, lpcchValueName)) {
            return e;
        }
        if (lpType != nullptr) {
            *lpType = value.value.type;
        }
        return CopyOut(value.value.data, lpData, lpcbData);
    });
}

WINBASEAPI LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                           LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                           LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                           LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                           PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto info = reg::QueryInfo(hKey);
        if (!info.ok()) {
            return info.error;
        }
        // Every count output is optional; a null pointer just skips that field.
        auto put = [](LPDWORD out, DWORD v) {
            if (out != nullptr)
                *out = v;
        };
        // Class data is always reported empty: its length and its maximum are both 0.
        if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
            lpClass[0] = u'\0';
        }
        put(lpcchClass, 0);
        put(lpcSubKeys, info.value.subKeys);
        // KeyInfo holds these lengths in characters, despite the byte-style parameter names.
        put(lpcbMaxSubKeyLen, info.value.maxSubKeyLength);
        put(lpcbMaxClassLen, 0);
        put(lpcValues, info.value.values);
        put(lpcbMaxValueNameLen, info.value.maxValueNameLength);
        put(lpcbMaxValueLen, info.value.maxValueLength);
        put(lpcbSecurityDescriptor, info.value.securityLength);
        if (lpftLastWriteTime != nullptr) {
            *lpftLastWriteTime = info.value.lastWrite;
        }
        return ERROR_SUCCESS;
    });
}

WINBASEAPI LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // A view selector of 0 passes no view flag to DeleteKey.
    return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

WINBASEAPI LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                          DWORD Reserved) {
    // Unlike RegDeleteTreeW, a null subkey name is refused rather than treated as empty.
    if (lpSubKey == nullptr || Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&] { return reg::DeleteKey(hKey, lpSubKey, samDesired); });
}

WINBASEAPI LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    // Passing `includeSelf` as false means a null or empty name clears everything below hKey but
    // keeps hKey's key.
    return GuardError([&] { return reg::DeleteTree(hKey, View(lpSubKey), false); });
}

WINBASEAPI DWORD WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey) {
    // Passing `includeSelf` as true means an empty name also removes the key named by hkey itself.
    return GuardError([&] { return reg::DeleteTree(hkey, View(pszSubKey), true); });
}

WINBASEAPI LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                            LPDWORD lpcbSecurityDescriptor) {
    if (lpcbSecurityDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError([&]() -> DWORD {
        auto sd = reg::GetKeySecurity(hKey, SecurityInformation);
        if (!sd.ok()) {
            return sd.error;
        }
        DWORD needed = static_cast<DWORD>(sd.value.size());
        // Unlike CopyOut, a missing buffer is not a successful size query. For a 20-byte
        // descriptor and *lpcbSecurityDescriptor 0, the size becomes 20 and
        // ERROR_INSUFFICIENT_BUFFER is returned.
        if (pSecurityDescriptor == nullptr || *lpcbSecurityDescriptor < needed) {
            *lpcbSecurityDescriptor = needed;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(pSecurityDescriptor, sd.value.data(), needed);
        *lpcbSecurityDescriptor = needed;
        return ERROR_SUCCESS;
    });
}

WINBASEAPI LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    if (pSecurityDescriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return GuardError(
        [&] { return reg::SetKeySecurity(hKey, SecurityInformation, pSecurityDescriptor); });
}

// Every notification argument is ignored. A bad handle gets CheckKey's error, so
// ERROR_NOT_SUPPORTED is returned only for a valid key.
WINBASEAPI LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL, DWORD, HANDLE, BOOL) {
    return GuardError([&]() -> DWORD {
        DWORD e = reg::CheckKey(hKey);
        return e != ERROR_SUCCESS ? e : ERROR_NOT_SUPPORTED;
    });
}
