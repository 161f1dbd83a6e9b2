/*
 * Wraps Win32 registry calls around one held HKEY. Open and Create adopt a new handle through
 * TakeKey, which closes the previous one first, and remember the WOW64 view bits of the access
 * mask. DeleteSubKey and RecurseDeleteKey use those bits so deletes address the same view. Every
 * typed setter ends in SetValue and every typed reader in QueryValue, so a subclass overriding
 * those two changes storage for all of them. Close honours a delete-on-close flag by deleting the
 * key's tree before closing it.
 */
#include "foundation/registry/CRegKeyImpl.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/registry/GuidText.h"

namespace Ambertide::internal {

namespace {

// The access-mask bits that select the 64- or 32-bit registry view.
constexpr DWORD kViewMask = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Counts UTF-16 units before the terminator; the text must not be null.
size_t Length(LPCWSTR text) {
    return std::char_traits<char16_t>::length(text);
}

// The least-privilege descriptor of ResetKeySecurity, built with the security functions.
class LeastPrivilegeDescriptor {
public:
    // Builds SIDs for LocalSystem, built-in Administrators and Everyone, then a DACL giving the
    // first two full access and Everyone read access. Each entry is inherited by subkeys. The
    // first failure leaves its GetLastError code in error_.
    LeastPrivilegeDescriptor() {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &system_) ||
            !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                      0, 0, 0, 0, 0, 0, &admins_) ||
            !AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                      &everyone_)) {
            error_ = GetLastError();
            return;
        }
        // The ACL lives in the 128-byte, 4-aligned buffer inside this object, and InitializeAcl is
        // given that size.
        PACL acl = reinterpret_cast<PACL>(acl_);
        const DWORD inherit = CONTAINER_INHERIT_ACE;
        if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, KEY_ALL_ACCESS, system_) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, KEY_ALL_ACCESS, admins_) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, KEY_READ, everyone_) ||
            !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) {
            error_ = GetLastError();
        }
    }
    ~LeastPrivilegeDescriptor() {
        FreeSid(system_);
        FreeSid(admins_);
        FreeSid(everyone_);
    }
    LeastPrivilegeDescriptor(const LeastPrivilegeDescriptor&) = delete;
    LeastPrivilegeDescriptor& operator=(const LeastPrivilegeDescriptor&) = delete;

    DWORD error() const { return error_; }
    PSECURITY_DESCRIPTOR get() { return &sd_; }

private:
    PSID system_ = nullptr;
    PSID admins_ = nullptr;
    PSID everyone_ = nullptr;
    alignas(4) BYTE acl_[128] = {};
    SECURITY_DESCRIPTOR sd_{};
    DWORD error_ = ERROR_SUCCESS;
};

// Sets the DACL on the key itself. With recurse, it walks the subkeys depth-first by rising index,
// returning the first enumeration error or child failure, and success when the enumeration runs
// out.
LONG ApplySecurity(HKEY key, PSECURITY_DESCRIPTOR sd, bool recurse) {
    LONG result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    if (!recurse) {
        return result;
    }
    for (DWORD index = 0; result == ERROR_SUCCESS; ++index) {
        // Subkey names are read into 256 WCHARs.
        WCHAR name[256] = {};
        DWORD chars = 256;
        LONG e = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (e != ERROR_SUCCESS) {
            return e;
        }
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_ALL_ACCESS, &child) != ERROR_SUCCESS) {
            continue;  // a subkey that cannot be opened is skipped
        }
        result = ApplySecurity(child, sd, true);
        RegCloseKey(child);
    }
    return result;
}

}  // namespace

// Only closes the handle. The delete-on-close flag is acted on by Close alone, which the CRegKey
// destructor calls first.
CRegKeyImpl::~CRegKeyImpl() {
    if (m_hKey != nullptr) {
        RegCloseKey(m_hKey);
    }
}

// The one read path for every typed reader below.
LONG CRegKeyImpl::QueryValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* bytes) {
    return RegQueryValueExW(m_hKey, valueName, nullptr, type, static_cast<LPBYTE>(data), bytes);
}

// Null data or zero bytes is refused, so an empty value cannot be written through here or through
// any setter that calls it.
LONG CRegKeyImpl::SetValue(LPCWSTR valueName, DWORD type, const void* data, ULONG bytes) {
    if (data == nullptr || bytes == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegSetValueExW(m_hKey, valueName, 0, type, static_cast<const BYTE*>(data), bytes);
}

// A GUID is stored as REG_SZ text, so it reaches storage through SetStringValue and SetValue.
LONG CRegKeyImpl::SetGUIDValue(LPCWSTR valueName, REFGUID guid) {
    std::u16string text = GuidToText(guid);
    return SetStringValue(valueName, text.c_str(), REG_SZ);
}

LONG CRegKeyImpl::SetBinaryValue(LPCWSTR valueName, const void* data, ULONG bytes) {
    return SetValue(valueName, REG_BINARY, data, bytes);
}

LONG CRegKeyImpl::SetDWORDValue(LPCWSTR valueName, DWORD value) {
    return SetValue(valueName, REG_DWORD, &value, sizeof value);
}

LONG CRegKeyImpl::SetQWORDValue(LPCWSTR valueName, ULONGLONG value) {
    return SetValue(valueName, REG_QWORD, &value, sizeof value);
}

LONG CRegKeyImpl::SetStringValue(LPCWSTR valueName, LPCWSTR value, DWORD type) {
    if (value == nullptr) {
        return ERROR_INVALID_DATA;
    }
    // The size includes the terminator: "ab" gives (2 + 1) * 2 = 6 bytes.
    return SetValue(valueName, type, value,
                    static_cast<ULONG>((Length(value) + 1) * sizeof(WCHAR)));
}

LONG CRegKeyImpl::SetMultiStringValue(LPCWSTR valueName, LPCWSTR value) {
    if (value == nullptr) {
        return ERROR_INVALID_DATA;
    }
    ULONG bytes = 0;
    // Adds each string with its terminator until the empty one, which adds the final terminator.
    // u"a\0bc\0\0" gives 4 + 6 + 2 = 12 bytes, and an empty list u"\0" gives 2.
    for (LPCWSTR p = value;;) {
        size_t length = Length(p);
        bytes += static_cast<ULONG>((length + 1) * sizeof(WCHAR));
        if (length == 0) {
            break;
        }
        p += length + 1;
    }
    return SetValue(valueName, REG_MULTI_SZ, value, bytes);
}

LONG CRegKeyImpl::QueryGUIDValue(LPCWSTR valueName, GUID& guid) {
    // Cleared first, so any failure leaves a zero GUID.
    guid = GUID{};
    WCHAR text[64];
    ULONG chars = 64;
    LONG result = QueryStringValue(valueName, text, &chars);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Text that does not parse as a GUID gives ERROR_INVALID_DATA.
    return GuidFromText(text, guid) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LONG CRegKeyImpl::QueryBinaryValue(LPCWSTR valueName, void* data, ULONG* bytes) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    LONG result = QueryValue(valueName, &type, data, bytes);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The type is checked after the read, so the caller's buffer already holds the data even when
    // ERROR_INVALID_DATA is returned.
    return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Reads a fixed-size value of one type; the caller's variable changes only on success.
template <typename T>
LONG CRegKeyImpl::QueryFixed(LPCWSTR valueName, DWORD wantedType, T& value) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    // Reads into a local so a failure or a wrong type leaves the caller's variable unchanged. A
    // stored value longer than T makes the read fail instead of truncating.
    T read{};
    ULONG bytes = sizeof read;
    LONG result = QueryValue(valueName, &type, &read, &bytes);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    if (type != wantedType) {
        return ERROR_INVALID_DATA;
    }
    value = read;
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryDWORDValue(LPCWSTR valueName, DWORD& value) {
    return QueryFixed(valueName, REG_DWORD, value);
}

LONG CRegKeyImpl::QueryQWORDValue(LPCWSTR valueName, ULONGLONG& value) {
    return QueryFixed(valueName, REG_QWORD, value);
}

LONG CRegKeyImpl::QueryString(LPCWSTR valueName, std::u16string& value) {
    ULONG chars = 0;
    // A null buffer asks only for the size in WCHARs, counting the terminator.
    LONG result = QueryStringValue(valueName, nullptr, &chars);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Room for a terminator even when the stored value has no bytes at all.
    std::vector<WCHAR> buffer;
    try {
        buffer.resize(static_cast<size_t>(chars) + 1);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    chars = static_cast<ULONG>(buffer.size());
    // If the value grew between the two reads, the second read's error is returned as is.
    result = QueryStringValue(valueName, buffer.data(), &chars);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The string ends at the first terminator in the buffer.
    value.assign(buffer.data(), std::char_traits<char16_t>::length(buffer.data()));
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryStringValue(LPCWSTR valueName, LPWSTR value, ULONG* chars) {
    if (m_hKey == nullptr || chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // *chars is a count of WCHARs in both directions. It is zeroed first, so errors other than
    // ERROR_MORE_DATA report 0.
    const ULONG capacity = *chars;
    ULONG bytes = capacity * sizeof(WCHAR);
    *chars = 0;
    DWORD type = 0;
    LONG result = QueryValue(valueName, &type, value, &bytes);
    if (result != ERROR_SUCCESS) {
        if (result == ERROR_MORE_DATA) {
            *chars = (bytes + 1) / sizeof(WCHAR);  // the room the caller needs
        }
        return result;
    }
    // REG_EXPAND_SZ is accepted and returned unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return ERROR_INVALID_DATA;
    }
    if (value != nullptr) {
        // A value stored with no bytes reads as an empty string when there is room for its
        // terminator.
        if (bytes == 0) {
            if (capacity > 0) {
                value[0] = u'\0';
            }
        } else if (bytes % sizeof(WCHAR) != 0 || value[bytes / sizeof(WCHAR) - 1] != u'\0') {
            return ERROR_INVALID_DATA;
        }
    }
    *chars = bytes / sizeof(WCHAR);
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryMultiStringValue(LPCWSTR valueName, LPWSTR value, ULONG* chars) {
    if (chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // A buffer must have room for at least the list's two terminators.
    if (value != nullptr && *chars < 2) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    ULONG bytes = *chars * sizeof(WCHAR);
    *chars = 0;
    DWORD type = 0;
    LONG result = QueryValue(valueName, &type, value, &bytes);
    if (result != ERROR_SUCCESS) {
        if (result == ERROR_MORE_DATA) {
            *chars = (bytes + 1) / sizeof(WCHAR);
        }
        return result;
    }
    if (type != REG_MULTI_SZ) {
        return ERROR_INVALID_DATA;
    }
    if (value != nullptr) {
        ULONG count = bytes / sizeof(WCHAR);
        // The list must end in two terminators: u"a\0\0" (3 chars) passes, u"a\0" does not.
        if (bytes % sizeof(WCHAR) != 0 || count < 2 || value[count - 1] != u'\0' ||
            value[count - 2] != u'\0') {
            return ERROR_INVALID_DATA;
        }
    }
    *chars = bytes / sizeof(WCHAR);
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                                 LPDWORD bytes) {
    if (m_hKey == nullptr || bytes == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegGetKeySecurity(m_hKey, info, sd, bytes);
}

LONG CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
    if (m_hKey == nullptr || sd == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegSetKeySecurity(m_hKey, info, sd);
}

// Closes the held key first, so its delete-on-close is honoured, then adopts the new one. The
// result is Close's, so a close error can be returned while the new key is held.
LONG CRegKeyImpl::TakeKey(HKEY key, REGSAM access) {
    LONG result = Close();
    m_hKey = key;
    m_viewBits = access & kViewMask;
    m_deleteOnClose = 0;
    return result;
}

LONG CRegKeyImpl::Create(HKEY parent, LPCWSTR keyName, LPWSTR keyClass, DWORD options,
                         REGSAM access, LPSECURITY_ATTRIBUTES attributes, LPDWORD disposition) {
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(parent, keyName, 0, keyClass, options, access, attributes, &key,
                                  disposition);
    if (result != ERROR_SUCCESS) {
        return result;  // the key held before stays open and untouched
    }
    return TakeKey(key, access);
}

LONG CRegKeyImpl::Open(HKEY parent, LPCWSTR keyName, REGSAM access) {
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(parent, keyName, 0, access, &key);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    return TakeKey(key, access);
}

LONG CRegKeyImpl::Close() {
    if (m_hKey == nullptr) {
        m_viewBits = 0;
        return ERROR_SUCCESS;
    }
    if (m_deleteOnClose != 0) {
        // Deletes the key's whole tree by passing an empty subkey name, before its handle is
        // closed.
        SHDeleteKeyW(m_hKey, u"");
        m_deleteOnClose = 0;
    }
    LONG result = RegCloseKey(m_hKey);
    m_hKey = nullptr;
    m_viewBits = 0;
    return result;
}

LONG CRegKeyImpl::Flush() {
    return m_hKey == nullptr ? ERROR_INVALID_PARAMETER : RegFlushKey(m_hKey);
}

// Clears all state without closing, so the delete-on-close request is dropped along with the
// handle.
HKEY CRegKeyImpl::Detach() {
    HKEY key = m_hKey;
    m_hKey = nullptr;
    m_viewBits = 0;
    m_deleteOnClose = 0;
    return key;
}

void CRegKeyImpl::Attach(HKEY key) {
    m_hKey = key;
    // An attached key has no known view bits, so deletes use the default view.
    m_viewBits = 0;
    m_deleteOnClose = 0;
}

LONG CRegKeyImpl::EnumKey(DWORD index, LPWSTR name, LPDWORD chars, FILETIME* lastWrite) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Gives the call somewhere to write the time when the caller wants none.
    FILETIME local{};
    return RegEnumKeyExW(m_hKey, index, name, chars, nullptr, nullptr, nullptr,
                         lastWrite != nullptr ? lastWrite : &local);
}

LONG CRegKeyImpl::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event,
                                       BOOL asynchronous) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegNotifyChangeKeyValue(m_hKey, watchSubtree, filter, event, asynchronous);
}

LONG CRegKeyImpl::DeleteSubKey(LPCWSTR keyName) {
    if (m_hKey == nullptr || keyName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // Uses the view the key was opened in. Win32 deletes a key this way only when it has no
    // subkeys, which is why RecurseDeleteKey empties it first.
    return RegDeleteKeyExW(m_hKey, keyName, m_viewBits, 0);
}

LONG CRegKeyImpl::RecurseDeleteKey(LPCWSTR keyName) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The child is opened in a temporary implementation, in the same view, so this object's handle
    // is not replaced.
    CRegKeyImpl temp;
    LONG result = temp.Open(m_hKey, keyName, m_viewBits | KEY_READ | KEY_WRITE);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    for (;;) {
        WCHAR name[256];
        DWORD chars = 256;
        // Always takes index 0, since each deletion shifts the remaining subkeys down. For a key
        // with subkeys B and C, B's tree goes first, then C's, then enumeration fails and the loop
        // ends.
        if (temp.EnumKey(0, name, &chars) != ERROR_SUCCESS) {
            break;
        }
        result = temp.RecurseDeleteKey(name);
        if (result != ERROR_SUCCESS) {
            return result;
        }
    }
    // The child's handle is closed before the child itself is deleted.
    temp.Close();
    return DeleteSubKey(keyName);
}

LONG CRegKeyImpl::DeleteValue(LPCWSTR valueName) {
    if (m_hKey == nullptr || valueName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return RegDeleteValueW(m_hKey, valueName);
}

LONG CRegKeyImpl::ResetKeySecurity(bool recurse) {
    if (m_hKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // A new descriptor is built for each call; a failure while building it is returned as its
    // Win32 code.
    LeastPrivilegeDescriptor sd;
    if (sd.error() != ERROR_SUCCESS) {
        return static_cast<LONG>(sd.error());
    }
    return ApplySecurity(m_hKey, sd.get(), recurse);
}

void CRegKeyImpl::SetDeleteOnClose(DWORD deleteOnClose) {
    // A nonzero value makes Close delete the key's tree before closing it; Open, Create, Attach
    // and Detach reset it to 0.
    m_deleteOnClose = deleteOnClose;
}

DWORD CRegKeyImpl::IsDeleteOnClose() {
    return m_deleteOnClose;
}

}  // namespace Ambertide::internal
