// The wrapper slots whose Win32 functions belong to other areas of the Windows layer (COM, the
// version probe, short paths, URL tests, UI language, atoms). Each slot calls its function when
// that area's header is part of the build; until then it answers as an unsupported call does
// (E_NOTIMPL, or failure with ERROR_CALL_NOT_IMPLEMENTED), never a made-up success.
#include "ZelCommon/WinOSUtils.h"

#if __has_include("versionhelpers.h")
#include "versionhelpers.h"
#define ZEL_HAVE_VERSION_HELPERS 1
#endif
#if __has_include("objbase.h")
#include "objbase.h"
#define ZEL_HAVE_COM 1
#endif
#if __has_include("fileapi.h")
#include "fileapi.h"
#define ZEL_HAVE_SHORT_PATHS 1
#endif
#if __has_include("shlwapi.h")
#include "shlwapi.h"
#define ZEL_HAVE_SHLWAPI 1
#endif
#if __has_include("winnls.h")
#include "winnls.h"
#define ZEL_HAVE_WINNLS 1
#endif
// Global atoms are not part of the layer yet.

namespace ZelCommon {
namespace {

template <typename T>
T NotImplemented(T result) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}

}  // namespace

BOOL WinOSUtils::IsWindows8OrGreater() {
#ifdef ZEL_HAVE_VERSION_HELPERS
    return ::IsWindows8OrGreater();
#else
    return NotImplemented<BOOL>(FALSE);
#endif
}

BOOL WinOSUtils::IsWindows7OrGreater() {
#ifdef ZEL_HAVE_VERSION_HELPERS
    return ::IsWindows7OrGreater();
#else
    return NotImplemented<BOOL>(FALSE);
#endif
}

HRESULT WinOSUtils::CoInitializeEx(LPVOID reserved, DWORD coInit) {
#ifdef ZEL_HAVE_COM
    return ::CoInitializeEx(reserved, coInit);
#else
    (void)reserved;
    (void)coInit;
    return E_NOTIMPL;
#endif
}

HRESULT WinOSUtils::CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context,
                                     REFIID interfaceId, LPVOID* object) {
#ifdef ZEL_HAVE_COM
    return ::CoCreateInstance(classId, outer, context, interfaceId, object);
#else
    (void)classId;
    (void)outer;
    (void)context;
    (void)interfaceId;
    if (object != nullptr) {
        *object = nullptr;
    }
    return E_NOTIMPL;
#endif
}

void WinOSUtils::CoUninitialize() {
#ifdef ZEL_HAVE_COM
    ::CoUninitialize();
#endif
}

DWORD WinOSUtils::GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
#ifdef ZEL_HAVE_SHORT_PATHS
    return ::GetShortPathNameW(longPath, shortPath, bufferLength);
#else
    (void)longPath;
    (void)shortPath;
    (void)bufferLength;
    return NotImplemented<DWORD>(0);
#endif
}

BOOL WinOSUtils::PathIsURLW(LPCWSTR path) {
#ifdef ZEL_HAVE_SHLWAPI
    return ::PathIsURLW(path);
#else
    (void)path;
    return NotImplemented<BOOL>(FALSE);
#endif
}

LANGID WinOSUtils::GetUserDefaultUILanguage() {
#ifdef ZEL_HAVE_WINNLS
    return ::GetUserDefaultUILanguage();
#else
    return NotImplemented<LANGID>(0);  // LANG_NEUTRAL: no language known
#endif
}

UINT WinOSUtils::GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
#ifdef ZEL_HAVE_ATOMS
    return ::GlobalGetAtomNameW(atom, buffer, size);
#else
    (void)atom;
    (void)buffer;
    (void)size;
    return NotImplemented<UINT>(0);
#endif
}

}  // namespace ZelCommon
