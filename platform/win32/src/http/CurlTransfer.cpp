/*
 * Drives one HTTP exchange through libcurl's multi interface. Start sets up a fresh easy handle
 * and adds it to the multi handle. Each Drive call then runs curl_multi_perform in short poll
 * slices until the requested stage is reached, the exchange ends, or a cancel, deadline, idle or
 * low-speed check fails it. The static callbacks run inside Perform and fill the header lines, the
 * body buffer and the progress counters that Satisfied and Moving read. Read drains the buffer and
 * resumes a transfer that OnBody paused. Fail keeps the first error and detaches the handle, but
 * bytes already buffered stay readable.
 */
#include "http/CurlTransfer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "http/HttpText.h"
#include "winhttp.h"

namespace win32::http {

namespace {

// Body bytes buffered ahead of the reader before the transfer pauses.
constexpr size_t kMaxBuffered = 512 * 1024;
// Longest single wait in curl, so cancellation and timeouts are looked at regularly.
constexpr int kPollSliceMs = 200;

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init runs once per process however many transfers are built, and its result is
    // not checked here.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
    // Names match without regard to case, so a header the caller set in any spelling suppresses
    // the default Start would add or remove.
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

// One CURLOPT_CONNECT_TO rule, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; an empty port
// stands for any (on the left) or the same (on the right).
std::string ConnectToRule(const HostMapping& m) {
    // An address containing ':' is bracketed so the colon-separated rule stays readable: host
    // "a.test", port 443, address "::1", targetPort 0 gives "a.test:443:[::1]:".
    auto part = [](const std::string& host, uint16_t port) {
        std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        return text + ":" + (port != 0 ? std::to_string(port) : std::string());
    };
    return part(m.host, m.port) + ":" + part(m.address, m.targetPort);
}

}  // namespace

DWORD WinHttpErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_WINHTTP_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return ERROR_WINHTTP_CONNECTION_ERROR;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_WINHTTP_REDIRECT_FAILED;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        default:
            return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

CurlTransfer::CurlTransfer() {
    GlobalInit();
    multi_ = curl_multi_init();
}

CurlTransfer::~CurlTransfer() {
    // Reset runs first so the easy handle leaves the multi handle before the multi handle is
    // cleaned up.
    Reset();
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
}

void CurlTransfer::Reset() {
    if (easy_ != nullptr) {
        // The easy handle is removed and cleaned up before the lists are freed, because libcurl
        // keeps pointing at the header and connect-to lists while the handle lives.
        curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
    curl_slist_free_all(connectTo_);
    connectTo_ = nullptr;
    body_.clear();
    bodyOffset_ = 0;
    requestBodySize_ = 0;
    requestBodySent_ = 0;
    headerLines_.clear();
    headerOut_ = false;
    headersComplete_ = false;
    paused_ = false;
    done_ = false;
    result_ = CURLE_OK;
    error_ = ERROR_SUCCESS;
    expectsBody_ = true;
    maxBodyBytes_ = 0;
    bodyReceived_ = 0;
    overLimit_ = false;
    deadline_.reset();
    meter_.Restart();
    bytesMoved_ = 0;
    answerBegun_ = false;
    tooSlow_ = false;
    // libcurl writes into this buffer only when something fails, so it is cleared for each
    // exchange.
    errorText_[0] = '\0';
}

DWORD CurlTransfer::Start(const TransferSetup& setup) {
    Reset();
    // If either handle is missing, easy_ stays null and a later Drive answers
    // ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
    if (multi_ == nullptr || (easy_ = curl_easy_init()) == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(e, CURLOPT_URL, setup.baseUrl.c_str());
    // The URL supplies scheme, host and port; the request target replaces the path on the request
    // line, and PATH_AS_IS keeps libcurl from collapsing "/../" in it.
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, setup.target.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     setup.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns proxy use off, including any taken from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Redirects are not followed and compressed bodies are handed over as they arrived.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Verification is never relaxed; only the set of trusted CAs is the machine's setting.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (setup.settings != nullptr && !setup.settings->caBundle.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, setup.settings->caBundle.c_str());
        // Clearing the CA directory leaves the bundle file as the only source of trusted CAs.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (setup.settings != nullptr) {
        for (const auto& m : setup.settings->mappings) {
            connectTo_ = curl_slist_append(connectTo_, ConnectToRule(m).c_str());
        }
        // With no mappings connectTo_ stays null, so the option is cleared.
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    }
    if (setup.connectTimeoutMs > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connectTimeoutMs));
    }

    maxBodyBytes_ = setup.maxBodyBytes;
    deadline_ = setup.deadline;
    const HttpSettings defaults;
    // Without machine settings the meter uses a default-built HttpSettings.
    const HttpSettings& machine = setup.settings != nullptr ? *setup.settings : defaults;
    meter_ =
        LowSpeedMeter(machine.lowSpeedLimit, std::chrono::milliseconds(machine.lowSpeedTimeMs));
    expectsBody_ = setup.verb != "HEAD";
    if (setup.verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!setup.body.empty() || setup.verb == "POST" || setup.verb == "PUT") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(setup.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, setup.body.c_str());
        requestBodySize_ = setup.body.size();
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // Any other verb goes on the request line as given. For example, a DELETE without a body is
    // set up as HTTPGET and then sent as "DELETE".
    if (setup.verb != "GET" && setup.verb != "HEAD" && !(setup.verb == "POST")) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, setup.verb.c_str());
    }

    // The caller's headers, and nothing libcurl would add on its own beyond Host and
    // Content-Length (which HTTP/1.1 needs and WinHTTP sends as well).
    for (const auto& [name, value] : setup.headers) {
        // libcurl reads "Name;" as the header with an empty value, and "Name:" with nothing after
        // it as removing the header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // These are removed unless the caller set them: Accept and the POST Content-Type are libcurl
    // defaults, and Expect stops the 100-continue wait.
    for (const char* removed : {"Accept", "Expect", "Content-Type"}) {
        if (!HasHeader(setup.headers, removed)) {
            headerList_ = curl_slist_append(headerList_, (std::string(removed) + ":").c_str());
        }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    if (!setup.userAgent.empty() && !HasHeader(setup.headers, "User-Agent")) {
        curl_easy_setopt(e, CURLOPT_USERAGENT, setup.userAgent.c_str());
    }

    // Each callback gets this object, so it must stay at one address while the handle exists;
    // copying is deleted for that reason.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // The debug hook tells when the request has gone out; nothing is printed.
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &CurlTransfer::OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
    // The debug callback is only invoked with VERBOSE on.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);

    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
    lastActivity_ = std::chrono::steady_clock::now();
    return ERROR_SUCCESS;
}

// libcurl calls this once per head line: the status line, each header and the blank line ending
// the head.
size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    const std::string_view line(data, size * count);
    t->lastActivity_ = std::chrono::steady_clock::now();
    t->answerBegun_ = true;
    t->bytesMoved_ += line.size();
    // A status line starts a new head, so after "HTTP/1.1 100 Continue" only the final response's
    // lines remain.
    if (line.rfind("HTTP/", 0) == 0) {
        t->headerLines_.clear();  // a new response (after an interim 1xx one)
    }
    t->headerLines_.emplace_back(line);
    if (line == "\r\n" || line == "\n") {
        const unsigned status = ParseResponseHead(t->headerLines_).StatusCode();
        // A 100 head ends with a blank line too, but leaves headersComplete_ false. A head whose
        // status reads as 0 counts as final.
        if (status >= 200 || status == 101 || status == 0) {
            if (t->DeclaresTooLongABody()) {
                t->overLimit_ = true;
                // Returning a count other than size * count makes libcurl abort the transfer;
                // Perform then reports ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW because overLimit_ is
                // set.
                return 0;  // ends the exchange: no response, no byte of the body
            }
            t->headersComplete_ = true;
        }
    }
    return size * count;
}

bool CurlTransfer::DeclaresTooLongABody() const {
    if (maxBodyBytes_ == 0 || !expectsBody_) {
        return false;
    }
    const ResponseHead head = ParseResponseHead(headerLines_);
    const unsigned status = head.StatusCode();
    // These statuses carry no body, so their Content-Length says nothing about one.
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
        return false;
    }
    const std::string* length = head.Find("Content-Length", 0);
    if (length == nullptr) {
        return false;
    }
    uint64_t declared = 0;
    for (char c : *length) {
        if (c < '0' || c > '9') {
            return false;  // not a length; the transfer decides what it is
        }
        // Counting stops past the limit, so a length of any number of digits is read safely.
        declared = declared * 10 + static_cast<uint64_t>(c - '0');
        // With limit 1000, "1001" is true after its fourth digit, and a 30-digit length stops
        // there as well.
        if (declared > maxBodyBytes_) {
            return true;
        }
    }
    return false;
}

size_t CurlTransfer::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    // The pause is checked before counting, because libcurl hands a paused chunk over again after
    // the transfer resumes.
    if (t->Available() >= kMaxBuffered) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // bodyReceived_ never exceeds the limit, so the subtraction cannot wrap. With limit 1000, 900
    // received and a 200-byte chunk, 200 > 100 refuses the chunk.
    if (t->maxBodyBytes_ != 0 && size * count > t->maxBodyBytes_ - t->bodyReceived_) {
        t->overLimit_ = true;
        return 0;  // ends the exchange: the body is longer than the limit
    }
    t->bodyReceived_ += size * count;
    t->bytesMoved_ += size * count;
    // The read prefix is dropped only once it is at least half the buffer, so erasing stays cheap
    // overall; for example, offset 300 of 600 bytes is erased.
    if (t->bodyOffset_ > 0 && t->bodyOffset_ >= t->body_.size() / 2) {
        t->body_.erase(0, t->bodyOffset_);
        t->bodyOffset_ = 0;
    }
    t->body_.append(data, size * count);
    t->lastActivity_ = std::chrono::steady_clock::now();
    return size * count;
}

int CurlTransfer::OnDebug(CURL*, curl_infotype type, char*, size_t size, void* self) {
    auto* t = static_cast<CurlTransfer*>(self);
    // The request head going out marks the request as sent. Outgoing body bytes count toward
    // requestBodySent_, which Satisfied and Moving compare with the body size.
    if (type == CURLINFO_HEADER_OUT) {
        t->headerOut_ = true;
        t->lastActivity_ = std::chrono::steady_clock::now();
    } else if (type == CURLINFO_DATA_OUT) {
        t->requestBodySent_ += size;
        t->bytesMoved_ += size;
        t->lastActivity_ = std::chrono::steady_clock::now();
    }
    return 0;
}

size_t CurlTransfer::Read(void* buffer, size_t size) {
    const size_t n = std::min(size, Available());
    if (n > 0) {
        std::memcpy(buffer, body_.data() + bodyOffset_, n);
        bodyOffset_ += n;
    }
    if (Available() == 0) {
        body_.clear();
        bodyOffset_ = 0;
    }
    // Resuming only below half the bound (256 KiB) avoids a pause and resume for every chunk.
    // Refreshing lastActivity_ keeps the time spent paused from counting as idle.
    if (paused_ && Available() < kMaxBuffered / 2 && easy_ != nullptr) {
        paused_ = false;
        lastActivity_ = std::chrono::steady_clock::now();
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return n;
}

void CurlTransfer::Wake() {
    if (multi_ != nullptr) {
        // This makes a blocking curl_multi_poll in Drive return early.
        curl_multi_wakeup(multi_);
    }
}

DWORD CurlTransfer::Fail(DWORD error) {
    // The first error wins. Detaching stops further transfer, done_ keeps Perform from running,
    // and the non-OK result keeps AtEnd false.
    if (error_ == ERROR_SUCCESS) {
        error_ = error;
    }
    if (easy_ != nullptr && !done_) {
        curl_multi_remove_handle(multi_, easy_);
        done_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
    }
    return error_;
}

std::string CurlTransfer::FailureText() const {
    // The low-speed cause comes first, then libcurl's own text, then a phrase for the recorded
    // error.
    if (tooSlow_) {
        return "fewer than " + std::to_string(meter_.MinimumBytes()) + " bytes moved in " +
               std::to_string(meter_.Window().count()) + " ms (the low-speed limit)";
    }
    if (errorText_[0] != '\0') {
        return errorText_;
    }
    switch (error_) {
        case ERROR_WINHTTP_TIMEOUT:
            return "nothing arrived in time";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "cancelled";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "the server ended the exchange without a complete response";
        default:
            return "the exchange failed";
    }
}

bool CurlTransfer::Satisfied(Until until) const {
    switch (until) {
        case Until::RequestSent:
            // The request also counts as sent once a final head has arrived, since a server may
            // answer before the whole body is out.
            return (headerOut_ && requestBodySent_ >= requestBodySize_) || headersComplete_;
        case Until::HeadersComplete:
            return headersComplete_;
        case Until::DataOrEnd:
            // The end of the body is not handled here; Drive handles it through done_.
            return Available() > 0;
    }
    return false;
}

bool CurlTransfer::Moving() const {
    // A paused transfer waits on the reader, not the server, so it must not trip the low-speed
    // meter. Time before the request goes out and before the first answer byte is not counted
    // either.
    if (done_ || paused_) {
        return false;
    }
    return answerBegun_ || (headerOut_ && requestBodySent_ < requestBodySize_);
}

void CurlTransfer::Perform() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        Fail(ERROR_WINHTTP_INTERNAL_ERROR);
        return;
    }
    int queued = 0;
    // Every queued message is drained; only the one for this exchange's handle matters.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
            done_ = true;
            result_ = msg->data.result;
            if (result_ != CURLE_OK) {
                Fail(overLimit_ ? static_cast<DWORD>(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW)
                                : WinHttpErrorFromCurl(result_));
            }
        }
    }
}

DWORD CurlTransfer::Drive(Until until, int idleTimeoutMs, const std::atomic<bool>& cancel) {
    if (easy_ == nullptr) {
        return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    }
    lastActivity_ = std::chrono::steady_clock::now();
    // The meter is told that the gap since the last Drive was the caller's time, not a slow
    // server.
    meter_.Interrupt();  // the time since the last call was the caller's
    for (;;) {
        if (cancel.load()) {
            Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        }
        if (!done_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            // No return here: the loop goes on, so DataOrEnd still succeeds while buffered bytes
            // remain, and the error check below reports the timeout afterwards.
            Fail(ERROR_WINHTTP_TIMEOUT);  // what arrived before it is still read first
        }
        if (!done_) {
            Perform();
        }
        if (!done_ && meter_.Tick(std::chrono::steady_clock::now(), Moving(), bytesMoved_)) {
            tooSlow_ = true;
            Fail(ERROR_WINHTTP_TIMEOUT);  // as at the deadline, what arrived is still read first
        }
        if (Satisfied(until)) {
            // Take in whatever has already arrived, so a caller sees all of it at once.
            for (size_t before = Available(); !done_ && !paused_; before = Available()) {
                Perform();
                if (Available() == before) {
                    break;
                }
            }
            return ERROR_SUCCESS;
        }
        if (error_ != ERROR_SUCCESS) {
            return error_;
        }
        if (done_) {
            // For DataOrEnd, ending without new data is the body's end. For the other stages it
            // means the server closed before reaching them.
            return until == Until::DataOrEnd ? ERROR_SUCCESS
                                             : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        }
        int waitMs = kPollSliceMs;
        if (deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *deadline_ - std::chrono::steady_clock::now())
                                  .count();
            // If the deadline is 50 ms away, the wait is 50 ms; once it has passed, the clamp
            // still waits 1 ms.
            waitMs = static_cast<int>(std::clamp<long long>(left, 1, waitMs));
        }
        if (idleTimeoutMs > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - lastActivity_)
                                  .count();
            if (idle >= idleTimeoutMs) {
                return Fail(ERROR_WINHTTP_TIMEOUT);
            }
            // With an idle timeout of 1000 ms and 900 ms already idle, the wait shrinks from 200
            // ms to 100 ms.
            waitMs = static_cast<int>(std::min<long long>(waitMs, idleTimeoutMs - idle));
        }
        curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
}

}  // namespace win32::http
