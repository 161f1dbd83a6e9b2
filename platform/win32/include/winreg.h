// The registry functions of the Windows API, over the emulated machine's registry database.
// Key and value names compare without regard to (ASCII) case and keep the case they were
// created with; subkeys enumerate in name order, values in creation order. Errors are the
// Windows numbers (2 missing, 5 access, 6 bad handle, 13 bad data, 87, 122, 234, 259, 1018).
#pragma once

#include "minwindef.h"
#include "winnt.h"

typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
// Read-only: RegQueryValueExW answers "Counter 009", the performance counters' English names
// and indexes (REG_MULTI_SZ); nothing else is served under it.
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000004u)))

// Differences from Windows (all functions): REG_OPTION_VOLATILE, REG_OPTION_CREATE_LINK,
// REG_OPTION_BACKUP_RESTORE and REG_OPTION_OPEN_LINK fail with ERROR_NOT_SUPPORTED; the 32-bit
// view redirects HKEY_LOCAL_MACHINE\Software only (HKEY_CURRENT_USER and HKEY_CLASSES_ROOT are
// shared between the views); access is checked by the layer against the process's Linux user.
//
// Who reaches the database: it is readable and writable by the machine's owner alone (root, or
// the user who owns the machine root). The owner's processes open it; every other process's
// calls go to the machine's registry service (start-registry), which serves them as that
// process's user. Such a call fails with ERROR_SERVICE_NOT_ACTIVE (1062) while no service runs.
// Key handles are the process's own; a child made by fork does not share its parent's. The
// service bounds what one user may hold of it (settings/registry.conf under the machine root): a
// write that would make a user hive hold more than its quota fails with ERROR_NOT_ENOUGH_QUOTA
// (1816). A change of several calls holds none of the registry's writes between its calls: the
// service applies it in one short write when it commits. A change that no longer applies then
// (another writer changed what it touched) fails with ERROR_TRANSACTIONAL_CONFLICT (6800), or
// with the error its call answers now; one past its time limits fails with ERROR_TIMEOUT (1460),
// one past its size bound with ERROR_NOT_ENOUGH_MEMORY (8); each is undone whole, its later calls
// answer the same error, and handles its calls opened name no key.

WINBASEAPI LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                        REGSAM samDesired, PHKEY phkResult);
WINBASEAPI LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                        REGSAM samDesired, PHKEY phkResult);
WINBASEAPI LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                          LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition);
WINBASEAPI LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                          DWORD dwOptions, REGSAM samDesired,
                                          const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition);
WINBASEAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);
WINBASEAPI LSTATUS WINAPI RegFlushKey(HKEY hKey);

WINBASEAPI LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                           LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
WINBASEAPI LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                           LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
WINBASEAPI LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                         DWORD dwType, const BYTE* lpData, DWORD cbData);
WINBASEAPI LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                                         DWORD dwType, const BYTE* lpData, DWORD cbData);
WINBASEAPI LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
WINBASEAPI LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

WINBASEAPI LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                        LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                        PFILETIME lpftLastWriteTime);
WINBASEAPI LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName,
                                        LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData);
WINBASEAPI LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass,
                                           LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                           LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                           LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                           PFILETIME lpftLastWriteTime);

// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some). samDesired chooses the
// view (KEY_WOW64_32KEY / KEY_WOW64_64KEY).
WINBASEAPI LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
WINBASEAPI LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                          DWORD Reserved);
// Deletes the subkeys and values of a key (of hKey itself when lpSubKey is null or empty) and,
// for a named subkey, the subkey too.
WINBASEAPI LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a key with everything below it (hKey's own key for an empty name). Declared here, as
// the shell's light-weight helper library has no header of its own in this layer.
WINBASEAPI DWORD WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey);

WINBASEAPI LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                            LPDWORD lpcbSecurityDescriptor);
WINBASEAPI LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor);

// Differences from Windows: change notification is not available; the function answers
// ERROR_NOT_SUPPORTED after checking the handle.
WINBASEAPI LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree,
                                                  DWORD dwNotifyFilter, HANDLE hEvent,
                                                  BOOL fAsynchronous);
