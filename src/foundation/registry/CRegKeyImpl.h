// The implementation behind Ambertide::CRegKey: one open registry key and the Win32 calls on
// it. The typed readers and writers go through the virtual QueryValue and SetValue, so a
// derived implementation that replaces those two (the scrambled form) changes all of them.
#pragma once

#include <string>

#include <windows.h>

namespace Ambertide::internal {

class CRegKeyImpl {
public:
    CRegKeyImpl() = default;
    // Closes a key still held (without the delete-on-close removal, which only Close does).
    virtual ~CRegKeyImpl();
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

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
    virtual LONG Close();
    virtual LONG Flush();
    virtual HKEY Detach();
    virtual void Attach(HKEY key);
    virtual LONG EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite = nullptr);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event,
                                      BOOL asynchronous = TRUE);
    virtual LONG DeleteSubKey(LPCWSTR keyName);
    virtual LONG RecurseDeleteKey(LPCWSTR keyName);
    virtual LONG DeleteValue(LPCWSTR valueName);
    // Gives the key (and, with `recurse`, every subkey) a least-privilege DACL: full access for
    // LocalSystem and Administrators, read access for everyone, inherited by new subkeys.
    virtual LONG ResetKeySecurity(bool recurse);
    virtual void SetDeleteOnClose(DWORD deleteOnClose);
    virtual DWORD IsDeleteOnClose();

    HKEY Handle() const { return m_hKey; }

protected:
    HKEY m_hKey = nullptr;
    DWORD m_viewBits = 0;  // KEY_WOW64_32KEY / KEY_WOW64_64KEY of the last Create or Open
    DWORD m_deleteOnClose = 0;

private:
    LONG TakeKey(HKEY key, REGSAM access);
    template <typename T>
    LONG QueryFixed(LPCWSTR valueName, DWORD wantedType, T& value);
};

}  // namespace Ambertide::internal
