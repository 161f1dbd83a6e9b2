// Base services the system uses beyond the area headers: copying and moving files, the
// current directory, the module file name and the private-profile (INI) functions.
#pragma once

#include "minwindef.h"

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

WINBASEAPI BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                 BOOL bFailIfExists);
// MOVEFILE_WRITE_THROUGH: the call returns once the new name is on the disk (the target's folder
// is flushed after the rename).
WINBASEAPI BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                   DWORD dwFlags);
WINBASEAPI BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);

WINBASEAPI DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
WINBASEAPI BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);

// The full path of a loaded module; a null module names the process image.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Private-profile (INI) files. The files are UTF-8 text with CRLF line ends; sections and keys
// compare without regard to case and the first occurrence wins. A file name without a folder
// names a file in the machine's Windows folder.
WINBASEAPI DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                 LPCWSTR lpDefault, LPWSTR lpReturnedString,
                                                 DWORD nSize, LPCWSTR lpFileName);
WINBASEAPI UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault,
                                             LPCWSTR lpFileName);
WINBASEAPI BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName,
                                                  LPCWSTR lpString, LPCWSTR lpFileName);
WINBASEAPI BOOL WINAPI GetPrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey,
                                                LPVOID lpStruct, UINT uSizeStruct, LPCWSTR szFile);
WINBASEAPI BOOL WINAPI WritePrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey,
                                                  LPVOID lpStruct, UINT uSizeStruct,
                                                  LPCWSTR szFile);

// Global atoms: names every process of the machine shares (kept under the machine root).
// Differences from Windows: atoms are never deleted and carry no reference count; integer
// atoms ("#123") are not supported (ERROR_NOT_SUPPORTED).
WINBASEAPI ATOM WINAPI GlobalAddAtomW(LPCWSTR lpString);
WINBASEAPI ATOM WINAPI GlobalFindAtomW(LPCWSTR lpString);
// The name of an atom as first added ("#<n>" for an integer atom), cut to nSize - 1 characters
// (ERROR_INSUFFICIENT_BUFFER); 0 with ERROR_INVALID_HANDLE for an atom nobody added.
WINBASEAPI UINT WINAPI GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize);

#define PROCESS_NAME_NATIVE 0x00000001

// The full path of a process's program (the target of /proc/<pid>/exe). *lpdwSize is the buffer
// size in characters in and the path length out. ERROR_ACCESS_DENIED when the caller may not
// inspect the process, ERROR_INSUFFICIENT_BUFFER when the buffer is short.
// Differences from Windows: PROCESS_NAME_NATIVE fails with ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName,
                                                  PDWORD lpdwSize);
