// Shell folder functions: known folders by identifier and the older CSIDL numbers. Every folder
// lies under the emulated machine's root (see knownfolders.h for the identifiers).
#pragma once

#include "minwindef.h"
#include "knownfolders.h"

#define KF_FLAG_DEFAULT 0x00000000u
#define KF_FLAG_NO_APPCONTAINER_REDIRECTION 0x00010000u
#define KF_FLAG_CREATE 0x00008000u
#define KF_FLAG_DONT_VERIFY 0x00004000u
#define KF_FLAG_DONT_UNEXPAND 0x00002000u
#define KF_FLAG_NO_ALIAS 0x00001000u
#define KF_FLAG_INIT 0x00000800u
#define KF_FLAG_DEFAULT_PATH 0x00000400u
#define KF_FLAG_NOT_PARENT_RELATIVE 0x00000200u
#define KF_FLAG_SIMPLE_IDLIST 0x00000100u

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// The folder's path (no trailing separator) in memory the caller frees with CoTaskMemFree, also
// when the call fails (the pointer is then null).
// Differences from Windows: only the calling user's folders are known (hToken must be null);
// of the flags, KF_FLAG_CREATE creates the folder, the others that only change how the path is
// looked up are accepted, and the rest fail with E_INVALIDARG.
WINBASEAPI HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken,
                                               PWSTR* ppszPath);
// The folder's path in a buffer of MAX_PATH characters; CSIDL_FLAG_CREATE creates it.
WINBASEAPI HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                           LPWSTR pszPath);

// TRUE when the caller runs with the administrator's rights.
// Differences from Windows: the caller's effective user is root.
WINBASEAPI BOOL WINAPI IsUserAnAdmin(void);

// Frees memory handed out by the shell and COM functions.
WINBASEAPI void WINAPI CoTaskMemFree(LPVOID pv);
