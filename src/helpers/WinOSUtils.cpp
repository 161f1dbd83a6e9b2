/*
 * Defines most of the WinOSUtils wrapper slots; the COM, version, short path, URL, UI language and
 * atom slots are in WinOSUtilsOtherAreas.cpp. Each body calls the Win32 function of the same name
 * through the global scope and returns its result unchanged, with no checking, logging or
 * translation of errors. Callers such as CUserModeDetection reach these bodies only through
 * virtual calls, so a subclass that overrides a slot replaces that system call for every caller.
 * Nothing is stored between calls. Any handle, buffer or block the system hands back belongs to
 * the caller, who releases it through the matching slot.
 */
#include "helpers/WinOSUtils.h"

namespace ZelCommon {

// Defined here rather than in the header; being virtual, it lets a WinOSUtils pointer delete any
// subclass, such as a test double, correctly.
WinOSUtils::~WinOSUtils() = default;

DWORD WinOSUtils::WTSGetActiveConsoleSessionId() {
    // The :: prefix is needed in every body: without it the name would resolve to this virtual
    // member and the call would recurse without end.
    return ::WTSGetActiveConsoleSessionId();
}

BOOL WinOSUtils::WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
    // On the real system this fails with 1314 unless the caller holds the TCB privilege, which
    // LocalSystem has; the token written to *token is the caller's to close.
    return ::WTSQueryUserToken(sessionId, token);
}

BOOL WinOSUtils::DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess,
                                  LPSECURITY_ATTRIBUTES tokenAttributes,
                                  SECURITY_IMPERSONATION_LEVEL impersonationLevel,
                                  TOKEN_TYPE tokenType, PHANDLE newToken) {
    // The new token is a separate handle from the existing one, and the caller must close both.
    return ::DuplicateTokenEx(existingToken, desiredAccess, tokenAttributes, impersonationLevel,
                              tokenType, newToken);
}

BOOL WinOSUtils::ImpersonateLoggedOnUser(HANDLE token) {
    // Impersonation stays on the calling thread until the RevertToSelf slot is called, so callers
    // pair the two on the same thread.
    return ::ImpersonateLoggedOnUser(token);
}

BOOL WinOSUtils::CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
    // A block made here is released with the DestroyEnvironmentBlock slot, not with LocalFree or
    // delete.
    return ::CreateEnvironmentBlock(environment, token, inherit);
}

BOOL WinOSUtils::CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment,
                                      LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                      LPPROCESS_INFORMATION processInformation) {
    // Both process-creation slots take a writable command line because the system may change it
    // during the call; the process and thread handles in processInformation are the caller's to
    // close.
    return ::CreateProcessAsUserW(token, applicationName, commandLine, processAttributes,
                                  threadAttributes, inheritHandles, creationFlags, environment,
                                  currentDirectory, startupInfo, processInformation);
}

BOOL WinOSUtils::WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                       PWTS_SESSION_INFOW* sessionInfo, DWORD* count) {
    // The array written to *sessionInfo, even when count is 0, is released with the WTSFreeMemory
    // slot.
    return ::WTSEnumerateSessionsW(server, reserved, version, sessionInfo, count);
}

BOOL WinOSUtils::RevertToSelf() {
    return ::RevertToSelf();
}

BOOL WinOSUtils::DestroyEnvironmentBlock(LPVOID environment) {
    return ::DestroyEnvironmentBlock(environment);
}

BOOL WinOSUtils::CloseHandle(HANDLE object) {
    return ::CloseHandle(object);
}

BOOL WinOSUtils::CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                LPSTARTUPINFOW startupInfo,
                                LPPROCESS_INFORMATION processInformation) {
    return ::CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes,
                            inheritHandles, creationFlags, environment, currentDirectory,
                            startupInfo, processInformation);
}

BOOL WinOSUtils::ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    return ::ProcessIdToSessionId(processId, sessionId);
}

// Releases the buffers of both WTSEnumerateSessionsW and WTSQuerySessionInformationW.
void WinOSUtils::WTSFreeMemory(PVOID memory) {
    ::WTSFreeMemory(memory);
}

DWORD WinOSUtils::GetCurrentProcessId() {
    return ::GetCurrentProcessId();
}

BOOL WinOSUtils::WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                             WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                             DWORD* bytesReturned) {
    // The buffer is released through the WTSFreeMemory slot; bytesReturned gives its size, which
    // CUserModeDetection checks before reading it as a WTSINFOEXW.
    return ::WTSQuerySessionInformationW(server, sessionId, infoClass, buffer, bytesReturned);
}

int WinOSUtils::GetClassNameW(HWND window, LPWSTR className, int maxCount) {
    // Answers the number of characters copied, or 0 on failure; a longer name is cut to maxCount -
    // 1 characters plus its terminator.
    return ::GetClassNameW(window, className, maxCount);
}

HWND WinOSUtils::FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return ::FindWindowW(className, windowName);
}

HWND WinOSUtils::GetForegroundWindow() {
    return ::GetForegroundWindow();
}

BOOL WinOSUtils::GetWindowRect(HWND window, LPRECT rect) {
    return ::GetWindowRect(window, rect);
}

HWND WinOSUtils::GetDesktopWindow() {
    return ::GetDesktopWindow();
}

HWND WinOSUtils::GetShellWindow() {
    return ::GetShellWindow();
}

BOOL WinOSUtils::SystemParametersInfoW(UINT action, UINT param, PVOID value, UINT winIni) {
    return ::SystemParametersInfoW(action, param, value, winIni);
}

// The string belongs to the process and must not be freed.
LPWSTR WinOSUtils::GetCommandLineW() {
    return ::GetCommandLineW();
}

// The array is one allocation released with the LocalFree slot; *numArgs gives its length.
LPWSTR* WinOSUtils::CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
    return ::CommandLineToArgvW(commandLine, numArgs);
}

HLOCAL WinOSUtils::LocalFree(HLOCAL memory) {
    return ::LocalFree(memory);
}

BOOL WinOSUtils::SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy,
                              UINT flags) {
    return ::SetWindowPos(window, insertAfter, x, y, cx, cy, flags);
}

BOOL WinOSUtils::GetClientRect(HWND window, LPRECT rect) {
    return ::GetClientRect(window, rect);
}

HANDLE WinOSUtils::OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    return ::OpenMutexW(desiredAccess, inheritHandle, name);
}

DWORD WinOSUtils::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

BOOL WinOSUtils::PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageW(window, message, wParam, lParam);
}

HANDLE WinOSUtils::OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    return ::OpenProcess(desiredAccess, inheritHandle, processId);
}

DWORD WinOSUtils::GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    return ::GetWindowThreadProcessId(window, processId);
}

void WinOSUtils::Sleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
}

// Reads the calling thread's last error, so it must come straight after the failing call, before
// any other call that may reset it.
DWORD WinOSUtils::GetLastError() {
    return ::GetLastError();
}

HANDLE WinOSUtils::CreateEventW(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset,
                                BOOL initialState, LPCWSTR name) {
    return ::CreateEventW(eventAttributes, manualReset, initialState, name);
}

HWND WinOSUtils::FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className,
                               LPCWSTR windowName) {
    return ::FindWindowExW(parent, childAfter, className, windowName);
}

HANDLE WinOSUtils::GetPropW(HWND window, LPCWSTR name) {
    return ::GetPropW(window, name);
}

HANDLE WinOSUtils::OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    return ::OpenEventW(desiredAccess, inheritHandle, name);
}

BOOL WinOSUtils::SetEvent(HANDLE event) {
    return ::SetEvent(event);
}

HANDLE WinOSUtils::CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                      DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
    return ::CreateFileMappingW(file, attributes, protect, maximumSizeHigh, maximumSizeLow, name);
}

LPVOID WinOSUtils::MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh,
                                 DWORD offsetLow, SIZE_T bytesToMap) {
    // A view is released with UnmapViewOfFile, and the mapping handle separately with CloseHandle.
    return ::MapViewOfFile(mapping, desiredAccess, offsetHigh, offsetLow, bytesToMap);
}

HANDLE WinOSUtils::OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    return ::OpenFileMappingW(desiredAccess, inheritHandle, name);
}

BOOL WinOSUtils::UnmapViewOfFile(LPCVOID baseAddress) {
    return ::UnmapViewOfFile(baseAddress);
}

}  // namespace ZelCommon
