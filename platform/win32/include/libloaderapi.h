// Loading shared libraries and finding their code.
//
// A library is opened once and loaded from that open descriptor, so whatever checked the file
// (ZelLoadLibraryVerifiedW) and the loader see the same file even if its path is replaced in
// between. A module handle is the loader's handle of the library.
//
// Differences from Windows: paths are Linux paths ('\' is taken as '/', "\\?\" is dropped); a
// bare file name is looked up in the program's folder only (after
// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): in the machine's system folder only);
// DONT_RESOLVE_DLL_REFERENCES and the data-file and image-resource flags fail with
// ERROR_NOT_SUPPORTED; the search-path flags change nothing, since a library's dependencies are
// found by the system loader.
#pragma once

#include "minwindef.h"

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100u
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200u
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400u
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000u

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// lpModuleName: null for the program; a full path or a file name (compared without regard to
// case) of a loaded library; with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, an address inside it.
// Restricts the process-wide search for libraries named without a folder.
// Differences from Windows: only LOAD_LIBRARY_SEARCH_SYSTEM32 is supported (other valid flags
// fail with ERROR_NOT_SUPPORTED); the setting cannot be undone; a library's own dependencies are
// still found by the system loader.
WINBASEAPI BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags);
// A loaded module by name, without taking a reference. "kernel32.dll" (any case) names this
// layer's own library, where GetProcAddress finds the Windows functions it implements.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The path a module was loaded from (null: the program's own path).
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Layer extension (not a Windows function): decides whether an opened library may be loaded.
// `openedPath` names exactly the file the loader opened ("/proc/self/fd/N"); `libFileName` is
// the name the caller gave. Returns 0 to load, else the error the load fails with.
typedef DWORD (*PZEL_LOAD_VERIFIER)(LPCWSTR openedPath, LPCWSTR libFileName, void* context);

// Layer extension: LoadLibraryExW that opens the file, asks `verifier` about that open file and
// loads it from the same descriptor only when the verifier returns 0 (else null, with the
// verifier's answer as the last error). A library already loaded from the same file is still
// verified again.
WINBASEAPI HMODULE WINAPI ZelLoadLibraryVerifiedW(LPCWSTR lpLibFileName, DWORD dwFlags,
                                                  PZEL_LOAD_VERIFIER verifier, void* context);
