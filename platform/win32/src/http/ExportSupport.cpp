/*
 * Helpers shared by the exported WinHTTP functions. Finish and FailHandle set the thread's last
 * error and return the matching failure form. The text checks screen caller-supplied names and
 * hosts. NotifyError delivers an asynchronous failure through the request's callback. The
 * remaining functions move values between caller buffers and the layer's own text.
 */
#include "http/ExportSupport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "http/HttpText.h"

namespace win32::http::exports {

BOOL Finish(DWORD error) {
    // The last error is set on success too, so ERROR_SUCCESS replaces any earlier value.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

HINTERNET FailHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

bool IsTokenText(std::u16string_view text) {
    // Only the characters HTTP allows in a method or header name pass; empty text fails.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
    });
}

bool IsHostText(std::u16string_view text) {
    // This rejects controls, space, DEL, and characters that would end the host part of a URL or
    // bring in user information.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char16_t c) {
        return c <= u' ' || c == 0x7F ||
               std::u16string_view(u"/?#@\\").find(c) != std::u16string_view::npos;
    });
}

void NotifyError(Request& request, DWORD_PTR api, DWORD error) {
    WINHTTP_ASYNC_RESULT result{api, error};
    request.Notify(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result));
}

DWORD ReadDwordOption(LPVOID buffer, DWORD length, DWORD& value) {
    if (length < sizeof(DWORD)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // memcpy tolerates a caller buffer that is not aligned for a DWORD.
    std::memcpy(&value, buffer, sizeof(DWORD));
    return ERROR_SUCCESS;
}

const char* KnownHeaderName(DWORD level) {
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
    // The byte count needed includes the terminator, while a success reports it without one:
    // "gzip" needs 10 bytes and reports 8.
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

}  // namespace win32::http::exports
