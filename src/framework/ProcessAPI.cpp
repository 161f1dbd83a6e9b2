/*
 * Implements ProcessAPI by passing each virtual operation to one Win32 call with its arguments and
 * result unchanged. Callers and test doubles therefore see the same BOOL, HANDLE and DWORD values
 * the system returns. Errors are not translated. A caller that gets FALSE or a null handle asks
 * getLastError, which must follow the failing call on the same thread, because a later Win32 call
 * can overwrite the value.
 */
#include "framework/ProcessAPI.h"

#include <wtsapi32.h>

namespace Ostrand {

ProcessAPI::~ProcessAPI() = default;

DWORD ProcessAPI::getCurrentProcessId() {
    return ::GetCurrentProcessId();
}

DWORD ProcessAPI::getProcessId(HANDLE process) {
    return ::GetProcessId(process);
}

BOOL ProcessAPI::processIdToSessionId(DWORD processId, DWORD* sessionId) {
    return ::ProcessIdToSessionId(processId, sessionId);
}

DWORD ProcessAPI::getActiveConsoleSessionId() {
    // WTSGetActiveConsoleSessionId is declared in wtsapi32.h, which is why that header is
    // included. It returns 0xFFFFFFFF when no session is attached to the console.
    return ::WTSGetActiveConsoleSessionId();
}

HANDLE ProcessAPI::getCurrentProcess() {
    // The result is a pseudo-handle that refers to the calling process; it does not need
    // closeHandle.
    return ::GetCurrentProcess();
}

BOOL ProcessAPI::createProcessAsUser(HANDLE token, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD creationFlags, LPVOID environment,
                                     LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation) {
    // Passing null as the application name makes the program the first token of commandLine.
    // Passing null as the directory makes the child start in this process's current directory.
    // commandLine must be writable, because CreateProcessAsUserW may modify it.
    return ::CreateProcessAsUserW(token, nullptr, commandLine, processAttributes, threadAttributes,
                                  inheritHandles, creationFlags, environment, nullptr, startupInfo,
                                  processInformation);
}

BOOL ProcessAPI::createProcessAsUser(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD creationFlags, LPVOID environment,
                                     LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation) {
    return ::CreateProcessAsUserW(token, applicationName, commandLine, processAttributes,
                                  threadAttributes, inheritHandles, creationFlags, environment,
                                  currentDirectory, startupInfo, processInformation);
}

BOOL ProcessAPI::openProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    return ::OpenProcessToken(process, access, token);
}

BOOL ProcessAPI::getExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    return ::GetExitCodeProcess(process, exitCode);
}

BOOL ProcessAPI::terminateProcess(HANDLE process, UINT exitCode) {
    return ::TerminateProcess(process, exitCode);
}

BOOL ProcessAPI::closeHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

DWORD ProcessAPI::getLastError() {
    return ::GetLastError();
}

DWORD ProcessAPI::waitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}

HANDLE ProcessAPI::openProcess(DWORD access, BOOL inheritHandle, DWORD processId) {
    // Failure gives a null handle, not INVALID_HANDLE_VALUE as createFile gives.
    return ::OpenProcess(access, inheritHandle, processId);
}

}  // namespace Ostrand
