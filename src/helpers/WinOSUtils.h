// One-call Win32 wrappers: every virtual operation passes its arguments to the Win32 function
// it is named after and returns that function's result unchanged, so code built on this class
// (the session test, the process launch, the user-environment detectors) runs against a test
// double that overrides the operations. The slot order is part of the design: subclasses add
// their own operations after these.
#pragma once

#include <windows.h>

#include "processthreadsapi.h"
#include "shellapi.h"
#include "synchapi.h"
#include "unknwn.h"
#include "userenv.h"
#include "winuser.h"
#include "wtsapi32.h"

namespace ZelCommon {

// Holds no data; its only state is the vtable, so a subclass that overrides a slot changes that
// slot for every holder of the object.
class WinOSUtils {
public:
    // Virtual, so deleting a subclass through a WinOSUtils pointer runs the subclass destructor.
    virtual ~WinOSUtils();

    // On the real system this answers 0xFFFFFFFF when no session is attached to the physical
    // console.
    virtual DWORD WTSGetActiveConsoleSessionId();
    // The token written to *token must be closed by the caller.
    virtual BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);
    virtual BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess,
                                  LPSECURITY_ATTRIBUTES tokenAttributes,
                                  SECURITY_IMPERSONATION_LEVEL impersonationLevel,
                                  TOKEN_TYPE tokenType, PHANDLE newToken);
    virtual BOOL ImpersonateLoggedOnUser(HANDLE token);
    virtual BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
    virtual BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                      DWORD creationFlags, LPVOID environment,
                                      LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                      LPPROCESS_INFORMATION processInformation);
    // The system call requires reserved 0 and version 1; the array goes back through
    // WTSFreeMemory.
    virtual BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                                       PWTS_SESSION_INFOW* sessionInfo, DWORD* count);
    virtual BOOL RevertToSelf();
    virtual BOOL DestroyEnvironmentBlock(LPVOID environment);
    virtual BOOL CloseHandle(HANDLE object);
    virtual BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                LPSECURITY_ATTRIBUTES processAttributes,
                                LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                                LPSTARTUPINFOW startupInfo,
                                LPPROCESS_INFORMATION processInformation);
    virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
    virtual void WTSFreeMemory(PVOID memory);
    virtual DWORD GetCurrentProcessId();
    // Windows 6.2 (respectively 6.1), service pack 0, or later.
    virtual BOOL IsWindows8OrGreater();
    virtual BOOL IsWindows7OrGreater();
    // Each successful initialisation on a thread needs a matching CoUninitialize on that same
    // thread.
    virtual HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
    virtual HRESULT CoCreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context,
                                     REFIID interfaceId, LPVOID* object);
    virtual void CoUninitialize();
    // The buffer is typed LPWSTR whatever the info class; for WTSSessionInfoEx it holds a
    // WTSINFOEXW and must be cast.
    virtual BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                             WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                             DWORD* bytesReturned);
    virtual int GetClassNameW(HWND window, LPWSTR className, int maxCount);
    virtual HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
    virtual HWND GetForegroundWindow();
    virtual BOOL GetWindowRect(HWND window, LPRECT rect);
    virtual HWND GetDesktopWindow();
    virtual HWND GetShellWindow();
    virtual BOOL SystemParametersInfoW(UINT action, UINT param, PVOID value, UINT winIni);
    // Answers the length needed, terminator included, when the buffer is too small, and 0 on
    // failure.
    virtual DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength);
    virtual LPWSTR GetCommandLineW();
    virtual LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);
    virtual BOOL PathIsURLW(LPCWSTR path);
    virtual HLOCAL LocalFree(HLOCAL memory);
    virtual BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy,
                              UINT flags);
    virtual BOOL GetClientRect(HWND window, LPRECT rect);
    virtual LANGID GetUserDefaultUILanguage();
    virtual HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
    // Answers WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED or WAIT_FAILED; RunTrace's slices tell a
    // timeout apart from every other result.
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // A non-null handle must be closed through the CloseHandle slot.
    virtual HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
    virtual DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
    // Code that waits in seconds or minutes takes the clock seam (foundation/time/Clock.h)
    // instead, so tests can run it without waiting; this slot keeps the designed order.
    virtual void Sleep(DWORD milliseconds);
    // A test double that overrides a failing slot overrides this one too, since the thread's real
    // last error is not set by a call that never reached the system.
    virtual DWORD GetLastError();
    virtual HANDLE CreateEventW(LPSECURITY_ATTRIBUTES eventAttributes, BOOL manualReset,
                                BOOL initialState, LPCWSTR name);
    virtual HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
    virtual HANDLE GetPropW(HWND window, LPCWSTR name);
    virtual UINT GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size);
    virtual HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
    virtual BOOL SetEvent(HANDLE event);
    // A file handle of INVALID_HANDLE_VALUE backs the mapping with the paging file, and then the
    // maximum size must be given.
    virtual HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                      DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
    virtual LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh,
                                 DWORD offsetLow, SIZE_T bytesToMap);
    virtual HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
    virtual BOOL UnmapViewOfFile(LPCVOID baseAddress);
};

}  // namespace ZelCommon
