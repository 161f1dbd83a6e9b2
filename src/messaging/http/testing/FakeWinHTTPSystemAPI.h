// Test double of Ostrand::WinHTTPSystemAPI: scripted answers, recorded calls. Failing calls set
// the thread's last error as WinHTTP would.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "messaging/http/WinHTTPSystemAPI.h"

namespace Ostrand::testing {

// Each override records its arguments. It then returns a fixed fake handle or TRUE, or goes
// through Fail to set the scripted error and return null or FALSE. Nothing is thread-safe.
class FakeWinHTTPSystemAPI final : public WinHTTPSystemAPI {
public:
    // Script: 0 means the call succeeds, anything else is the error it fails with.
    DWORD openError = 0;
    DWORD connectError = 0;
    DWORD openRequestError = 0;
    DWORD addHeadersError = 0;
    std::deque<DWORD> sendErrors;  // one per send; success once empty
    DWORD receiveError = 0;
    DWORD statusError = 0;
    DWORD closeError = 0;
    DWORD status = 200;
    std::u16string rawHeaders = u"HTTP/1.1 200 OK\r\n\r\n";
    std::vector<std::string> chunks;         // what each QueryDataAvailable offers
    size_t failQueryAfterChunks = SIZE_MAX;  // QueryDataAvailable fails once this many were read
    DWORD bodyError = ERROR_WINHTTP_CONNECTION_ERROR;

    // Records.
    struct OpenedRequest {
        std::u16string verb, path, version;
        DWORD flags = 0;
    };
    std::vector<OpenedRequest> requests;
    std::vector<std::u16string> addedHeaders;
    std::vector<std::string> sentBodies;
    int sends = 0;
    int opens = 0;
    std::vector<DWORD> readSizes;
    std::vector<HINTERNET> closed;
    std::vector<int> timeouts;  // resolve, connect, send, receive as last set
    std::u16string connectedHost;
    INTERNET_PORT connectedPort = 0;

    // Fake handles are plain numbers cast to HINTERNET and are never dereferenced. Tests compare
    // them with the k constants, for example finding Handle(kRequest) in closed.
    static HINTERNET Handle(uintptr_t n) { return reinterpret_cast<HINTERNET>(n); }
    static constexpr uintptr_t kSession = 0x100, kConnection = 0x200, kRequest = 0x300;

    HINTERNET Open(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) override {
        ++opens;
        return openError != 0 ? Fail<HINTERNET>(openError, nullptr) : Handle(kSession);
    }
    // The host and port are recorded even when the connect is scripted to fail.
    HINTERNET Connect(HINTERNET, LPCWSTR server, INTERNET_PORT port, DWORD) override {
        connectedHost = server;
        connectedPort = port;
        return connectError != 0 ? Fail<HINTERNET>(connectError, nullptr) : Handle(kConnection);
    }
    // Opening a request resets the body state, so every request, a retry included, replays the
    // chunks from the first one.
    HINTERNET OpenRequest(HINTERNET, LPCWSTR verb, LPCWSTR path, LPCWSTR version, LPCWSTR, LPCWSTR*,
                          DWORD flags) override {
        requests.push_back({verb, path, version, flags});
        offered_ = 0;
        pending_.clear();
        return openRequestError != 0 ? Fail<HINTERNET>(openRequestError, nullptr)
                                     : Handle(kRequest);
    }
    BOOL SendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID optional, DWORD optionalLength, DWORD,
                     DWORD_PTR) override {
        ++sends;
        // The body is recorded before the scripted outcome is applied, so failed sends and retries
        // appear in sentBodies too.
        sentBodies.emplace_back(static_cast<const char*>(optional), optionalLength);
        if (sendErrors.empty()) {
            return TRUE;
        }
        const DWORD error = sendErrors.front();
        // The last queued error stays and repeats on every later send unless it is 0, which is
        // consumed. For example, {5, 7} fails the first send with 5 and every later send with 7.
        // With {5, 0}, the first send fails and all later sends succeed.
        if (sendErrors.size() > 1) {
            sendErrors.pop_front();
        } else if (error == 0) {
            sendErrors.clear();
        }
        return error == 0 ? TRUE : Fail<BOOL>(error, FALSE);
    }
    BOOL ReceiveResponse(HINTERNET, LPVOID) override {
        return receiveError != 0 ? Fail<BOOL>(receiveError, FALSE) : TRUE;
    }
    BOOL AddRequestHeaders(HINTERNET, LPCWSTR headers, DWORD, DWORD) override {
        addedHeaders.emplace_back(headers);
        return addHeadersError != 0 ? Fail<BOOL>(addHeadersError, FALSE) : TRUE;
    }
    BOOL QueryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD length,
                      LPDWORD) override {
        // Only the numeric status query is special: the DWORD status is copied into the caller's
        // buffer. Every other level returns rawHeaders, as the raw-headers query would.
        if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
            if (statusError != 0) {
                return Fail<BOOL>(statusError, FALSE);
            }
            std::memcpy(buffer, &status, sizeof(status));
            return TRUE;
        }
        // Bytes including the terminating NUL. For example, the default 19-character header text
        // needs (19 + 1) * 2 = 40.
        const DWORD needed = static_cast<DWORD>((rawHeaders.size() + 1) * sizeof(char16_t));
        // A missing or short buffer gets the needed size and fails, which drives the caller's
        // two-call pattern.
        if (buffer == nullptr || *length < needed) {
            *length = needed;
            return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        std::memcpy(buffer, rawHeaders.c_str(), needed);
        *length = needed - sizeof(char16_t);
        return TRUE;
    }
    BOOL QueryDataAvailable(HINTERNET, LPDWORD available) override {
        // A new chunk is taken only after the current one is fully read. failQueryAfterChunks
        // counts chunks already handed out, so 1 lets the first chunk be read and fails the next
        // query with bodyError. Past the last chunk, available is 0, which ends the body. An empty
        // chunk also reports 0 and ends it early.
        if (pending_.empty()) {
            if (offered_ >= failQueryAfterChunks) {
                return Fail<BOOL>(bodyError, FALSE);
            }
            if (offered_ < chunks.size()) {
                pending_ = chunks[offered_++];
            }
        }
        *available = static_cast<DWORD>(pending_.size());
        return TRUE;
    }
    BOOL ReadData(HINTERNET, LPVOID buffer, DWORD toRead, LPDWORD read) override {
        readSizes.push_back(toRead);
        // At most toRead bytes come from the pending chunk; the rest waits for the next read.
        // readSizes keeps the buffer sizes that were asked for.
        const size_t n = std::min<size_t>(toRead, pending_.size());
        std::memcpy(buffer, pending_.data(), n);
        pending_.erase(0, n);
        *read = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL SetTimeouts(HINTERNET, int resolve, int connect, int send, int receive) override {
        timeouts = {resolve, connect, send, receive};
        return TRUE;
    }
    BOOL CloseHandle(HINTERNET handle) override {
        closed.push_back(handle);
        return closeError != 0 ? Fail<BOOL>(closeError, FALSE) : TRUE;
    }

private:
    // The last error is set before the failure value is returned, so a caller reading GetLastError
    // after the call sees the scripted code.
    template <typename T>
    static T Fail(DWORD error, T value) {
        SetLastError(error);
        return value;
    }

    // Index of the next chunk to hand out; OpenRequest resets it.
    size_t offered_ = 0;
    // Bytes of the current chunk not yet read.
    std::string pending_;
};

}  // namespace Ostrand::testing
