// The vault's asynchronous download client: one URL into one file. CQnWinHttpBase owns the three
// WinHTTP handles and turns WinHTTP's status notifications into four callbacks;
// ZelHttpAsyncAgent writes a 200 response's body to its file, records the outcome and lets the
// download thread wait for the end. The handles are closed in a chain: closing the request
// (at the end of the body, or by Abort) brings the closing notification, which closes the
// connection, whose notification closes the session, whose notification ends the transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "foundation/com/UniqueHandle.h"
#include "modules/vault/update/WriteAllowance.h"

class CQnWinHttpBase {
public:
    using Headers = std::vector<std::pair<std::u16string, std::u16string>>;

    CQnWinHttpBase() = default;
    virtual ~CQnWinHttpBase();
    CQnWinHttpBase(const CQnWinHttpBase&) = delete;
    CQnWinHttpBase& operator=(const CQnWinHttpBase&) = delete;

    virtual void OnHeadersAvailable() {}
    virtual void OnDataAvailable(const BYTE* /*data*/, DWORD /*count*/) {}
    virtual void OnRequestComplete() {}
    virtual void OnRequestError(DWORD /*error*/) {}

    // 0 once the request is on its way; 12005 for a URL that does not parse, 6815 without a
    // session, 1247 when a connection or request exists, 87 for an empty host or object name or
    // a header with an empty name or value, else the failing call's error.
    DWORD SendRequest(const std::u16string& verb, const std::u16string& url,
                      const Headers& headers);

protected:
    // Opens the asynchronous session with the timeouts, the context and the status callback:
    // 0, 1247 when a session is open, else the failing call's error.
    DWORD OpenSessionHandles();
    // The response's status code: 0 with the code, 6815 without a request, 8 without memory for
    // the text, else the query's error.
    DWORD QueryStatusCode(DWORD& status);
    // The body length the response declares: 0 with it, 6815 without a request, else the
    // query's error (ERROR_WINHTTP_HEADER_NOT_FOUND when it declares none).
    DWORD QueryContentLength(ULONGLONG& length);
    // Closes the innermost open handle (request, else connection, else session); false when
    // none was open. Each handle is closed once, whichever thread gets to it first.
    bool CloseInnermost();
    // Closes the request handle when open; false when it was not.
    bool CloseRequest();
    // Closes every handle with no callback acted on any more (the destructor's way).
    void CloseAllQuietly();
    // Returns once no status callback is running on another thread. A callback that ends the
    // transfer may still be unwinding (and reading this object) when the transfer's end wakes
    // its waiter: whoever may destroy the object next waits for this first.
    void WaitForCallbacks();
    bool HasRequest() const { return m_request.load() != nullptr; }
    BYTE* Buffer() { return m_buffer.data(); }

private:
    static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                        LPVOID info, DWORD length);
    void OnStatus(DWORD status, LPVOID info, DWORD length);
    static bool CloseOnce(std::atomic<HINTERNET>& handle);

    std::atomic<HINTERNET> m_session{nullptr};
    std::atomic<HINTERNET> m_connection{nullptr};
    std::atomic<HINTERNET> m_request{nullptr};
    DWORD m_asyncMode = 1;
    std::vector<BYTE> m_buffer;
    // One read at a time lands here: 64 KiB rather than 8 KiB takes an eighth of the read
    // round trips (and file writes) for a large vault.
    DWORD m_bufferSize = 65536;
    DWORD m_openFlags = WINHTTP_FLAG_ESCAPE_PERCENT;
    DWORD m_accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    int m_resolveTimeout = 0;
    int m_connectTimeout = 60000;
    int m_sendTimeout = 30000;
    int m_receiveTimeout = 30000;
    DWORD m_notificationFlags = WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS;
    LPCWSTR* m_acceptTypes = nullptr;
    std::u16string m_userAgent =
        u"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)";
    std::u16string m_httpVersion = u"HTTP/1.1";
    std::atomic<bool> m_quiet{false};
    std::mutex m_callbackMutex;
    std::condition_variable m_callbacksDone;
    int m_callbacksRunning = 0;
};

class CQnWinHttpAsyncClient : public CQnWinHttpBase {};

namespace Messaging {

class ZelHttpAsyncAgent : public CQnWinHttpAsyncClient {
public:
    ZelHttpAsyncAgent() = default;
    ~ZelHttpAsyncAgent() override;

    void OnHeadersAvailable() override;
    void OnDataAvailable(const BYTE* data, DWORD count) override;
    void OnRequestComplete() override;
    void OnRequestError(DWORD error) override;

    // 12017 after Abort; else as OpenSessionHandles.
    virtual DWORD OpenSession();
    // 12017 after Abort (nothing sent); else SendRequest with "GET".
    virtual DWORD Get(const std::u16string& url, const Headers& headers = {});
    virtual DWORD GetStatusCode(DWORD& status);
    virtual void SetFilePath(const std::u16string& path);
    virtual std::u16string GetFilePath();
    virtual DWORD GetResult();
    // Returns once the transfer has ended (at once when it ended before, or never began because
    // of Abort).
    virtual void WaitForCompletion();
    // Ends the transfer early from any thread: records 12017 unless an error is recorded already,
    // closes the innermost open handle (the chain closes the rest) and keeps every later open or
    // send from starting.
    virtual void Abort();
    // What the file may take (none: no limit of the agent's own); a declared body or a write
    // it refuses ends the transfer with its error, before the file grows past it.
    virtual void SetWriteAllowance(std::shared_ptr<WriteAllowance> allowance);

protected:
    // The target file's operations (a seam for tests): create it anew for writing, write all of
    // the bytes (false, with the last error, on a failed or short write), close it.
    virtual bool CreateTargetFile();
    virtual bool WriteTargetFile(const BYTE* data, DWORD count);
    virtual void CloseTargetFile();

    Ambertide::UniqueHandle<> m_file;

private:
    // Records an outcome; a transfer this side ended keeps the error it recorded then.
    void Record(DWORD result);
    void End();
    // True for status 200; otherwise records (and logs) the status or why it could not be read.
    bool IsOkOrRecord(const char16_t* function);
    // Records the error and ends the transfer from this side.
    void StopHere(DWORD error);

    // Whether the declared body fits the allowance; otherwise the transfer ends here.
    bool DeclaredBodyFits(const char16_t* function);

    std::u16string m_filePath;
    std::shared_ptr<WriteAllowance> m_allowance;
    DWORD m_result = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_stoppedHere = false;  // aborted or ended by a failed write
    bool m_aborted = false;
    int m_closing = 0;  // Abort calls still inside a close
};

}  // namespace Messaging
