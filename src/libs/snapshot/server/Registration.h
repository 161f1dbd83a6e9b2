// The server's registry entries: the class script's keys (both ProgIDs and the class key under
// CLSID) and what type-library registration writes (the library's version key and the
// interface's key), under HKCR or, per user, HKCU\Software\Classes. Removal takes away exactly
// these and never the CLSID key itself.
#pragma once

#include <string>

#include <windows.h>

namespace Glimpsor {

// The first failure (HRESULT_FROM_WIN32 of the registry's error) ends the registration.
HRESULT RegisterServer(const std::u16string& libraryPath, bool perUser);
// Keys that are not there are no error.
HRESULT UnregisterServer(bool perUser);

// Runs fn with the thread's locale set to the system default, restoring the previous one after.
template <typename Fn>
HRESULT WithSystemLocale(Fn&& fn) {
    const LCID previous = GetThreadLocale();
    SetThreadLocale(GetSystemDefaultLCID());
    const HRESULT hr = fn();
    SetThreadLocale(previous);
    return hr;
}

}  // namespace Glimpsor
