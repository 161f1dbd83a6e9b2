// The framework's process seam: one Win32 call per virtual operation, arguments and results as
// the call has them. Stateless. The bus client uses the process id and session queries.
//
// Not carried over: AdjustTokenPrivileges, LookupPrivilegeValueW and the Toolhelp process
// snapshot have no caller in the system and no counterpart in the Windows layer.
#pragma once

#include <windows.h>

namespace Ostrand {

class ProcessAPI {
public:
    virtual ~ProcessAPI();
    virtual DWORD getCurrentProcessId();
    virtual DWORD getProcessId(HANDLE process);
    virtual BOOL processIdToSessionId(DWORD processId, DWORD* sessionId);
    virtual DWORD getActiveConsoleSessionId();
    virtual HANDLE getCurrentProcess();
    // CreateProcessAsUserW without an application name and a current directory.
    virtual BOOL createProcessAsUser(HANDLE token, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD creationFlags, LPVOID environment,
                                     LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation);
    virtual BOOL createProcessAsUser(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD creationFlags, LPVOID environment,
                                     LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation);
    virtual BOOL openProcessToken(HANDLE process, DWORD access, PHANDLE token);
    virtual BOOL getExitCodeProcess(HANDLE process, LPDWORD exitCode);
    virtual BOOL terminateProcess(HANDLE process, UINT exitCode);
    virtual BOOL closeHandle(HANDLE handle);
    virtual DWORD getLastError();
    virtual DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual HANDLE openProcess(DWORD access, BOOL inheritHandle, DWORD processId);
};

}  // namespace Ostrand
