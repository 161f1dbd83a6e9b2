/*
 * CRegKey is a front whose every call forwards to the shared CRegKeyImpl in m_impl. Because the
 * plain implementation's typed helpers call the virtual QueryValue and SetValue, an implementation
 * that overrides those two, such as the scrambled one, changes how all of them store data. Holders
 * of the same implementation share one key handle and its state.
 */
#include "foundation/registry/CRegKey.h"

namespace Ambertide {

// The default front uses the plain implementation.
CRegKey::CRegKey() : m_impl(std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : m_impl(impl ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

// Goes through Close, so a delete-on-close request is carried out and the handle is cleared. The
// implementation's own destructor then finds no handle to close, and any other holder of the
// shared implementation sees a closed key.
CRegKey::~CRegKey() {
    m_impl->Close();
}

// All operations below pass their arguments straight through; results are the implementation's
// Win32 codes.
LONG CRegKey::QueryValue(LPCWSTR n, DWORD* t, void* d, ULONG* b) {
    return m_impl->QueryValue(n, t, d, b);
}
LONG CRegKey::SetValue(LPCWSTR n, DWORD t, const void* d, ULONG b) {
    return m_impl->SetValue(n, t, d, b);
}
LONG CRegKey::SetGUIDValue(LPCWSTR n, REFGUID g) {
    return m_impl->SetGUIDValue(n, g);
}
LONG CRegKey::SetBinaryValue(LPCWSTR n, const void* d, ULONG b) {
    return m_impl->SetBinaryValue(n, d, b);
}
LONG CRegKey::SetDWORDValue(LPCWSTR n, DWORD v) {
    return m_impl->SetDWORDValue(n, v);
}
LONG CRegKey::SetQWORDValue(LPCWSTR n, ULONGLONG v) {
    return m_impl->SetQWORDValue(n, v);
}
LONG CRegKey::SetStringValue(LPCWSTR n, LPCWSTR v, DWORD t) {
    return m_impl->SetStringValue(n, v, t);
}
LONG CRegKey::SetMultiStringValue(LPCWSTR n, LPCWSTR v) {
    return m_impl->SetMultiStringValue(n, v);
}
LONG CRegKey::QueryGUIDValue(LPCWSTR n, GUID& g) {
    return m_impl->QueryGUIDValue(n, g);
}
LONG CRegKey::QueryBinaryValue(LPCWSTR n, void* d, ULONG* b) {
    return m_impl->QueryBinaryValue(n, d, b);
}
LONG CRegKey::QueryDWORDValue(LPCWSTR n, DWORD& v) {
    return m_impl->QueryDWORDValue(n, v);
}
LONG CRegKey::QueryQWORDValue(LPCWSTR n, ULONGLONG& v) {
    return m_impl->QueryQWORDValue(n, v);
}
LONG CRegKey::QueryString(LPCWSTR n, std::u16string& v) {
    return m_impl->QueryString(n, v);
}
LONG CRegKey::QueryStringValue(LPCWSTR n, LPWSTR v, ULONG* c) {
    return m_impl->QueryStringValue(n, v, c);
}
LONG CRegKey::QueryMultiStringValue(LPCWSTR n, LPWSTR v, ULONG* c) {
    return m_impl->QueryMultiStringValue(n, v, c);
}
LONG CRegKey::GetKeySecurity(SECURITY_INFORMATION i, PSECURITY_DESCRIPTOR s, LPDWORD b) {
    return m_impl->GetKeySecurity(i, s, b);
}
LONG CRegKey::SetKeySecurity(SECURITY_INFORMATION i, PSECURITY_DESCRIPTOR s) {
    return m_impl->SetKeySecurity(i, s);
}
LONG CRegKey::Create(HKEY p, LPCWSTR n, LPWSTR c, DWORD o, REGSAM a, LPSECURITY_ATTRIBUTES s,
                     LPDWORD d) {
    return m_impl->Create(p, n, c, o, a, s, d);
}
LONG CRegKey::Open(HKEY p, LPCWSTR n, REGSAM a) {
    return m_impl->Open(p, n, a);
}
LONG CRegKey::Flush() {
    return m_impl->Flush();
}
LONG CRegKey::EnumKey(DWORD i, LPWSTR n, LPDWORD c, FILETIME* t) {
    return m_impl->EnumKey(i, n, c, t);
}
LONG CRegKey::NotifyChangeKeyValue(BOOL w, DWORD f, HANDLE e, BOOL a) {
    return m_impl->NotifyChangeKeyValue(w, f, e, a);
}
LONG CRegKey::DeleteSubKey(LPCWSTR n) {
    return m_impl->DeleteSubKey(n);
}
LONG CRegKey::RecurseDeleteKey(LPCWSTR n) {
    return m_impl->RecurseDeleteKey(n);
}
LONG CRegKey::DeleteValue(LPCWSTR n) {
    return m_impl->DeleteValue(n);
}
LONG CRegKey::ResetKeySecurity(bool r) {
    return m_impl->ResetKeySecurity(r);
}

// The handle held by the implementation; null when no key is open.
HKEY CRegKey::GetHKEY() const {
    return m_impl->Handle();
}
// Replaces the held handle directly, without closing the previous one first.
void CRegKey::Attach(HKEY key) {
    m_impl->Attach(key);
}
// After this the caller owns the handle; the destructor will no longer close it.
HKEY CRegKey::Detach() {
    return m_impl->Detach();
}

}  // namespace Ambertide
