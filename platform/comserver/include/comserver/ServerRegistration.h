// Runs an in-process COM server library's own (un)registration entries, as Windows' regsvr32
// does, after the library passed the same trust check COM activation makes: an unsigned or
// altered library is never loaded, so none of its code (constructors included) runs.
#pragma once

#include <string>

#include <windows.h>

namespace comserver {

// What to run, in the switches of Windows' registration tool.
struct ServerRegistration {
    std::string path;                // the library file
    bool unregister = false;         // /u: DllUnregisterServer (and DllInstall(FALSE, …))
    bool install = false;            // /i[:text]: DllInstall as well
    std::u16string installCommand;   // the text after /i:
    bool skipRegisterEntry = false;  // /n: DllInstall only (needs /i)
};

// The outcome, with a message naming the library and the entry that failed.
struct RegistrationResult {
    HRESULT hr = S_OK;
    std::string message;
};

// Loads the library through the trust check and calls its entries:
//   register:            DllRegisterServer, then DllInstall(TRUE, text) with /i; when DllInstall
//                        fails the registration is undone with DllUnregisterServer.
//   unregister (/u):     DllInstall(FALSE, text) with /i, then DllUnregisterServer.
//   /n:                  only DllInstall.
// Errors: E_INVALIDARG for /n without /i, the trust check's answer for a refused library,
// HRESULT_FROM_WIN32 of the loader's error, CO_E_ERRORINDLL for a missing entry, the entry's
// own failure. Never throws.
RegistrationResult RunServerRegistration(const ServerRegistration& request);

}  // namespace comserver
