// The exported WinHTTP functions for opening, sending and receiving requests and reading their
// data: argument checks, one internal call, the thread's last error.
#include <algorithm>
#include <cstring>
#include <new>

#include "errhandlingapi.h"
#include "http/CrackUrl.h"
#include "http/ExportSupport.h"
#include "http/HttpHandles.h"
#include "http/HttpText.h"
#include "winhttp.h"

using namespace win32::http;
using namespace win32::http::exports;

WINBASEAPI HINTERNET WINAPI WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb,
                                               LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                                               LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes,
                                               DWORD dwFlags) {
    // Checks the connection handle, flags, verb, version and object name, then makes a Request
    // carrying Referer and Accept headers from the arguments.
    return Guarded<HINTERNET>(nullptr, [&]() -> HINTERNET {
        DWORD error = ERROR_SUCCESS;
        auto connection = FindHandleOf<Connection>(hConnect, HandleKind::Connection, error);
        if (!connection) {
            return FailHandle(error);
        }
        constexpr DWORD kKnownFlags = WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_PERCENT |
                                      WINHTTP_FLAG_NULL_CODEPAGE | WINHTTP_FLAG_ESCAPE_DISABLE |
                                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        // Tested before the known-flags mask, so this flag fails with ERROR_NOT_SUPPORTED instead
        // of ERROR_INVALID_PARAMETER.
        if ((dwFlags & WINHTTP_FLAG_BYPASS_PROXY_CACHE) != 0) {
            return FailHandle(ERROR_NOT_SUPPORTED);
        }
        if ((dwFlags & ~kKnownFlags) != 0) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        RequestLine line;
        // A null verb means GET; a verb that is not token text is refused.
        const std::u16string_view verb = pwszVerb != nullptr ? pwszVerb : u"GET";
        if (!IsTokenText(verb)) {
            return FailHandle(ERROR_INVALID_PARAMETER);
        }
        line.verb = ToUtf8(verb);
        // A null or empty version means HTTP/1.1, "HTTP/1.0" marks the line as 1.0, and anything
        // else, such as "HTTP/2", is not supported.
        const std::u16string_view version = pwszVersion != nullptr ? pwszVersion : u"HTTP/1.1";
        if (version == u"HTTP/1.0") {
            line.http10 = true;
        } else if (version != u"HTTP/1.1" && !version.empty()) {
            return FailHandle(ERROR_NOT_SUPPORTED);
        }
        line.secure = (dwFlags & WINHTTP_FLAG_SECURE) != 0;
        // A null object name becomes an empty target; only the percent and disable escape flags
        // reach the builder, while ESCAPE_DISABLE_QUERY and NULL_CODEPAGE are accepted without
        // effect here.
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
        // A CR or LF in Referer or Accept would end the header line early, so opening fails with
        // ERROR_WINHTTP_INVALID_HEADER before any Request exists.
        for (const auto& [name, value] : headers) {
            if (value.find_first_of("\r\n") != std::string::npos) {
                return FailHandle(ERROR_WINHTTP_INVALID_HEADER);
            }
        }
        auto request = std::make_shared<Request>(connection, std::move(line));
        request->AddHeaders(headers, WINHTTP_ADDREQ_FLAG_ADD);
        HINTERNET handle = AddHandle(std::move(request));
        // Success clears the thread's last error before the new handle is returned.
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders,
                                                DWORD dwHeadersLength, DWORD dwModifiers) {
    // Parses a block of header lines and hands it with the caller's modifiers to the request.
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        if (lpszHeaders == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // A length of 0 or -1 reads the text up to its terminating zero.
        auto headers = ParseHeaderBlock(WideArgument(lpszHeaders, dwHeadersLength));
        if (!headers.ok()) {
            return Finish(headers.error);
        }
        // The modifiers are passed on unchanged; the request's answer becomes the call's error.
        return Finish(request->AddHeaders(headers.value, dwModifiers));
    });
}

WINBASEAPI BOOL WINAPI WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders,
                                          DWORD dwHeadersLength, LPVOID lpOptional,
                                          DWORD dwOptionalLength, DWORD dwTotalLength,
                                          DWORD_PTR dwContext) {
    // Sends only bodies given whole in this call; the work and its completion notification go
    // through RunOperation.
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // A body pointer may be null only with a zero length.
        if ((lpOptional == nullptr && dwOptionalLength != 0)) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // A total larger than the optional length means more body would follow through
        // WinHttpWriteData, which is refused; a smaller total is accepted and all dwOptionalLength
        // bytes are sent.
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
        // The body is copied here and the lambdas capture the copy and the parsed headers by
        // value, so the caller's buffers are not read once this call has set up the operation.
        std::string body(static_cast<const char*>(lpOptional), dwOptionalLength);
        // The context is stored before RunOperation starts the send.
        request->SetContext(dwContext);
        return RunOperation(
            request, API_SEND_REQUEST,
            [request, extra, body]() { return request->Send(extra, body); },
            [request]() {
                request->Notify(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
            });
    });
}

WINBASEAPI BOOL WINAPI WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
    // Runs Receive as an operation whose completion reports HEADERS_AVAILABLE.
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        // The reserved argument must be null.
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
        // In synchronous mode the count is written straight to the caller's variable, which must
        // therefore be given.
        if (!request->Settings().async) {
            if (lpdwNumberOfBytesAvailable == nullptr) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
            return Finish(request->QueryDataAvailable(*lpdwNumberOfBytesAvailable));
        }
        // In asynchronous mode the caller's pointer is never used; the count lives in a shared
        // DWORD held by both lambdas and reaches the callback as a pointer with sizeof(DWORD).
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
        // A null buffer is allowed only when zero bytes are asked for.
        if (lpBuffer == nullptr && dwNumberOfBytesToRead != 0) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (!request->Settings().async) {
            if (lpdwNumberOfBytesRead == nullptr) {
                return Finish(ERROR_INVALID_PARAMETER);
            }
            return Finish(request->Read(lpBuffer, dwNumberOfBytesToRead, *lpdwNumberOfBytesRead));
        }
        // The caller's buffer pointer is captured as is, so in asynchronous mode it must stay
        // valid until READ_COMPLETE, which receives that buffer and the count read into the shared
        // DWORD.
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
