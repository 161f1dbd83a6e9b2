// The system's handle to one open registry key: a thin front whose every operation forwards
// to a shared implementation object (plain, or the scrambled form of CObfuscatedRegKey).
// Results are Win32 error numbers. The key is closed when the CRegKey dies.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "foundation/registry/CRegKeyImpl.h"

namespace Ambertide {

class CRegKey {
public:
    CRegKey();
    // Uses `impl`; an empty pointer is replaced by a new plain implementation.
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
    virtual ~CRegKey();
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    virtual LONG QueryValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* bytes);
    virtual LONG SetValue(LPCWSTR valueName, DWORD type, const void* data, ULONG bytes);
    virtual LONG SetGUIDValue(LPCWSTR valueName, REFGUID guid);
    virtual LONG SetBinaryValue(LPCWSTR valueName, const void* data, ULONG bytes);
    virtual LONG SetDWORDValue(LPCWSTR valueName, DWORD value);
    virtual LONG SetQWORDValue(LPCWSTR valueName, ULONGLONG value);
    virtual LONG SetStringValue(LPCWSTR valueName, LPCWSTR value, DWORD type = REG_SZ);
    virtual LONG SetMultiStringValue(LPCWSTR valueName, LPCWSTR value);
    virtual LONG QueryGUIDValue(LPCWSTR valueName, GUID& guid);
    virtual LONG QueryBinaryValue(LPCWSTR valueName, void* data, ULONG* bytes);
    virtual LONG QueryDWORDValue(LPCWSTR valueName, DWORD& value);
    virtual LONG QueryQWORDValue(LPCWSTR valueName, ULONGLONG& value);
    virtual LONG QueryString(LPCWSTR valueName, std::u16string& value);
    virtual LONG QueryStringValue(LPCWSTR valueName, LPWSTR value, ULONG* chars);
    virtual LONG QueryMultiStringValue(LPCWSTR valueName, LPWSTR value, ULONG* chars);
    virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, LPDWORD bytes);
    virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd);
    virtual LONG Create(HKEY parent, LPCWSTR keyName, LPWSTR keyClass = nullptr,
                        DWORD options = REG_OPTION_NON_VOLATILE,
                        REGSAM access = KEY_READ | KEY_WRITE,
                        LPSECURITY_ATTRIBUTES attributes = nullptr, LPDWORD disposition = nullptr);
    virtual LONG Open(HKEY parent, LPCWSTR keyName, REGSAM access = KEY_READ | KEY_WRITE);
    virtual LONG Flush();
    virtual LONG EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite = nullptr);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event,
                                      BOOL asynchronous = TRUE);
    virtual LONG DeleteSubKey(LPCWSTR keyName);
    virtual LONG RecurseDeleteKey(LPCWSTR keyName);
    virtual LONG DeleteValue(LPCWSTR valueName);
    virtual LONG ResetKeySecurity(bool recurse);

    HKEY GetHKEY() const;
    // Takes over `key` (a key held before is neither closed nor reported).
    void Attach(HKEY key);
    // Gives up the key without closing it.
    HKEY Detach();

protected:
    std::shared_ptr<internal::CRegKeyImpl> m_impl;
};

}  // namespace Ambertide
