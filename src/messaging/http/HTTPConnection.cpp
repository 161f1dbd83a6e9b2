/*
 * Implements HTTPConnection over the calls of Ostrand::WinHTTPSystemAPI, with request building,
 * raw-header lookup and a deadline for each request. ConnectHost opens a session handle and a
 * connection handle that stay open until Disconnect. Each Request opens its own request handle
 * inside a RequestHandle, whose watch thread closes it at MessageRequestDeadlineMs so that a
 * stalled WinHTTP call returns. Request runs SetupRequest, SendRequest and ReceiveResponse in that
 * order, stops at the first failure, and keeps the WinHTTP error in m_transportError. Connect must
 * succeed before Request; otherwise Request returns HTTP_CONNECTION_NOT_CONNECTED.
 */
#include "messaging/http/HTTPConnection.h"

#include "diagnostics/exception/QnException.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/WideFormat.h"

namespace Messaging {

namespace {

// Sends that WinHTTP may ask to repeat (ERROR_WINHTTP_RESEND_REQUEST) before giving up.
constexpr int kMaxSendAttempts = 5;
// Bytes taken per ReadData call into a stack buffer; the body is gathered across as many calls as
// it needs.
constexpr DWORD kReadBufferSize = 1024;

// Only A to Z and a to z change case; every other character, non-ASCII included, passes through
// untouched.
char16_t AsciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}
char16_t AsciiUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The tchar set of the HTTP grammar: letters, digits and these fifteen symbols.
bool IsTokenChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

// A header name must be a token and a value must stay on its line: anything else could start a
// header of its own.
bool IsSafeHeader(const std::u16string& name, const std::u16string& value) {
    // For example, name "X-Id" with value "a\r\nHost: y" is refused, and so is a name holding a
    // space or a colon.
    return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar) &&
           value.find_first_of(u"\r\n") == std::u16string::npos;
}

}  // namespace

// With the defaults, 60000 + 30000 + 30000 = 120000 ms. A requestMs of 600000 is cut to 300000. A
// single step set to 0 gives 300000.
DWORD MessageRequestDeadlineMs(const HTTPTimeouts& timeouts) {
    if (timeouts.requestMs != 0) {
        return std::min<DWORD>(timeouts.requestMs, kMaxMessageRequestMs);
    }
    if (timeouts.connectMs == 0 || timeouts.sendMs == 0 || timeouts.receiveMs == 0) {
        return kMaxMessageRequestMs;
    }
    // The sum is taken in 64 bits so that three large DWORD timeouts cannot wrap around to a small
    // deadline.
    const uint64_t sum = uint64_t{timeouts.connectMs} + timeouts.sendMs + timeouts.receiveMs;
    return static_cast<DWORD>(std::min<uint64_t>(sum, kMaxMessageRequestMs));
}

// The request handle of one message request and the watch over its deadline. At the deadline the
// watch closes the handle, which ends the WinHTTP call waiting on it; whichever side closes first
// closes, the other finds nothing left to close.
class HTTPConnection::RequestHandle {
public:
    explicit RequestHandle(Ostrand::WinHTTPSystemAPI& api) : api_(api) {}
    // Disarm comes first so the watch thread has ended before the last handle is closed and the
    // members it uses go away.
    ~RequestHandle() {
        Disarm();
        Close();
    }
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;

    // Starts the watch; false when no thread could be started for it.
    bool Arm(DWORD deadlineMs) {
        try {
            // The std::thread constructor throws std::system_error when it cannot start a thread.
            watch_ = std::thread([this, deadlineMs] { Watch(deadlineMs); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Stops the watch (waiting for a close it has begun).
    void Disarm() {
        {
            // done_ is set under the lock, so a watch that has not yet begun waiting sees it
            // through the predicate and returns at once. Calling Disarm twice is harmless because
            // the second call finds nothing to join.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (watch_.joinable()) {
            watch_.join();
        }
    }

    // Takes the handle the request opened; after the deadline it is closed at once.
    void Set(HINTERNET handle) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Once the deadline has passed, a handle opened afterwards is closed here instead of
        // stored, so nothing is leaked and Get keeps returning null.
        if (!expired_) {
            handle_ = handle;
            return;
        }
        lock.unlock();
        if (handle != nullptr) {
            api_.CloseHandle(handle);
        }
    }

    HINTERNET Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return handle_;
    }

    bool Expired() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

    // Closes the handle unless it is closed already; false when the close failed.
    bool Close() {
        HINTERNET handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // exchange under the lock makes sure only one of Close and Watch takes a given handle,
            // so it is never closed twice. The close itself runs outside the lock.
            handle = std::exchange(handle_, nullptr);
        }
        return handle == nullptr || api_.CloseHandle(handle);
    }

private:
    void Watch(DWORD deadlineMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // It returns early when Disarm set done_ within the deadline. A timeout with done_ still
        // false counts as expiry.
        if (ended_.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                            [this] { return done_; })) {
            return;
        }
        expired_ = true;
        HINTERNET handle = std::exchange(handle_, nullptr);
        // The lock is released before CloseHandle so that Set, Get and Close on the request thread
        // do not wait behind the close.
        lock.unlock();
        if (handle != nullptr) {
            api_.CloseHandle(handle);
        }
    }

    Ostrand::WinHTTPSystemAPI& api_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::thread watch_;
    HINTERNET handle_ = nullptr;
    bool done_ = false;
    bool expired_ = false;
};

HTTPRequest::HTTPRequest(const std::u16string& verb_, const std::u16string& path_)
    : verb(verb_), path(path_) {
    // The case is changed in place on the copies, so HTTPRequest("get", "/A?B") holds verb "GET"
    // and path "/a?b".
    std::transform(verb.begin(), verb.end(), verb.begin(), AsciiUpper);
    std::transform(path.begin(), path.end(), path.begin(), AsciiLower);
}

void HTTPRequest::AddHeader(const std::u16string& name, const std::u16string& value) {
    // A repeated name replaces the earlier value. The map compares names with case, so "Accept"
    // and "accept" are both kept.
    headers[name] = value;
}

std::u16string GetResponseHeader(const std::u16string& rawHeaders, const std::u16string& name) {
    // Lines are split at LF and keep their CR, so the CR-only line marks the end of the headers.
    // The status line has no colon and is passed over.
    size_t pos = 0;
    while (pos < rawHeaders.size()) {
        size_t end = rawHeaders.find(u'\n', pos);
        if (end == std::u16string::npos) {
            end = rawHeaders.size();
        }
        const std::u16string_view line(rawHeaders.data() + pos, end - pos);
        pos = end + 1;
        if (line == u"\r") {
            break;  // the empty line that ends the headers
        }
        const size_t colon = line.find(u':');
        if (colon != std::u16string_view::npos && line.substr(0, colon) == name) {
            // For example, the line "Content-Type: text/html\r" with name "Content-Type" yields "
            // text/html\r".
            return std::u16string(line.substr(colon + 1));
        }
    }
    return {};
}

HTTPConnection::HTTPConnection(std::shared_ptr<Ostrand::WinHTTPSystemAPI> api)
    : m_api(std::move(api)) {}

HTTPConnection::~HTTPConnection() {
    // Disconnect on a connection that never connected returns HTTP_CONNECTION_NOT_CONNECTED, which
    // is not logged.
    if (Disconnect() == HTTP_CONNECTION_CLOSE_FAILED) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::~HTTPConnection",
                u"Failed to disconnect from HTTP server");
    }
}

DWORD HTTPConnection::Connect(const std::u16string& host, uint16_t port, bool secure) {
    return ConnectHost(host, port, secure);
}

DWORD HTTPConnection::Connect(const std::u16string& host, DWORD scheme) {
    return ConnectHost(host, scheme);
}

DWORD HTTPConnection::ConnectHost(std::u16string host, uint16_t port, bool secure) {
    if (!m_api) {
        return HTTP_CONNECTION_NO_API_OR_REQUEST;
    }
    if (m_connected) {
        return HTTP_CONNECTION_ALREADY_CONNECTED;
    }
    if (port == 0) {
        return HTTP_CONNECTION_PORT_ZERO;
    }
    m_secure = secure;
    HINTERNET session =
        m_api->Open(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    if (session == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ConnectHost",
                u"Failed to open HTTP session, error: %d", static_cast<DWORD>(GetLastError()));
        return HTTP_CONNECTION_NOT_OPENED;
    }
    // The resolve timeout is passed as 0, and the other three come from m_timeouts as they stood
    // at this call. Changing them later reaches only the next connection.
    if (!m_api->SetTimeouts(session, 0, static_cast<int>(m_timeouts.connectMs),
                            static_cast<int>(m_timeouts.sendMs),
                            static_cast<int>(m_timeouts.receiveMs))) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ConnectHost",
                u"Failed to set the HTTP timeouts, error: %d", static_cast<DWORD>(GetLastError()));
        // Each failure closes the session it opened and leaves every member untouched, so the
        // object stays unconnected and Connect can be called again.
        m_api->CloseHandle(session);
        return HTTP_CONNECTION_NOT_OPENED;
    }
    HINTERNET connection = m_api->Connect(session, host.c_str(), port, 0);
    if (connection == nullptr) {
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ConnectHost",
                u"Failed to connect to HTTP server, error: %d", error);
        m_api->CloseHandle(session);
        return error == ERROR_WINHTTP_INVALID_URL ? HTTP_CONNECTION_BAD_HOST
                                                  : HTTP_CONNECTION_NOT_OPENED;
    }
    // The state is stored only after every step has succeeded.
    m_session = session;
    m_connection = connection;
    m_port = port;
    m_host = std::move(host);
    m_connected = true;
    return HTTP_CONNECTION_SUCCESS;
}

DWORD HTTPConnection::ConnectHost(std::u16string host, DWORD scheme) {
    switch (scheme) {
        case HTTP_SCHEME_HTTP:
            return ConnectHost(std::move(host), INTERNET_DEFAULT_HTTP_PORT, false);
        case HTTP_SCHEME_HTTPS:
            return ConnectHost(std::move(host), INTERNET_DEFAULT_HTTPS_PORT, true);
        default:
            return HTTP_CONNECTION_UNKNOWN_SCHEME;
    }
}

void HTTPConnection::SetTimeouts(const HTTPTimeouts& timeouts) {
    m_timeouts = timeouts;
}

bool HTTPConnection::IsConnected() const {
    return m_connected;
}
bool HTTPConnection::IsSecure() const {
    return m_secure;
}
std::u16string HTTPConnection::GetHost() const {
    return m_host;
}
uint16_t HTTPConnection::GetPort() const {
    return m_port;
}

DWORD HTTPConnection::LastTransportError() const {
    return m_transportError;
}

DWORD HTTPConnection::Disconnect() {
    if (!m_connected) {
        return HTTP_CONNECTION_NOT_CONNECTED;
    }
    // Both handles are closed and forgotten even when a close fails: a handle whose close failed
    // is of no further use, and keeping it would leave the connection stuck as connected.
    bool failed = false;
    // The connection handle, which was opened from the session, is closed before the session.
    for (HINTERNET* handle : {&m_connection, &m_session}) {
        if (*handle != nullptr && !m_api->CloseHandle(*handle)) {
            ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Disconnect",
                    u"Failed to close HTTP handle, error: %d", static_cast<DWORD>(GetLastError()));
            failed = true;
        }
        *handle = nullptr;
    }
    m_connected = false;
    return failed ? HTTP_CONNECTION_CLOSE_FAILED : HTTP_CONNECTION_SUCCESS;
}

DWORD HTTPConnection::Request(const HTTPRequest& request, HTTPResponse& response) {
    if (!m_connected) {
        return HTTP_CONNECTION_NOT_CONNECTED;
    }
    // The error is cleared first so that a failure before sending reports 0, as LastTransportError
    // promises.
    m_transportError = 0;
    const DWORD deadlineMs = MessageRequestDeadlineMs(m_timeouts);
    RequestHandle handle(*m_api);
    // The watch is armed before the request is opened, so the deadline covers opening, the
    // handshake, sending and reading.
    if (!handle.Arm(deadlineMs)) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Request",
                u"Failed to watch the request's deadline; nothing was sent");
        return HTTP_CONNECTION_NO_API_OR_REQUEST;
    }
    DWORD result = SetupRequest(request, handle);
    if (result != HTTP_CONNECTION_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Request",
                u"Failed to setup HTTP request");
    } else if ((result = SendRequest(request, handle.Get())) != HTTP_CONNECTION_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Request",
                u"Failed to send HTTP request");
    } else if ((result = ReceiveResponse(handle, response)) != HTTP_CONNECTION_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Request",
                u"Failed to receive HTTP request");
    }
    // After Disarm has joined the watch, expired_ can no longer change, so the check below is
    // final.
    handle.Disarm();
    // Expiry overrides whatever the steps returned, even success, and clears the status and body
    // so no partial answer is used.
    if (handle.Expired()) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::Request",
                u"The request did not end within %lu ms; it was closed", deadlineMs);
        response.status = 0;
        response.body.clear();
        result = HTTP_CONNECTION_DEADLINE_EXCEEDED;
        m_transportError = ERROR_WINHTTP_TIMEOUT;
    }
    // This closes the handle after a failed step. After success or expiry it was already closed,
    // and this call does nothing.
    handle.Close();
    return result;
}

DWORD HTTPConnection::SetupRequest(const HTTPRequest& request, RequestHandle& handle) {
    // The only version checked is the major one; a minor version of 0 is accepted.
    if (request.httpMajorVersion == 0) {
        return HTTP_CONNECTION_NO_HTTP_VERSION;
    }
    // Port 443 turns on TLS even when Connect was given secure = false.
    const DWORD flags =
        (m_port == INTERNET_DEFAULT_HTTPS_PORT || m_secure) ? WINHTTP_FLAG_SECURE : 0;
    const std::u16string version =
        Ambertide::text::Format(u"HTTP/%d.%d", static_cast<int>(request.httpMajorVersion),
                                static_cast<int>(request.httpMinorVersion));
    HINTERNET requestHandle =
        m_api->OpenRequest(m_connection, request.verb.c_str(), request.path.c_str(),
                           version.c_str(), nullptr, nullptr, flags);
    // The handle is handed over before the null check, so the watch can close it at the deadline
    // and Request closes it on any later failure here.
    handle.Set(requestHandle);
    if (requestHandle == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::SetupRequest",
                u"Failed to create request, error: %d", static_cast<DWORD>(GetLastError()));
        return HTTP_CONNECTION_NO_API_OR_REQUEST;
    }
    std::u16string headerText;
    // Content-Type goes first. The other headers follow in the map's order, which is unspecified.
    if (!request.contentType.empty()) {
        if (!IsSafeHeader(u"Content-Type", request.contentType)) {
            ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::SetupRequest",
                    u"Refused a content type holding a line break");
            return HTTP_CONNECTION_NO_API_OR_REQUEST;
        }
        headerText += u"Content-Type:" + request.contentType + u"\r\n";
    }
    for (const auto& [name, value] : request.headers) {
        if (!IsSafeHeader(name, value)) {
            ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::SetupRequest",
                    u"Refused a request header that is not one name and one line");
            return HTTP_CONNECTION_NO_API_OR_REQUEST;
        }
        headerText += name + u":" + value + u"\r\n";
    }
    // All headers go in one call as CRLF-ended text. A length of -1 stands for a zero-terminated
    // text.
    if (!headerText.empty() &&
        !m_api->AddRequestHeaders(requestHandle, headerText.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::SetupRequest",
                u"Failed to add request headers, error: %d", static_cast<DWORD>(GetLastError()));
        return HTTP_CONNECTION_NO_API_OR_REQUEST;
    }
    return HTTP_CONNECTION_SUCCESS;
}

DWORD HTTPConnection::SendRequest(const HTTPRequest& request, HINTERNET requestHandle) {
    auto* body = request.body.empty() ? nullptr : const_cast<BYTE*>(request.body.data());
    const auto size = static_cast<DWORD>(request.body.size());
    // For example, when every attempt is told to resend, the fifth attempt falls through to the
    // failure path.
    for (int attempt = 1;; ++attempt) {
        if (m_api->SendRequest(requestHandle, nullptr, 0, body, size, size, 0)) {
            return HTTP_CONNECTION_SUCCESS;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_WINHTTP_RESEND_REQUEST && attempt < kMaxSendAttempts) {
            ZEL_LOG(ETWLogging::LevelNormal, u"Messaging::HTTPConnection::SendRequest",
                    u"Resending request, error: %d", error);
            continue;
        }
        // Failures other than a resend request, and a resend asked for at the fifth attempt, are
        // logged once and stored as the transport error.
        LogException(u"HTTPConnection.cpp", u"Messaging::HTTPConnection::SendRequest", __LINE__,
                     u"12000008", u"Error", u"Failed to send request, http error: %d", error);
        m_transportError = error;
        return HTTP_CONNECTION_SEND_FAILED;
    }
}

DWORD HTTPConnection::ReceiveResponse(RequestHandle& handle, HTTPResponse& response) {
    HINTERNET requestHandle = handle.Get();
    if (!m_api->ReceiveResponse(requestHandle, nullptr)) {
        // Only this failure records a transport error, because the exchange got no answer at all.
        // Failures after this point leave it at 0.
        m_transportError = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                u"Failed to receive response, error: %d", m_transportError);
        return HTTP_CONNECTION_RECEIVE_FAILED;
    }
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    // The status is read as a number. A failure here returns before the response is touched.
    if (!m_api->QueryHeaders(requestHandle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             nullptr, &status, &statusSize, nullptr)) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                u"Failed to query headers on response, error: %d",
                static_cast<DWORD>(GetLastError()));
        return HTTP_CONNECTION_RECEIVE_FAILED;
    }
    try {
        DWORD size = 0;
        // The first query, with no buffer, only learns the size in bytes. The raw headers are best
        // effort: any failure leaves rawHeaders as it was and is not an error.
        if (!m_api->QueryHeaders(requestHandle, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr,
                                 &size, nullptr) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            // A byte size is turned into char16_t elements, with spare room and a zero terminator.
            // For example, 100 bytes gives 52 elements, and assign stops at the first zero.
            std::vector<char16_t> text((size + 4) / sizeof(char16_t) + 1, u'\0');
            if (m_api->QueryHeaders(requestHandle, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr,
                                    text.data(), &size, nullptr)) {
                response.rawHeaders.assign(text.data());
            }
        }

        std::vector<BYTE> body;
        for (;;) {
            DWORD available = 0;
            if (!m_api->QueryDataAvailable(requestHandle, &available)) {
                ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                        u"Failed to read response body, error: %d",
                        static_cast<DWORD>(GetLastError()));
                return HTTP_CONNECTION_BODY_ERROR;
            }
            if (available == 0) {
                break;
            }
            BYTE buffer[kReadBufferSize];
            DWORD read = 0;
            // At most 1024 bytes are read per call, even when more are available.
            if (!m_api->ReadData(requestHandle, buffer, std::min(available, kReadBufferSize),
                                 &read)) {
                ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                        u"Failed to read response body, error: %d",
                        static_cast<DWORD>(GetLastError()));
                return HTTP_CONNECTION_BODY_ERROR;
            }
            if (read == 0) {
                break;
            }
            // The limit is checked before appending. For example, a body already at 8 MiB minus
            // 100 bytes that receives a 1024-byte chunk is refused, so no more than
            // kMaxMessageAnswerBytes is ever held.
            if (body.size() + read > kMaxMessageAnswerBytes) {
                ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                        u"The response body is larger than %lu bytes; it was dropped",
                        static_cast<DWORD>(kMaxMessageAnswerBytes));
                return HTTP_CONNECTION_BODY_ERROR;
            }
            body.insert(body.end(), buffer, buffer + read);
        }
        // The status and body are written only after the whole body has arrived, so a failed read
        // leaves the response as it was.
        response.status = static_cast<uint16_t>(status & 0xFFFF);
        response.body = std::move(body);
    } catch (const std::bad_alloc&) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::HTTPConnection::ReceiveResponse",
                u"Out of memory while reading the response");
        return HTTP_CONNECTION_BODY_ERROR;
    }
    // Closing here frees the handle at once; Request's own Close then finds nothing. A failed
    // close only warns, because the answer is already complete.
    if (!handle.Close()) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Messaging::HTTPConnection::ReceiveResponse",
                u"Failed to close request handle, error: %d", static_cast<DWORD>(GetLastError()));
    }
    return HTTP_CONNECTION_SUCCESS;
}

}  // namespace Messaging
