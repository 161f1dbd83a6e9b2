// Running code only from trusted files: the four checks the rest of the system calls.
#pragma once

#include <windows.h>
#include <objbase.h>

// 0 trusted, 5 (ERROR_ACCESS_DENIED) not trusted, 87 (ERROR_INVALID_PARAMETER) for a null or
// empty path.
DWORD IsFileTrusted(LPCWSTR path);

// Loads a library only when it is trusted; the file is checked and loaded through one open
// descriptor. Null with the check's answer as the last error otherwise.
HMODULE TrustedLoadLibraryExW(LPCWSTR path, DWORD flags);

// CoCreateInstance; with a nonzero trust flag the class factory's own code must come from a
// trusted module (E_ACCESSDENIED otherwise).
HRESULT TrustedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                                LPVOID* object, DWORD trustFlag);

// Whether the module that holds a code address is trusted: 0, 5, or 87 when no module holds it.
DWORD IsModuleAtAddressTrusted(const void* address);

// The secure class factory interfaces TrustedCoCreateInstance asks for.
// {FD542581-722E-45BE-BED4-62A1BE46AF03}
inline constexpr GUID IID_IQnClassFactory = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
// {6058502E-6069-43F4-B733-128649A20BD5}
inline constexpr GUID IID_IQnClassFactory_PreComponentization = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

// Their shape: after the three IUnknown operations, the creation operation.
struct IQnClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** object) = 0;

protected:
    ~IQnClassFactory() = default;
};
