// The synchronous HTTP client of the message web-service chain: one host and port, one request
// at a time, collecting the status, the raw response headers and the body. It reaches WinHTTP
// only through Ostrand::WinHTTPSystemAPI.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/http/WinHTTPSystemAPI.h"

namespace Messaging {

// Result codes of HTTPConnection.
enum HTTPConnectionResult : DWORD {
    HTTP_CONNECTION_SUCCESS = 0,
    HTTP_CONNECTION_NO_API_OR_REQUEST =
        1,                           // no WinHTTP API; request not created or headers refused
    HTTP_CONNECTION_BODY_ERROR = 2,  // the body could not be collected in full
    HTTP_CONNECTION_ALREADY_CONNECTED = 3,
    HTTP_CONNECTION_NOT_CONNECTED = 4,
    HTTP_CONNECTION_UNKNOWN_SCHEME = 5,
    HTTP_CONNECTION_NO_HTTP_VERSION = 6,
    HTTP_CONNECTION_PORT_ZERO = 7,
    HTTP_CONNECTION_BAD_HOST = 8,
    HTTP_CONNECTION_NOT_OPENED = 9,
    HTTP_CONNECTION_CLOSE_FAILED = 10,
    HTTP_CONNECTION_SEND_FAILED = 11,
    HTTP_CONNECTION_RECEIVE_FAILED = 12,
    HTTP_CONNECTION_DEADLINE_EXCEEDED = 13,  // the request outlived its overall deadline
};

// Schemes of ConnectHost(host, scheme).
enum HTTPScheme : DWORD {
    HTTP_SCHEME_HTTP = 0,
    HTTP_SCHEME_HTTPS = 1,
};

struct HTTPRequest {
    // The verb is kept upper-cased and the path (query included) lower-cased; HTTP/1.1.
    HTTPRequest(const std::u16string& verb, const std::u16string& path);

    void AddHeader(const std::u16string& name, const std::u16string& value);

    std::unordered_map<std::u16string, std::u16string> headers;
    std::vector<BYTE> body;
    std::u16string contentType;
    std::u16string verb;
    std::u16string path;
    BYTE httpMajorVersion = 1;
    BYTE httpMinorVersion = 1;
};

struct HTTPResponse {
    uint16_t status = 0;
    std::vector<BYTE> body;
    std::u16string rawHeaders;  // lines ended by CRLF
};

// The value of the first header line whose name before the first ':' equals name exactly
// (case and all); the rest of that line, untrimmed and with its CR. Empty when absent.
std::u16string GetResponseHeader(const std::u16string& rawHeaders, const std::u16string& name);

// The largest message answer read: a message is small, so a larger body is refused (the read
// fails with HTTP_CONNECTION_BODY_ERROR) and nothing past this size is ever held in memory.
inline constexpr size_t kMaxMessageAnswerBytes = 8u * 1024 * 1024;

// Timeouts of each step of a message request in milliseconds (0: no limit); WinHTTP's defaults.
struct HTTPTimeouts {
    DWORD connectMs = 60000;
    DWORD sendMs = 30000;
    DWORD receiveMs = 30000;
    // The whole request, its handshake included (see MessageRequestDeadlineMs); 0: the sum of
    // the three steps.
    DWORD requestMs = 0;
};

// The longest a message request may last, whatever its timeouts say.
inline constexpr DWORD kMaxMessageRequestMs = 5 * 60 * 1000;

// The overall deadline of one message request: requestMs when set, else the sum of its timeouts,
// never more than kMaxMessageRequestMs (a step without limit leaves only that bound). The step
// timeouts alone bound each wait, not the request: a server sending one byte now and then holds
// it open.
DWORD MessageRequestDeadlineMs(const HTTPTimeouts& timeouts);

class HTTPConnection {
public:
    explicit HTTPConnection(std::shared_ptr<Ostrand::WinHTTPSystemAPI> api);
    virtual ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    virtual DWORD Connect(const std::u16string& host, uint16_t port, bool secure);
    virtual DWORD Connect(const std::u16string& host, DWORD scheme);
    virtual DWORD ConnectHost(std::u16string host, uint16_t port, bool secure);
    virtual DWORD ConnectHost(std::u16string host, DWORD scheme);
    virtual bool IsConnected() const;
    virtual bool IsSecure() const;
    virtual DWORD Disconnect();
    // Runs one request within MessageRequestDeadlineMs of the connection's timeouts: at the
    // deadline the request is closed under the waiting call and the result is
    // HTTP_CONNECTION_DEADLINE_EXCEEDED.
    virtual DWORD Request(const HTTPRequest& request, HTTPResponse& response);
    // Timeouts for the requests of the next connection: the steps' reach its session (set them
    // before Connect); the overall deadline holds from the next request.
    virtual void SetTimeouts(const HTTPTimeouts& timeouts);
    virtual std::u16string GetHost() const;
    virtual uint16_t GetPort() const;
    // The WinHTTP error the last request's exchange failed with (12029 no connection, 12007 name
    // not resolved, 12002 timed out: the service was not reached or did not answer, and 12002 too
    // for a request closed at its deadline); 0 when it got an answer or failed before sending.
    virtual DWORD LastTransportError() const;

private:
    class RequestHandle;

    DWORD SetupRequest(const HTTPRequest& request, RequestHandle& requestHandle);
    DWORD SendRequest(const HTTPRequest& request, HINTERNET requestHandle);
    DWORD ReceiveResponse(RequestHandle& requestHandle, HTTPResponse& response);

    std::shared_ptr<Ostrand::WinHTTPSystemAPI> m_api;
    std::u16string m_host;
    HINTERNET m_session = nullptr;
    HINTERNET m_connection = nullptr;
    uint16_t m_port = 0;
    HTTPTimeouts m_timeouts;
    bool m_connected = false;
    bool m_secure = false;
    DWORD m_transportError = 0;
};

}  // namespace Messaging
