// One HTTP exchange driven step by step over libcurl's multi interface, so that WinHTTP's
// separate calls (send, receive the headers, query and read the body) each advance it only as
// far as they need. The body is buffered up to a bound; beyond it the transfer pauses until the
// reader catches up.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/HttpHeaders.h"
#include "http/HttpSettings.h"
#include "http/LowSpeedMeter.h"

namespace win32::http {

struct TransferSetup {
    std::string baseUrl;  // "https://host:port/"
    std::string target;   // request target, sent exactly as given
    std::string verb;
    HeaderList headers;  // in the order they go out
    std::string body;
    std::string userAgent;  // empty: no User-Agent header
    bool http10 = false;
    const HttpSettings* settings = nullptr;
    int connectTimeoutMs = 0;  // 0: no limit
    // The most body bytes the response may bring (0: no limit); a larger body, or a declared
    // length above it, fails the exchange with ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW.
    uint64_t maxBodyBytes = 0;
    // When the whole exchange must have ended (ERROR_WINHTTP_TIMEOUT after it); none when empty.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Maps a libcurl result to the WinHTTP error number of the same failure.
[[nodiscard]] WIN32_INTERNAL DWORD WinHttpErrorFromCurl(CURLcode code);

class CurlTransfer {
public:
    enum class Until { RequestSent, HeadersComplete, DataOrEnd };

    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Starts a new exchange (ending any earlier one).
    DWORD Start(const TransferSetup& setup);

    // Advances the exchange until the condition holds, the exchange ends or fails, the cancel flag
    // is raised (ERROR_WINHTTP_OPERATION_CANCELLED), nothing arrives for idleTimeoutMs
    // (ERROR_WINHTTP_TIMEOUT; 0 waits without limit), the exchange's deadline passes or it moves
    // slower than the machine's low-speed limit (ERROR_WINHTTP_TIMEOUT). A failure is kept:
    // later calls report it once the bytes received before it have been read.
    DWORD Drive(Until until, int idleTimeoutMs, const std::atomic<bool>& cancel);

    // Interrupts a Drive running on another thread (safe from any thread).
    void Wake();

    // The final response's head (valid once Drive(HeadersComplete) succeeded).
    ResponseHead Head() const { return ParseResponseHead(headerLines_); }

    size_t Available() const { return body_.size() - bodyOffset_; }
    // Copies up to size buffered body bytes and returns the count.
    size_t Read(void* buffer, size_t size);
    // True when the body has ended and everything has been read.
    bool AtEnd() const { return done_ && result_ == CURLE_OK && Available() == 0; }

    // What went wrong, in libcurl's words where it said ("Failed to connect to 127.0.0.1 port
    // 4711 after 0 ms: Connection refused"); for the layer's own log line.
    std::string FailureText() const;

private:
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);

    void Reset();
    void Perform();
    DWORD Fail(DWORD error);
    bool Satisfied(Until until) const;
    // Whether the exchange is moving data the server is answerable for: its request body going
    // out, or its answer (from the first byte of a head to the end) coming in while the reader
    // keeps up.
    bool Moving() const;
    // Whether a response with this head may bring a body longer than the limit allows.
    bool DeclaresTooLongABody() const;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    std::string body_;
    size_t bodyOffset_ = 0;
    size_t requestBodySize_ = 0;
    size_t requestBodySent_ = 0;
    std::vector<std::string> headerLines_;
    bool headerOut_ = false;
    bool headersComplete_ = false;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    DWORD error_ = ERROR_SUCCESS;
    char errorText_[CURL_ERROR_SIZE] = {};
    std::chrono::steady_clock::time_point lastActivity_;
    bool expectsBody_ = true;  // not a HEAD request
    uint64_t maxBodyBytes_ = 0;
    uint64_t bodyReceived_ = 0;
    bool overLimit_ = false;  // a callback refused the body as too long
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    LowSpeedMeter meter_;
    uint64_t bytesMoved_ = 0;   // request body out, answer heads and body in
    bool answerBegun_ = false;  // a line of a response head has arrived
    bool tooSlow_ = false;      // the low-speed limit ended the exchange
};

}  // namespace win32::http
