// The messaging services' seam over WinHTTP: one WinHTTP call per virtual operation, the result
// returned unchanged (the thread's last error tells why a call failed).
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace Ostrand {

// Every operation is virtual so that a test double can override any of them. The class has no
// fields, so one instance can serve any number of sessions and requests.
class WinHTTPSystemAPI {
public:
    // The virtual destructor lets a derived double be destroyed through a base pointer.
    virtual ~WinHTTPSystemAPI() = default;
    virtual HINTERNET Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                           DWORD flags);
    virtual HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                              DWORD reserved);
    virtual HINTERNET OpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                                  LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                                  DWORD flags);
    virtual BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                             LPVOID optional, DWORD optionalLength, DWORD totalLength,
                             DWORD_PTR context);
    virtual BOOL ReceiveResponse(HINTERNET request, LPVOID reserved);
    virtual BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                                   DWORD modifiers);
    virtual BOOL QueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                              LPDWORD bufferLength, LPDWORD index);
    virtual BOOL QueryDataAvailable(HINTERNET request, LPDWORD available);
    virtual BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read);
    // Inside the class this name hides the Win32 CloseHandle, so a member that needs the Win32
    // function must call ::CloseHandle.
    virtual BOOL CloseHandle(HINTERNET handle);
    virtual BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
};

}  // namespace Ostrand
