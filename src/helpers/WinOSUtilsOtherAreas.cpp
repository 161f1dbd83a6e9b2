// The wrapper slots whose Win32 functions belong to other areas of the Windows layer (COM, the
// version probe, short paths, URL tests, UI language, atoms).
#include "helpers/WinOSUtils.h"

#include "fileapi.h"
#include "objbase.h"
#include "shlwapi.h"
#include "versionhelpers.h"
#include "winbase.h"
#include "winnls.h"

namespace ZelCommon {

BOOL WinOSUtils::IsWindows8OrGreater() {
    return ::IsWindows8OrGreater();
}

BOOL WinOSUtils::IsWindows7OrGreater() {
    return ::IsWindows7OrGreater();
}

HRESULT WinOSUtils::CoInitializeEx(LPVOID reserved, DWORD coInit) {
    return ::CoInitializeEx(reserved, coInit);
}

HRESULT WinOSUtils::CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context,
                                     REFIID interfaceId, LPVOID* object) {
    return ::CoCreateInstance(classId, outer, context, interfaceId, object);
}

void WinOSUtils::CoUninitialize() {
    ::CoUninitialize();
}

DWORD WinOSUtils::GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
    return ::GetShortPathNameW(longPath, shortPath, bufferLength);
}

BOOL WinOSUtils::PathIsURLW(LPCWSTR path) {
    return ::PathIsURLW(path);
}

LANGID WinOSUtils::GetUserDefaultUILanguage() {
    return ::GetUserDefaultUILanguage();
}

UINT WinOSUtils::GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
    return ::GlobalGetAtomNameW(atom, buffer, size);
}

}  // namespace ZelCommon
