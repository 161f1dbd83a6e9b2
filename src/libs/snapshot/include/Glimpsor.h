// The snapshot COM server's class and interface, as its outside clients use them: create the
// object with the secure class object (TrustedCoCreateInstance) and call CreateSnapshot, which
// answers {"active_process":"…", "running_processes":"…"} as a VT_BSTR.
#pragma once

#include <windows.h>
#include <oaidl.h>

// {0A56C6F4-527A-4E21-96DB-B87B60CF46E3}
inline constexpr CLSID CLSID_CActiveUIProcesses = {
    0x0A56C6F4, 0x527A, 0x4E21, {0x96, 0xDB, 0xB8, 0x7B, 0x60, 0xCF, 0x46, 0xE3}};
// {EA6D9568-F428-4A2A-9A99-69890E25DAEC}
inline constexpr IID IID_ICActiveUIProcesses = {
    0xEA6D9568, 0xF428, 0x4A2A, {0x9A, 0x99, 0x69, 0x89, 0x0E, 0x25, 0xDA, 0xEC}};
// {B04B4641-D25A-4439-BCF0-25759C7449B6}
inline constexpr GUID LIBID_GlimpsorLib = {
    0xB04B4641, 0xD25A, 0x4439, {0xBC, 0xF0, 0x25, 0x75, 0x9C, 0x74, 0x49, 0xB6}};

// Dual interface: CreateSnapshot is also dispatch id 1.
struct ICActiveUIProcesses : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE CreateSnapshot(VARIANT* lpbstrJsonUIProcesses) = 0;

protected:
    ~ICActiveUIProcesses() = default;
};
