// The exported WinHTTP functions: argument checks, one internal call, the thread's last error.
#include <algorithm>
#include <cstring>
#include <new>

#include "errhandlingapi.h"
#include "http/CrackUrl.h"
#include "http/HttpHandles.h"
#include "http/HttpText.h"
#include "winhttp.h"

using namespace win32::http;

namespace {

// Runs an export's body; an escaping exception becomes the designed failure.
template <typename T, typename Fn>
T Guarded(T failure, Fn&& body) {
    // Exceptions are caught here so none crosses the exported C boundary. A std::bad_alloc becomes
    // ERROR_NOT_ENOUGH_MEMORY and anything else becomes ERROR_WINHTTP_INTERNAL_ERROR; in both
    // cases the caller gets the `failure` value it chose, such as nullptr or FALSE.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    }
    return failure;
}

// Sets the thread's last error on every path, success included, so a caller never sees a stale
// code after TRUE. It maps ERROR_SUCCESS to TRUE and any other code to FALSE.
BOOL Finish(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

HINTERNET FailHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// Accepts only a non-empty run of letters, digits and the listed punctuation. For example, "GET"
// and "M-SEARCH" pass, while "GET /" fails on the space and "" fails as empty.
bool IsTokenText(std::u16string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
    });
}

// Rejects empty text, control characters, space, DEL and the characters / ? # @ and backslash. A
// server name therefore cannot carry a path, query, fragment or user part into the connection.
bool IsHostText(std::u16string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char16_t c) {
        return c <= u' ' || c == 0x7F ||
               std::u16string_view(u"/?#@\\").find(c) != std::u16string_view::npos;
    });
}

void NotifyError(Request& request, DWORD_PTR api, DWORD error) {
    // The async result pairs the API_* code of the failed operation with its error, and it is
    // delivered as a REQUEST_ERROR notification.
    WINHTTP_ASYNC_RESULT result{api, error};
    request.Notify(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result));
}

// Runs a request operation: on the request's worker for an asynchronous session (completion
// through the callback), else on the calling thread.
template <typename Op, typename Done>
BOOL RunOperation(const std::shared_ptr<Request>& request, DWORD_PTR api, Op op, Done done) {
    // In a synchronous session the operation's error becomes the call's last error directly, and
    // `done` is never run.
    if (!request->Settings().async) {
        return Finish(op());
    }
    // The task captures `request` by shared_ptr, which keeps the Request alive until the task has
    // run even if the caller's reference goes away. A failure is reported only through
    // NotifyError, and success only through `done`.
    const bool posted = request->Post([request, api, op, done]() mutable {
        const DWORD error = op();
        if (error != ERROR_SUCCESS) {
            NotifyError(*request, api, error);
        } else {
            done();
        }
    });
    // TRUE here means only that the task was queued. If Post refuses it, the call fails with
    // ERROR_INVALID_HANDLE and no notification follows.
    return Finish(posted ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

DWORD ReadDwordOption(LPVOID buffer, DWORD length, DWORD& value) {
    // Any buffer shorter than 4 bytes is refused. Bytes past the first four are ignored, and
    // memcpy reads the value without needing the buffer to be aligned.
    if (length < sizeof(DWORD)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(&value, buffer, sizeof(DWORD));
    return ERROR_SUCCESS;
}

const char* KnownHeaderName(DWORD level) {
    // Maps only these query levels to header names. Every other level yields nullptr, which
    // WinHttpQueryHeaders answers with ERROR_NOT_SUPPORTED.
    switch (level) {
        case WINHTTP_QUERY_CONTENT_TYPE:
            return "Content-Type";
        case WINHTTP_QUERY_CONTENT_LENGTH:
            return "Content-Length";
        case WINHTTP_QUERY_DATE:
            return "Date";
        case WINHTTP_QUERY_LAST_MODIFIED:
            return "Last-Modified";
        case WINHTTP_QUERY_CONNECTION:
            return "Connection";
        case WINHTTP_QUERY_CONTENT_ENCODING:
            return "Content-Encoding";
        case WINHTTP_QUERY_LOCATION:
            return "Location";
        case WINHTTP_QUERY_SERVER:
            return "Server";
        case WINHTTP_QUERY_ETAG:
            return "ETag";
        case WINHTTP_QUERY_TRANSFER_ENCODING:
            return "Transfer-Encoding";
        default:
            return nullptr;
    }
}

// Writes a query answer: as a number (FLAG_NUMBER) or as wide text; too small a buffer gives
// ERROR_INSUFFICIENT_BUFFER with the bytes needed.
DWORD WriteQueryAnswer(const std::string& text, DWORD modifiers, LPVOID buffer, DWORD& length) {
    // Numeric answers accept only plain decimal digits, with no sign or spaces. At most 19 digits
    // are allowed, which always fits in 64 bits, so std::stoull below cannot throw out_of_range.
    if ((modifiers & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) != 0) {
        const bool wide = (modifiers & WINHTTP_QUERY_FLAG_NUMBER64) != 0;
        const DWORD size = wide ? sizeof(ULONGLONG) : sizeof(DWORD);
        ULONGLONG number = 0;
        if (text.empty() ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            text.size() > 19) {
            return ERROR_WINHTTP_INVALID_QUERY_REQUEST;
        }
        number = std::stoull(text);
        // The size check comes after parsing, so text that isn't a number fails with
        // ERROR_WINHTTP_INVALID_QUERY_REQUEST even when no buffer is given.
        if (buffer == nullptr || length < size) {
            length = size;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        if (wide) {
            std::memcpy(buffer, &number, size);
        } else {
            const auto narrow = static_cast<DWORD>(number);
            std::memcpy(buffer, &narrow, size);
        }
        length = size;
        return ERROR_SUCCESS;
    }
    const std::u16string wide = FromUtf8(text);
    // The required size counts the terminator. For example, "text/html" has 9 UTF-16 units, so it
    // needs 20 bytes; on success `length` is set to 18, excluding the terminator.
    const DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t));
    if (buffer == nullptr || length < needed) {
        length = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
    static_cast<char16_t*>(buffer)[wide.size()] = u'\0';
    length = static_cast<DWORD>(wide.size() * sizeof(char16_t));
    return ERROR_SUCCESS;
}

}  // namespace

// The proxy-bypass argument is unnamed and never read.
WINBASEAPI HINTERNET WINAPI WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                                        LPCWSTR, DWORD dwFlags) {
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        // Only WINHTTP_FLAG_ASYNC is accepted; any other bit fails. Whether a session is
        // asynchronous is fixed here and later read by RunOperation through Settings().async.
        if ((dwFlags & ~static_cast<DWORD>(WINHTTP_FLAG_ASYNC)) != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        // This check comes before the access-type check, so a named proxy yields
        // ERROR_NOT_SUPPORTED rather than ERROR_INVALID_PARAMETER, even when a proxy string is
        // given with another access type.
        if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY || pszProxyW != nullptr) {
            return FailHandle(ERROR_NOT_SUPPORTED);  // no proxies on the emulated machine
        }
        if (dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
            dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
            dwAccessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        // The machine's HTTP settings are loaded once per session and moved into it; if loading
        // fails, that error becomes the last error and no handle is made.
        auto machine = LoadHttpSettings();
        if (!machine.ok()) {
            return FailHandle(machine.error);
        }
        HandleSettings settings;
        settings.async = (dwFlags & WINHTTP_FLAG_ASYNC) != 0;
        const std::string agent = pszAgentW != nullptr ? ToUtf8(pszAgentW) : std::string();
        auto session = std::make_shared<Session>(settings, agent, std::move(machine.value));
        HINTERNET handle = AddHandle(std::move(session));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI HINTERNET WINAPI WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName,
                                           INTERNET_PORT nServerPort, DWORD dwReserved) {
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        DWORD error = ERROR_SUCCESS;
        // FindHandleOf sets `error` when the handle is unknown or of another kind, and that code
        // is passed through unchanged.
        auto session = FindHandleOf<Session>(hSession, HandleKind::Session, error);
        if (!session) {
            return FailHandle(error);
        }
        if (pswzServerName == nullptr || dwReserved != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        std::u16string_view host(pswzServerName);
        // Brackets are stripped only from names longer than two characters, so "[::1]" is checked
        // and stored as "::1".
        if (host.size() > 2 && host.front() == u'[' && host.back() == u']') {
            host = host.substr(1, host.size() - 2);
        }
        if (!IsHostText(host)) {
            return FailHandle(ERROR_WINHTTP_INVALID_URL);
        }
        // The connection holds the session by shared_ptr, so the session object stays alive while
        // the connection exists even if its own handle is closed.
        auto connection = std::make_shared<Connection>(session, ToUtf8(host), nServerPort);
        HINTERNET handle = AddHandle(std::move(connection));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI HINTERNET WINAPI WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb,
                                               LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                                               LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes,
                                               DWORD dwFlags) {
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        DWORD error = ERROR_SUCCESS;
        auto connection = FindHandleOf<Connection>(hConnect, HandleKind::Connection, error);
        if (!connection) {
            return FailHandle(error);
        }
        constexpr DWORD kKnownFlags = WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_PERCENT |
                                      WINHTTP_FLAG_NULL_CODEPAGE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        // BYPASS_PROXY_CACHE is tested before the unknown-flag mask, so it yields
        // ERROR_NOT_SUPPORTED. Every other bit outside kKnownFlags yields ERROR_INVALID_PARAMETER.
        if ((dwFlags & WINHTTP_FLAG_BYPASS_PROXY_CACHE) != 0) {
            return FailHandle(ERROR_NOT_SUPPORTED);
        }
        if ((dwFlags & ~kKnownFlags) != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        RequestLine line;
        // A null verb means GET, and a null or empty version means HTTP/1.1. Any version other
        // than HTTP/1.0 or HTTP/1.1 is refused as unsupported.
        const std::u16string_view verb = pwszVerb != nullptr ? pwszVerb : u"GET";
        if (!IsTokenText(verb)) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        line.verb = ToUtf8(verb);
        const std::u16string_view version = pwszVersion != nullptr ? pwszVersion : u"HTTP/1.1";
        if (version == u"HTTP/1.0") {
            line.http10 = true;
        } else if (version != u"HTTP/1.1" && !version.empty()) {
            return FailHandle(ERROR_NOT_SUPPORTED);
        }
        line.secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
        // A null object name builds the target from empty text. ESCAPE_PERCENT and ESCAPE_DISABLE
        // are passed on, while the other accepted flags only pass the mask check.
        auto target = BuildRequestTarget(pwszObjectName != nullptr ? pwszObjectName : u"",
                                         (dwFlags & WINHTTP_FLAG_ESCAPE_PERCENT) != 0,
                                         (dwFlags & WINHTTP_FLAG_ESCAPE_DISABLE) != 0);
        if (!target.ok()) {
            return FailHandle(target.error);
        }
        line.target = std::move(target.value);
        HeaderList headers;
        if (pwszReferrer != nullptr) {
            headers.emplace_back("Referer", ToUtf8(pwszReferrer));
        }
        if (ppwszAcceptTypes != nullptr && ppwszAcceptTypes[0] != nullptr) {
            std::string accept;
            for (LPCWSTR* type = ppwszAcceptTypes; *type != nullptr; ++type) {
                accept += (accept.empty() ? "" : ", ") + ToUtf8(*type);
            }
            headers.emplace_back("Accept", accept);
        }
        // Rejecting CR and LF in the referrer or Accept values keeps either one from ending its
        // line and adding another header to the request.
        for (const auto& [name, value] : headers) {
            if (value.find_first_of("\r\n") != std::string::npos) {
                return FailHandle(ERROR_WINHTTP_INVALID_HEADER);
            }
        }
        auto request = std::make_shared<Request>(connection, std::move(line));
        request->AddHeaders(headers, WINHTTP_ADDREQ_FLAG_ADD);
        HINTERNET handle = AddHandle(std::move(request));
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders,
                                                DWORD dwHeadersLength, DWORD dwModifiers) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        if (lpszHeaders == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The header text is parsed fully before anything is added, so a malformed block changes
        // no headers on the request.
        auto headers = ParseHeaderBlock(WideArgument(lpszHeaders, dwHeadersLength));
        if (!headers.ok()) {
            return Finish(headers.error);
        }
        return Finish(request->AddHeaders(headers.value, dwModifiers));
    });
}

WINBASEAPI BOOL WINAPI WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders,
                                          DWORD dwHeadersLength, LPVOID lpOptional,
                                          DWORD dwOptionalLength, DWORD dwTotalLength,
                                          DWORD_PTR dwContext) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // A null body pointer is allowed only with a zero length.
        if ((lpOptional == nullptr && dwOptionalLength != 0)) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The whole body must come in this call. A total length larger than the optional data
        // would need later writes, and those are refused.
        if (dwTotalLength > dwOptionalLength) {
            return Finish(ERROR_NOT_SUPPORTED);  // bodies written later (WinHttpWriteData)
        }
        HeaderList extra;
        if (lpszHeaders != nullptr) {
            auto parsed = ParseHeaderBlock(WideArgument(lpszHeaders, dwHeadersLength));
            if (!parsed.ok()) {
                return Finish(parsed.error);
            }
            extra = std::move(parsed.value);
        }
        // The body and the extra headers are copied into the task here. The caller's buffers are
        // therefore not read after this call returns, even in an async session.
        std::string body(static_cast<const char*>(lpOptional), dwOptionalLength);
        // The context is stored before the operation is started or queued.
        request->SetContext(dwContext);
        return RunOperation(
            request, API_SEND_REQUEST,
            [request, extra, body]() { return request->Send(extra, body); },
            [request]() {
                // Runs only after Send succeeds; a failed send is reported as REQUEST_ERROR with
                // API_SEND_REQUEST instead.
                request->Notify(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
            });
    });
}

WINBASEAPI BOOL WINAPI WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // The reserved pointer must be null.
        if (lpReserved != nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        return RunOperation(
            request, API_RECEIVE_RESPONSE, [request]() { return request->Receive(); },
            [request]() {
                request->Notify(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
            });
    });
}

WINBASEAPI BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET hRequest,
                                                 LPDWORD lpdwNumberOfBytesAvailable) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // The caller's out-pointer is used only in synchronous mode. In async mode it is ignored,
        // and the count is delivered with DATA_AVAILABLE.
        if (!request->Settings().async) {
            if (lpdwNumberOfBytesAvailable == nullptr) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
            return Finish(request->QueryDataAvailable(*lpdwNumberOfBytesAvailable));
        }
        // A shared DWORD is used because the caller's stack is gone by the time the worker runs.
        // The same object is shared by the operation that fills it and by the notification that
        // reports it.
        auto available = std::make_shared<DWORD>(0);
        return RunOperation(
            request, API_QUERY_DATA_AVAILABLE,
            [request, available]() { return request->QueryDataAvailable(*available); },
            [request, available]() {
                request->Notify(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, available.get(),
                                sizeof(DWORD));
            });
    });
}

WINBASEAPI BOOL WINAPI WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer,
                                       DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // A null buffer is allowed only for a zero-byte read.
        if (lpBuffer == nullptr && dwNumberOfBytesToRead != 0) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (!request->Settings().async) {
            if (lpdwNumberOfBytesRead == nullptr) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
            return Finish(request->Read(lpBuffer, dwNumberOfBytesToRead, *lpdwNumberOfBytesRead));
        }
        // In async mode lpBuffer is written by the worker after this call has returned, so the
        // caller must keep it valid until READ_COMPLETE or REQUEST_ERROR. The byte count is passed
        // as the notification length.
        auto read = std::make_shared<DWORD>(0);
        return RunOperation(
            request, API_READ_DATA,
            [request, lpBuffer, dwNumberOfBytesToRead, read]() {
                return request->Read(lpBuffer, dwNumberOfBytesToRead, *read);
            },
            [request, lpBuffer, read]() {
                request->Notify(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, lpBuffer, *read);
            });
    });
}

WINBASEAPI BOOL WINAPI WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName,
                                           LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                                           LPDWORD lpdwIndex) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        if (lpdwBufferLength == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // Modifier bits are separated from the query level. For example,
        // WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER selects the Content-Length
        // header and asks for it as a DWORD.
        const DWORD modifiers = dwInfoLevel & WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
        const DWORD level = dwInfoLevel & ~WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
        if ((modifiers & (WINHTTP_QUERY_FLAG_REQUEST_HEADERS | WINHTTP_QUERY_FLAG_SYSTEMTIME)) !=
            0) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        // Any error from Head() is returned as it is, before any level is looked at.
        auto head = request->Head();
        if (!head.ok()) {
            return Finish(head.error);
        }
        std::string text;
        const ResponseHead& h = head.value;
        bool indexed = false;
        switch (level) {
            case WINHTTP_QUERY_STATUS_CODE:
                text = std::to_string(h.StatusCode());
                break;
            case WINHTTP_QUERY_STATUS_TEXT:
                text = h.StatusText();
                break;
            case WINHTTP_QUERY_VERSION:
                text = h.Version();
                break;
            case WINHTTP_QUERY_RAW_HEADERS_CRLF:
                text = h.rawText;
                break;
            // Each line ends in a NUL character, and WriteQueryAnswer adds one more. The block
            // therefore ends with two NULs, as in "HTTP/1.1 200 OK\0Server: x\0\0".
            case WINHTTP_QUERY_RAW_HEADERS: {
                text = h.statusLine;
                text.push_back('\0');
                for (const auto& [name, value] : h.headers) {
                    text += name + ": " + value;
                    text.push_back('\0');
                }
                break;
            }
            default: {
                std::string name;
                if (level == WINHTTP_QUERY_CUSTOM) {
                    if (pwszName == nullptr) {
                        return Finish(ERROR_INVALID_PARAMETER);
                    }
                    name = ToUtf8(pwszName);
                } else if (const char* known = KnownHeaderName(level)) {
                    name = known;
                } else {
                    return Finish(ERROR_NOT_SUPPORTED);
                }
                // The index selects among repeated headers of the same name. A null lpdwIndex
                // means the first occurrence.
                const std::string* value = h.Find(name, lpdwIndex != nullptr ? *lpdwIndex : 0);
                if (value == nullptr) {
                    return Finish(ERROR_WINHTTP_HEADER_NOT_FOUND);
                }
                text = *value;
                indexed = true;
            }
        }
        error = WriteQueryAnswer(text, modifiers, lpBuffer, *lpdwBufferLength);
        // The index advances only after a successful indexed lookup, so calling again with the
        // same lpdwIndex walks through duplicates until HEADER_NOT_FOUND. A too-small buffer
        // leaves the index as it was.
        if (error == ERROR_SUCCESS && indexed && lpdwIndex != nullptr) {
            ++*lpdwIndex;
        }
        return Finish(error);
    });
}

WINBASEAPI BOOL WINAPI WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout,
                                          int nConnectTimeout, int nSendTimeout,
                                          int nReceiveTimeout) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // Any handle kind is accepted, and the values go to that handle's own settings.
        auto object = FindHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        for (int value : {nResolveTimeout, nConnectTimeout, nSendTimeout, nReceiveTimeout}) {
            // Only -1 and above are valid; -2 or lower rejects the whole call before any value is
            // stored.
            if (value < -1) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
        }
        auto limit = [](int value) { return value < 0 ? 0 : value; };  // -1 and 0: no limit
        object->UpdateSettings([&](HandleSettings& s) {
            s.timeouts = {limit(nResolveTimeout), limit(nConnectTimeout), limit(nSendTimeout),
                          limit(nReceiveTimeout)};
        });
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                        DWORD dwBufferLength) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // A null handle would mean a process-wide option, which is refused.
        if (hInternet == nullptr) {
            return Finish(ERROR_NOT_SUPPORTED);  // no process-wide options
        }
        auto object = FindHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        if (lpBuffer == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (dwOption == WINHTTP_OPTION_CONTEXT_VALUE) {
            // The context must be exactly pointer-sized; anything else, larger included, is
            // reported as ERROR_INSUFFICIENT_BUFFER.
            if (dwBufferLength != sizeof(DWORD_PTR)) {
                return Finish(ERROR_INSUFFICIENT_BUFFER);
            }
            DWORD_PTR context = 0;
            std::memcpy(&context, lpBuffer, sizeof(context));
            object->SetContext(context);
            return Finish(ERROR_SUCCESS);
        }
        DWORD value = 0;
        // Unsupported options are rejected before the buffer is read, so their length is never
        // checked.
        switch (dwOption) {
            case WINHTTP_OPTION_RESOLVE_TIMEOUT:
            case WINHTTP_OPTION_CONNECT_TIMEOUT:
            case WINHTTP_OPTION_SEND_TIMEOUT:
            case WINHTTP_OPTION_RECEIVE_TIMEOUT:
            case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
            case WINHTTP_OPTION_REDIRECT_POLICY:
            case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
            case WINHTTP_OPTION_DISABLE_FEATURE:
                break;
            default:
                return Finish(ERROR_NOT_SUPPORTED);
        }
        if (const DWORD error = ReadDwordOption(lpBuffer, dwBufferLength, value); error != 0) {
            return Finish(error);
        }
        // Values above INT_MAX become 0, the no-limit value. For example, 0xFFFFFFFF gives no
        // timeout instead of a negative int.
        const int timeout = value > 0x7FFFFFFF ? 0 : static_cast<int>(value);
        switch (dwOption) {
            case WINHTTP_OPTION_RESOLVE_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.resolve = timeout; });
                break;
            case WINHTTP_OPTION_CONNECT_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.connect = timeout; });
                break;
            case WINHTTP_OPTION_SEND_TIMEOUT:
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.send = timeout; });
                break;
            case WINHTTP_OPTION_RECEIVE_TIMEOUT:
            case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT:
                // Both receive options set the same single receive timeout, so whichever is set
                // last wins.
                object->UpdateSettings([&](HandleSettings& s) { s.timeouts.receive = timeout; });
                break;
            case WINHTTP_OPTION_REDIRECT_POLICY:
                if (value == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
                    return Finish(ERROR_NOT_SUPPORTED);  // never from https down to http
                }
                // Values below ALWAYS are stored as given; anything above it is invalid.
                if (value > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                object->UpdateSettings([&](HandleSettings& s) { s.redirectPolicy = value; });
                break;
            case WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS:
                object->UpdateSettings([&](HandleSettings& s) { s.maxRedirects = value; });
                break;
            case WINHTTP_OPTION_DISABLE_FEATURE:
                // This is accepted only on request handles. Session and connection handles fail
                // with ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
                if (object->kind() != HandleKind::Request) {
                    return Finish(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
                }
                if ((value &
                     ~static_cast<DWORD>(WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                                         WINHTTP_DISABLE_AUTHENTICATION |
                                         WINHTTP_DISABLE_KEEP_ALIVE)) != 0) {
                    return Finish(ERROR_INVALID_PARAMETER);
                }
                // Cookies, authentication and connection reuse are never used here.
                if ((value & WINHTTP_DISABLE_REDIRECTS) != 0) {
                    object->UpdateSettings([](HandleSettings& s) { s.redirectsDisabled = true; });
                }
                break;
            default:
                break;
        }
        return Finish(ERROR_SUCCESS);
    });
}

// The reserved last argument is unnamed and never read.
WINBASEAPI WINHTTP_STATUS_CALLBACK WINAPI
WinHttpSetStatusCallback(HINTERNET hInternet, WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                         DWORD dwNotificationFlags, DWORD_PTR) {
    return Guarded<WINHTTP_STATUS_CALLBACK>(WINHTTP_INVALID_STATUS_CALLBACK, [&]() {
        // On an unknown handle the result is WINHTTP_INVALID_STATUS_CALLBACK, not nullptr, so
        // callers can tell an error apart from having had no previous callback.
        auto object = FindHandle(hInternet);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WINHTTP_INVALID_STATUS_CALLBACK;
        }
        WINHTTP_STATUS_CALLBACK previous = nullptr;
        // The swap and the flag update happen inside one UpdateSettings call. Clearing the
        // callback also sets the notification flags to zero.
        object->UpdateSettings([&](HandleSettings& s) {
            previous = s.callback;
            s.callback = lpfnInternetCallback;
            s.notificationFlags = lpfnInternetCallback != nullptr ? dwNotificationFlags : 0;
        });
        SetLastError(ERROR_SUCCESS);
        return previous;
    });
}

WINBASEAPI BOOL WINAPI WinHttpCloseHandle(HINTERNET hInternet) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // BeginCloseHandle returns nothing for a handle that is unknown or already closing, so a
        // second close fails with ERROR_INVALID_HANDLE.
        auto object = BeginCloseHandle(hInternet);
        if (!object) {
            return Finish(ERROR_INVALID_HANDLE);
        }
        // Cancel and wait for the running operation (its notification comes first), then the
        // closing notification, after which the handle gets no more.
        object->BeginClose();
        // The handle is removed from the table before HANDLE_CLOSING is sent, so a lookup made
        // from inside the callback no longer finds it.
        RemoveHandle(hInternet);
        HINTERNET handle = hInternet;
        // The notification data points at a local copy of the handle value, which stays valid only
        // while the callback runs.
        object->Notify(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
        // The callback is cleared only after the closing notification, so the callback still
        // receives HANDLE_CLOSING and nothing after it.
        object->UpdateSettings([](HandleSettings& s) { s.callback = nullptr; });
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                       LPURL_COMPONENTS lpUrlComponents) {
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (pwszUrl == nullptr || lpUrlComponents == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // A length of zero means the URL is read up to its terminating NUL; otherwise exactly
        // dwUrlLength characters are used, with no terminator needed.
        const std::u16string_view url = dwUrlLength == 0
                                            ? std::u16string_view(pwszUrl)
                                            : std::u16string_view(pwszUrl, dwUrlLength);
        return Finish(CrackUrl(url, dwFlags, *lpUrlComponents));
    });
}
