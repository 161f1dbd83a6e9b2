/*
 * Production side of the WinHTTP seam: each virtual method passes its arguments straight to the
 * matching WinHTTP function and returns that result unchanged. A failure therefore shows as a null
 * handle or FALSE, with the thread's last error set by WinHTTP itself. A caller opens a session,
 * connects it to a server, opens a request on that connection, sends it and receives the response,
 * then queries headers and reads the body. Handles go back through CloseHandle. Tests derive from
 * the class to script these answers.
 */
#include "messaging/http/WinHTTPSystemAPI.h"

namespace Ostrand {

HINTERNET WinHTTPSystemAPI::Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy,
                                 LPCWSTR proxyBypass, DWORD flags) {
    return WinHttpOpen(agent, accessType, proxy, proxyBypass, flags);
}

HINTERNET WinHTTPSystemAPI::Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port,
                                    DWORD reserved) {
    return WinHttpConnect(session, server, port, reserved);
}

HINTERNET WinHTTPSystemAPI::OpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                                        LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes,
                                        DWORD flags) {
    return WinHttpOpenRequest(connection, verb, objectName, version, referrer, acceptTypes, flags);
}

// WinHTTP sends optionalLength bytes of optional with the headers; totalLength is the whole body
// length it expects, which may exceed optionalLength when the rest is written later.
BOOL WinHTTPSystemAPI::SendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                                   LPVOID optional, DWORD optionalLength, DWORD totalLength,
                                   DWORD_PTR context) {
    return WinHttpSendRequest(request, headers, headersLength, optional, optionalLength,
                              totalLength, context);
}

BOOL WinHTTPSystemAPI::ReceiveResponse(HINTERNET request, LPVOID reserved) {
    return WinHttpReceiveResponse(request, reserved);
}

BOOL WinHTTPSystemAPI::AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                                         DWORD modifiers) {
    return WinHttpAddRequestHeaders(request, headers, headersLength, modifiers);
}

// With a null buffer or too small a length, WinHTTP fails with ERROR_INSUFFICIENT_BUFFER and
// writes the needed byte count to bufferLength, so a caller can ask once for the size and again
// for the data.
BOOL WinHTTPSystemAPI::QueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                    LPDWORD bufferLength, LPDWORD index) {
    return WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
}

// A successful call that reports zero bytes marks the end of the response body.
BOOL WinHTTPSystemAPI::QueryDataAvailable(HINTERNET request, LPDWORD available) {
    return WinHttpQueryDataAvailable(request, available);
}

BOOL WinHTTPSystemAPI::ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
    return WinHttpReadData(request, buffer, toRead, read);
}

BOOL WinHTTPSystemAPI::CloseHandle(HINTERNET handle) {
    return WinHttpCloseHandle(handle);
}

// The four values are milliseconds for name resolution, connecting, sending and receiving, in the
// order WinHttpSetTimeouts takes them.
BOOL WinHTTPSystemAPI::SetTimeouts(HINTERNET handle, int resolve, int connect, int send,
                                   int receive) {
    return WinHttpSetTimeouts(handle, resolve, connect, send, receive);
}

}  // namespace Ostrand
