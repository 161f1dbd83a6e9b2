// Helpers of the WinHTTP tests: owned handles and a synchronous GET that keeps every step's
// outcome.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "errhandlingapi.h"
#include "winhttp.h"

namespace winhttp_test {

class Handle {
public:
    explicit Handle(HINTERNET h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) {
            WinHttpCloseHandle(h_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Handle old(std::exchange(h_, other.release()));
        }
        return *this;
    }
    HINTERNET get() const { return h_; }
    HINTERNET release() {
        HINTERNET h = h_;
        h_ = nullptr;
        return h;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

struct Exchange {
    DWORD sendError = 0;
    DWORD receiveError = 0;
    DWORD readError = 0;
    DWORD status = 0;
    std::u16string rawHeaders;
    std::string body;
    std::vector<DWORD> reads;  // size of each read
};

// The raw header text (size probe first, as callers do).
inline std::u16string RawHeaders(HINTERNET request) {
    DWORD size = 0;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size,
                            nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return u"<no size probe>";
    }
    std::u16string text(size / sizeof(char16_t), u'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, text.data(), &size,
                             nullptr)) {
        return u"<query failed>";
    }
    text.resize(size / sizeof(char16_t));
    return text;
}

// Sends the request and collects the answer the way the system's connection does: query what
// is available, read at most 1024 bytes of it, until nothing is left or a call fails.
inline Exchange Run(HINTERNET request) {
    Exchange x;
    if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) {
        x.sendError = GetLastError();
        return x;
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        x.receiveError = GetLastError();
        return x;
    }
    DWORD size = sizeof(x.status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                        &x.status, &size, nullptr);
    x.rawHeaders = RawHeaders(request);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            x.readError = GetLastError();
            break;
        }
        if (available == 0) {
            break;
        }
        char buffer[1024];
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer, std::min<DWORD>(available, sizeof(buffer)), &read)) {
            x.readError = GetLastError();
            break;
        }
        x.reads.push_back(read);
        x.body.append(buffer, read);
    }
    return x;
}

}  // namespace winhttp_test
