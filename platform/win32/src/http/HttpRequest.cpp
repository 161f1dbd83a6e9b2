// The operations of one request handle: send, receive (following redirects WinHTTP's way), query
// and read the body.
#include <curl/curl.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "http/HttpHandles.h"
#include "http/HttpText.h"

namespace win32::http {

namespace {

// Zero or less means no limit, so the sum is unlimited if either part is; 60000 and 30000 give
// 90000.
int AddTimeouts(int a, int b) {
    return a <= 0 || b <= 0 ? 0 : a + b;
}

// Returns "" when the part is absent or cannot be read, and frees libcurl's copy of the string.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string text(value);
    curl_free(value);
    return text;
}

std::string BaseUrl(bool secure, const std::string& host, const std::string& port) {
    const std::string hostText =
        host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
    return std::string(secure ? "https://" : "http://") + hostText + ":" + port + "/";
}

}  // namespace

DWORD Request::BeginOperation(std::unique_lock<std::mutex>& op, std::optional<State> required) {
    // On success the caller's unique_lock owns the operation lock and releases it when the
    // operation returns; on failure it owns nothing.
    if (!op.try_lock()) {
        return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;  // another operation is running
    }
    // Checked only after the lock is taken, so an operation that waited out a close still reports
    // the cancellation.
    if (cancelled_) {
        return ERROR_WINHTTP_OPERATION_CANCELLED;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return required && state_ != *required ? ERROR_WINHTTP_INCORRECT_HANDLE_STATE : ERROR_SUCCESS;
}

int Request::ReceiveTimeout() const {
    return LimitReceiveTimeout(connection_->session()->machine(), Settings().timeouts.receive);
}

DWORD Request::AddHeaders(const HeaderList& headers, DWORD modifiers) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ApplyHeaders(headers_, headers, modifiers);
}

// The caller's own report of a failed request names at most the error number (the system's
// "Failed to send request, http error: 12029"), so the layer says which exchange failed and
// why, on standard error: the verb and the URL without its query (tokens travel in queries;
// headers are never shown), the error and libcurl's reason. A cancelled request is no failure.
DWORD Request::Reported(DWORD error) {
    // Cancellation and wrong-state errors are not written out, and each exchange is written out at
    // most once; StartExchange clears the flag for every new exchange, redirects included.
    if (error == ERROR_SUCCESS || error == ERROR_WINHTTP_OPERATION_CANCELLED ||
        error == ERROR_WINHTTP_INCORRECT_HANDLE_STATE || failureReported_) {
        return error;
    }
    failureReported_ = true;
    // The query and fragment are dropped from the logged target.
    const std::string path = currentTarget_.substr(0, currentTarget_.find_first_of("?#"));
    // The base loses its trailing slash, since the path starts with one.
    const std::string base = baseUrl_.empty() ? baseUrl_ : baseUrl_.substr(0, baseUrl_.size() - 1);
    std::fprintf(stderr, "winhttp: %s %s%s failed with error %u: %s\n", line_.verb.c_str(),
                 base.c_str(), path.c_str(), static_cast<unsigned>(error),
                 transfer_.FailureText().c_str());
    return error;
}

DWORD Request::StartExchange(const std::string& baseUrl, const std::string& target) {
    const auto& session = connection_->session();
    TransferSetup setup;
    setup.baseUrl = baseUrl;
    setup.target = target;
    setup.verb = line_.verb;
    // The headers fixed at Send, so headers added after Send do not reach this exchange or its
    // redirects.
    setup.headers = sentHeaders_;
    setup.body = body_;
    setup.userAgent = session->agent();
    setup.http10 = line_.http10;
    setup.settings = &session->machine();
    setup.connectTimeoutMs = Settings().timeouts.connect;
    // The machine's download limits: the body, and the whole exchange with its redirects.
    setup.maxBodyBytes = session->machine().downloadSizeLimit;
    setup.deadline = deadline_;
    // Recorded before Start, so Reported and FollowRedirect work from the exchange that is now
    // starting.
    baseUrl_ = baseUrl;
    currentTarget_ = target;
    failureReported_ = false;
    const DWORD error = transfer_.Start(setup);
    if (error != ERROR_SUCCESS) {
        return Reported(error);
    }
    const Timeouts t = Settings().timeouts;
    // The request counts as sent once libcurl has written it, within the connect and send timeouts
    // added together.
    return Reported(transfer_.Drive(CurlTransfer::Until::RequestSent,
                                    AddTimeouts(t.connect, t.send), cancelled_));
}

DWORD Request::Send(const HeaderList& extraHeaders, std::string body) {
    std::unique_lock<std::mutex> op(operation_, std::defer_lock);
    // Send accepts any state, so a request can be sent again; it then starts over from Created.
    if (const DWORD error = BeginOperation(op, std::nullopt); error != ERROR_SUCCESS) {
        return error;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sentHeaders_ = headers_;
        const DWORD error = ApplyHeaders(sentHeaders_, extraHeaders, WINHTTP_ADDREQ_FLAG_ADD);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        // Reset before the exchange, so a failed send leaves the request in Created and a later
        // Receive fails with the wrong-state error.
        state_ = State::Created;
        head_ = ResponseHead();
    }
    body_ = std::move(body);
    redirects_ = 0;
    // Restores the requested line, so a verb that an earlier redirect turned into GET does not
    // carry into a new send.
    line_ = requested_;
    // One deadline covers this exchange and all of its redirects.
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(connection_->session()->machine().downloadTimeLimitMs);
    // A connection without a port takes the scheme's.
    const INTERNET_PORT port = connection_->port() != INTERNET_DEFAULT_PORT ? connection_->port()
                               : line_.secure ? INTERNET_DEFAULT_HTTPS_PORT
                                              : INTERNET_DEFAULT_HTTP_PORT;
    const DWORD error = StartExchange(
        BaseUrl(line_.secure, connection_->host(), std::to_string(port)), line_.target);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached only when the request went out; Receive requires this state.
    state_ = State::Sent;
    return ERROR_SUCCESS;
}

DWORD Request::FollowRedirect(const ResponseHead& head, bool& followed) {
    // Any return with followed false, success included, makes the current response the final one.
    followed = false;
    const unsigned status = head.StatusCode();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
        return ERROR_SUCCESS;
    }
    const HandleSettings settings = Settings();
    const std::string* location = head.Find("Location", 0);
    if (settings.redirectsDisabled ||
        settings.redirectPolicy == WINHTTP_OPTION_REDIRECT_POLICY_NEVER || location == nullptr ||
        location->empty()) {
        return ERROR_SUCCESS;
    }
    CURLU* url = curl_url();
    if (url == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The URL of the current exchange, so that a relative Location resolves against it.
    const std::string current = baseUrl_.substr(0, baseUrl_.size() - 1) + currentTarget_;
    bool resolved = curl_url_set(url, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK;
    const std::string originScheme = UrlPart(url, CURLUPART_SCHEME);
    const std::string originPort = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    resolved = resolved && curl_url_set(url, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK;
    const std::string scheme = UrlPart(url, CURLUPART_SCHEME);
    std::string host = UrlPart(url, CURLUPART_HOST);
    const std::string port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string target = UrlPart(url, CURLUPART_PATH);
    const std::string query = UrlPart(url, CURLUPART_QUERY);
    curl_url_cleanup(url);
    if (!query.empty()) {
        target += "?" + query;
    }
    // Brackets come off an IPv6 host so it can be compared with the connection's host; BaseUrl
    // puts them back.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Only within the origin: the same scheme, host and port. The request's headers (tokens
    // among them) go along, so another port of the same host is another server to them.
    const bool secure = scheme == "https";
    // A redirect that leaves the origin is not followed, and the 3xx response itself is then
    // received.
    if (!resolved || (scheme != "http" && scheme != "https") || scheme != originScheme ||
        port != originPort || !EqualsNoCase(host, connection_->host()) || target.empty()) {
        return ERROR_SUCCESS;
    }
    // With maxRedirects 10, the eleventh redirect of an exchange fails.
    if (redirects_ >= settings.maxRedirects) {
        return ERROR_WINHTTP_REDIRECT_FAILED;
    }
    ++redirects_;
    // 303 turns every verb but HEAD into GET, and 301 or 302 turns POST into GET, each dropping
    // the body; 307 and 308 keep the verb and body.
    if ((status == 303 && line_.verb != "HEAD") ||
        ((status == 301 || status == 302) && line_.verb == "POST")) {
        line_.verb = "GET";
        body_.clear();
    }
    line_.secure = secure;
    followed = true;
    // The new exchange is started here; Receive's loop then drives it to its headers.
    return StartExchange(BaseUrl(secure, connection_->host(), port), target);
}

DWORD Request::Receive() {
    std::unique_lock<std::mutex> op(operation_, std::defer_lock);
    if (const DWORD error = BeginOperation(op, State::Sent); error != ERROR_SUCCESS) {
        return error;
    }
    // Repeats while redirects are followed; each pass drives the exchange that FollowRedirect
    // started.
    for (;;) {
        DWORD error = Reported(
            transfer_.Drive(CurlTransfer::Until::HeadersComplete, ReceiveTimeout(), cancelled_));
        if (error != ERROR_SUCCESS) {
            return error;
        }
        ResponseHead head = transfer_.Head();
        bool followed = false;
        error = FollowRedirect(head, followed);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        if (!followed) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the final, unredirected head is stored for Head.
            head_ = std::move(head);
            state_ = State::Received;
            return ERROR_SUCCESS;
        }
    }
}

DWORD Request::QueryDataAvailable(DWORD& available) {
    available = 0;
    std::unique_lock<std::mutex> op(operation_, std::defer_lock);
    if (const DWORD error = BeginOperation(op, State::Received); error != ERROR_SUCCESS) {
        return error;
    }
    const DWORD error =
        Reported(transfer_.Drive(CurlTransfer::Until::DataOrEnd, ReceiveTimeout(), cancelled_));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Capped at the largest DWORD.
    available = static_cast<DWORD>(
        std::min<size_t>(transfer_.Available(), std::numeric_limits<DWORD>::max()));
    return ERROR_SUCCESS;
}

DWORD Request::Read(void* buffer, DWORD size, DWORD& read) {
    read = 0;
    std::unique_lock<std::mutex> op(operation_, std::defer_lock);
    if (const DWORD error = BeginOperation(op, State::Received); error != ERROR_SUCCESS) {
        return error;
    }
    // A zero-size read returns without driving the transfer.
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    const DWORD error =
        Reported(transfer_.Drive(CurlTransfer::Until::DataOrEnd, ReceiveTimeout(), cancelled_));
    if (error != ERROR_SUCCESS) {
        return error;
    }
    read = static_cast<DWORD>(transfer_.Read(buffer, size));
    return ERROR_SUCCESS;
}

Result<ResponseHead> Request::Head() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Received) {
        return Result<ResponseHead>::Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    return Result<ResponseHead>::Ok(head_);
}

bool Request::Post(std::function<void()> job) {
    // shared_from_this requires the request to be owned by a shared_ptr, which AddHandle's caller
    // provides; the worker receives that owner along with the job.
    return worker_.Post(std::move(job), shared_from_this());
}

void Request::BeginClose() {
    // The flag is set first, so that a Drive woken by Wake finds it set.
    cancelled_ = true;
    transfer_.Wake();
    worker_.Stop();
}

}  // namespace win32::http
