// The framework's library seam: one call per virtual operation. Libraries are loaded only
// through the trust check, so a file that fails trust validation is never mapped.
#pragma once

#include <windows.h>

namespace Ostrand {

class DllAPI {
public:
    virtual ~DllAPI();
    // TrustedLoadLibraryExW(path, flags 0): *module is the handle, null when the file is not
    // trusted or does not load (logged with the last error). True when a handle came back.
    virtual bool loadLibrary(LPCWSTR path, HMODULE* module);
    virtual FARPROC getProcAddress(HMODULE module, LPCSTR name);
    // False for a null or empty path; else whether IsFileTrusted accepts the file.
    virtual bool isFileTrusted(LPCWSTR path);
    virtual bool freeLibrary(HMODULE module);
    // GetModuleHandleW: no reference is taken.
    virtual HMODULE getModuleHandle(LPCWSTR moduleName);
    virtual bool getModuleHandleEx(DWORD flags, LPCWSTR moduleName, HMODULE* module);
};

}  // namespace Ostrand
