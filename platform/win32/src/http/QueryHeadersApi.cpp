// The exported WinHTTP functions for querying the headers of a response: argument checks, one
// internal call, the thread's last error.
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

WINBASEAPI BOOL WINAPI WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName,
                                           LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                                           LPDWORD lpdwIndex) {
    // Headers come from the parsed response head; request headers and SYSTEMTIME answers are
    // refused.
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        DWORD error = ERROR_SUCCESS;
        auto request = FindHandleOf<Request>(hRequest, HandleKind::Request, error);
        if (!request) {
            return Finish(error);
        }
        if (lpdwBufferLength == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The modifier bits (such as the number flag) travel on to WriteQueryAnswer; the rest
        // picks what is queried.
        const DWORD modifiers = dwInfoLevel & WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
        const DWORD level = dwInfoLevel & ~WINHTTP_QUERY_MODIFIER_FLAGS_MASK;
        // Checked before the response head is read, so these flags fail with ERROR_NOT_SUPPORTED
        // even when no response has arrived.
        if ((modifiers & (WINHTTP_QUERY_FLAG_REQUEST_HEADERS | WINHTTP_QUERY_FLAG_SYSTEMTIME)) !=
            0) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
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
            // Each line ends with one zero byte, for example "HTTP/1.1 200 OK\0Content-Length:
            // 5\0".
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
                // A custom query needs a name; a known level maps to its header name through
                // KnownHeaderName, and a level without one is not supported.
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
                // Without an index pointer the first occurrence (index 0) is looked up.
                const std::string* value = h.Find(name, lpdwIndex != nullptr ? *lpdwIndex : 0);
                if (value == nullptr) {
                    return Finish(ERROR_WINHTTP_HEADER_NOT_FOUND);
                }
                text = *value;
                indexed = true;
            }
        }
        error = WriteQueryAnswer(text, modifiers, lpBuffer, *lpdwBufferLength);
        // Only a named header lookup that wrote its answer advances the index, so a caller
        // repeating the call with the same index walks every occurrence: with two Set-Cookie
        // headers the index goes 0, 1, 2 and the third call fails with
        // ERROR_WINHTTP_HEADER_NOT_FOUND, leaving it at 2.
        if (error == ERROR_SUCCESS && indexed && lpdwIndex != nullptr) {
            ++*lpdwIndex;
        }
        return Finish(error);
    });
}
