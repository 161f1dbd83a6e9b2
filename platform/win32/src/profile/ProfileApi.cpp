// The exported private-profile functions over profile/Profile.h.
#include <algorithm>
#include <vector>

#include "winbase.h"

#include "base/ExportGuard.h"
#include "profile/Profile.h"

namespace {

namespace profile = win32::profile;

// Copies a list of names, each terminated, with one more terminator at the end; a list that does
// not fit is cut and ends in two terminators, and the result is nSize - 2 (Windows' rule).
DWORD CopyOutList(const std::vector<std::u16string>& names, LPWSTR out, DWORD nSize) {
    // For the names "ab" and "c", all is "ab\0c\0", which has size 5. With nSize 6 it fits and 5
    // is returned. With nSize 5, the first three characters "ab\0" are copied, followed by two
    // terminators, and 3 is returned. An empty list writes a single terminator and returns 0.
    std::u16string all;
    for (const auto& n : names) {
        all += n;
        all.push_back(u'\0');
    }
    if (all.size() + 1 <= nSize) {
        std::copy(all.begin(), all.end(), out);
        out[all.size()] = u'\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(all.size());
    }
    // With nSize 1 only one terminator fits. nSize 0 never gets here, because
    // GetPrivateProfileStringW rejects it first.
    if (nSize < 2) {
        out[0] = u'\0';
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    std::copy(all.begin(), all.begin() + (nSize - 2), out);
    out[nSize - 2] = u'\0';
    out[nSize - 1] = u'\0';
    SetLastError(ERROR_MORE_DATA);
    return nSize - 2;
}

// Copies one text, cut to nSize - 1 characters when it does not fit (ERROR_MORE_DATA).
DWORD CopyOutText(std::u16string_view text, LPWSTR out, DWORD nSize, DWORD errorWhenFits) {
    // nSize must be at least 1, or nSize - 1 would wrap around. For "hello" with nSize 4, n is 3,
    // "hel" is written, and the last error is ERROR_MORE_DATA.
    const size_t n = std::min<size_t>(text.size(), nSize - 1);
    std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), out);
    out[n] = u'\0';
    SetLastError(n < text.size() ? ERROR_MORE_DATA : errorWhenFits);
    return static_cast<DWORD>(n);
}

// A null pointer means absent, which leads to a delete, while an empty string is written as an
// empty value.
std::optional<std::u16string_view> Optional(LPCWSTR s) {
    return s == nullptr ? std::nullopt : std::optional<std::u16string_view>(s);
}

}  // namespace

// Differences from Windows: files are UTF-8 only (a UTF-16 file is not recognised); there is
// no registry mapping of profile files.
WINBASEAPI DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                 LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                                 DWORD nSize, LPCWSTR lpFileName) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        // Checked before anything is written, since every later path writes at least one
        // terminator.
        if (lpReturnedString == nullptr || nSize == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto path = profile::ProfilePath(lpFileName, false);
        if (!path.ok()) {
            lpReturnedString[0] = u'\0';
            SetLastError(path.error);
            return 0;
        }
        // A null section lists the file's section names, and a null key lists the key names of
        // that section.
        if (lpAppName == nullptr || lpKeyName == nullptr) {
            auto names = lpAppName == nullptr ? profile::SectionNames(path.value)
                                              : profile::KeyNames(path.value, lpAppName);
            if (!names.ok()) {
                // A failed listing writes an empty list; its error is set after CopyOutList,
                // because CopyOutList sets the last error too.
                names.value.clear();
            }
            const DWORD n = CopyOutList(names.value, lpReturnedString, nSize);
            if (!names.ok()) {
                SetLastError(names.error);
            }
            return n;
        }
        auto value = profile::ReadValue(path.value, lpAppName, lpKeyName);
        if (value.ok()) {
            return CopyOutText(value.value, lpReturnedString, nSize, ERROR_SUCCESS);
        }
        // The default loses its trailing blanks, as on Windows.
        std::u16string_view fallback = lpDefault == nullptr ? u"" : lpDefault;
        // Only spaces are removed, not tabs.
        while (!fallback.empty() && fallback.back() == u' ') {
            fallback.remove_suffix(1);
        }
        // When the default fits, the last error is the lookup's failure, such as
        // ERROR_FILE_NOT_FOUND.
        return CopyOutText(fallback, lpReturnedString, nSize, value.error);
    });
}

WINBASEAPI UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                             LPCWSTR lpFileName) {
    // Every failure returns nDefault unchanged.
    return win32::GuardExport<UINT>(static_cast<UINT>(nDefault), [&]() -> UINT {
        if (lpAppName == nullptr || lpKeyName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return static_cast<UINT>(nDefault);
        }
        auto path = profile::ProfilePath(lpFileName, false);
        auto value = path.ok() ? profile::ReadValue(path.value, lpAppName, lpKeyName)
                               : win32::Result<std::u16string>::Fail(path.error);
        if (!value.ok()) {
            SetLastError(value.error);
            return static_cast<UINT>(nDefault);
        }
        // The leading decimal digits, with an optional sign; no digits give 0.
        const std::u16string& v = value.value;
        // For "-12abc", i becomes 1, result becomes 12, and 0u - 12 returns 4294967284, which
        // reads as -12 as an INT. "+7" gives 7 and "abc" gives 0. Larger numbers wrap modulo 2^32.
        size_t i = 0;
        const bool negative = !v.empty() && v[0] == u'-';
        if (!v.empty() && (v[0] == u'-' || v[0] == u'+')) {
            ++i;
        }
        uint32_t result = 0;
        for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
            result = result * 10u + static_cast<uint32_t>(v[i] - u'0');
        }
        SetLastError(ERROR_SUCCESS);
        return negative ? 0u - result : result;
    });
}

// Differences from Windows: a value, key or section that would add lines to the file is refused
// with ERROR_INVALID_PARAMETER (see Profile.h).
WINBASEAPI BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                  LPCWSTR lpString, LPCWSTR lpFileName) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // A null key deletes the whole section, and a null string deletes the key; both reach
        // WriteEntry as nullopt through Optional.
        if (lpAppName == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        auto path = profile::ProfilePath(lpFileName, true);
        if (!path.ok()) {
            return win32::Finish(path.error);
        }
        return win32::Finish(
            profile::WriteEntry(path.value, lpAppName, Optional(lpKeyName), Optional(lpString)));
    });
}

WINBASEAPI BOOL WINAPI GetPrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey,
                                                LPVOID lpStruct, UINT uSizeStruct, LPCWSTR szFile) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // A null lpStruct is allowed only with size 0. The stored text must then be two hex digits
        // holding a zero sum, such as "00".
        if (lpszSection == nullptr || lpszKey == nullptr ||
            (lpStruct == nullptr && uSizeStruct > 0)) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        auto path = profile::ProfilePath(szFile, false);
        auto value = path.ok() ? profile::ReadValue(path.value, lpszSection, lpszKey)
                               : win32::Result<std::u16string>::Fail(path.error);
        if (!value.ok()) {
            return win32::Finish(value.error);
        }
        return win32::Finish(
            profile::DecodeStruct(value.value, static_cast<uint8_t*>(lpStruct), uSizeStruct));
    });
}

// A null struct deletes the key.
WINBASEAPI BOOL WINAPI WritePrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey,
                                                  LPVOID lpStruct, UINT uSizeStruct,
                                                  LPCWSTR szFile) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (lpszSection == nullptr || lpszKey == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        auto path = profile::ProfilePath(szFile, true);
        if (!path.ok()) {
            return win32::Finish(path.error);
        }
        if (lpStruct == nullptr) {
            return win32::Finish(
                profile::WriteEntry(path.value, lpszSection, lpszKey, std::nullopt));
        }
        // The text holds 2 * uSizeStruct + 2 hex digits, so 4 bytes become 10 characters. It has
        // no line break, '=' or ']', so WriteEntry's checks pass.
        const std::u16string text =
            profile::EncodeStruct(static_cast<const uint8_t*>(lpStruct), uSizeStruct);
        return win32::Finish(profile::WriteEntry(path.value, lpszSection, lpszKey, text));
    });
}
