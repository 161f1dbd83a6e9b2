/*
 * Carries one asynchronous WinHTTP GET into a file. CQnWinHttpBase opens the session, connection
 * and request, routes every notification through a static callback into OnStatus, and drives the
 * read loop until a zero-length read closes the request. ZelHttpAsyncAgent fills the four
 * callbacks: it checks for status 200, tests the write allowance, creates and writes the target
 * file, and records the outcome under m_mutex. A waiting thread sleeps on m_changed until End or
 * Abort. OpenSession must come before Get, and the file path and allowance are set before Get.
 */
#include "modules/vault/update/ZelHttpAsyncAgent.h"

#include <fileapi.h>
#include <handleapi.h>
#include <zelcrt.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/url/Url.h"

namespace {

constexpr DWORD kErrorNoHandle = ERROR_HANDLE_NO_LONGER_VALID;
constexpr DWORD kErrorAlreadyOpen = ERROR_ALREADY_INITIALIZED;
// Reported when a send completes but the request handle is already gone, closed by Abort or by a
// failed step.
constexpr DWORD kErrorNoRequest = PEERDIST_ERROR_NOT_INITIALIZED;
constexpr DWORD kErrorBadUrl = ERROR_WINHTTP_INVALID_URL;
constexpr DWORD kStatusOk = 200;

}  // namespace

// ---- CQnWinHttpBase ----

CQnWinHttpBase::~CQnWinHttpBase() {
    CloseAllQuietly();
}

bool CQnWinHttpBase::CloseOnce(std::atomic<HINTERNET>& handle) {
    // The exchange makes each close one-shot: whichever thread swaps out the non-null handle
    // closes it, and every later caller sees null and gets false.
    HINTERNET open = handle.exchange(nullptr);
    if (open == nullptr) {
        return false;
    }
    WinHttpCloseHandle(open);
    return true;
}

bool CQnWinHttpBase::CloseInnermost() {
    // Short-circuit order closes one handle per call, innermost first. Each HANDLE_CLOSING
    // notification calls this again for the next one out. With all three open, the first call
    // closes the request; its notification closes the connection, then the session, and the
    // session's notification finds none open.
    return CloseOnce(m_request) || CloseOnce(m_connection) || CloseOnce(m_session);
}

bool CQnWinHttpBase::CloseRequest() {
    return CloseOnce(m_request);
}

void CQnWinHttpBase::CloseAllQuietly() {
    // Set before any handle closes, so closing notifications arriving during destruction reach no
    // override.
    m_quiet = true;
    CloseOnce(m_request);
    CloseOnce(m_connection);
    CloseOnce(m_session);
}

DWORD CQnWinHttpBase::OpenSessionHandles() {
    if (m_session.load() != nullptr) {
        return kErrorAlreadyOpen;
    }
    HINTERNET session = WinHttpOpen(m_userAgent.c_str(), m_accessType, nullptr, nullptr,
                                    m_asyncMode != 0 ? WINHTTP_FLAG_ASYNC : 0);
    if (session == nullptr) {
        return GetLastError();
    }
    // Stored before the later setup calls, so a failed timeout or callback setup still leaves the
    // session for the destructor to close.
    m_session = session;
    if (!WinHttpSetTimeouts(session, m_resolveTimeout, m_connectTimeout, m_sendTimeout,
                            m_receiveTimeout)) {
        return GetLastError();
    }
    if (m_asyncMode != 0) {
        // The read buffer exists only in async mode; each read in OnStatus lands here, at most
        // m_bufferSize bytes.
        m_buffer.assign(m_bufferSize, 0);
        // The object's address becomes each notification's context, which StatusCallback casts
        // back to the object.
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
        if (!WinHttpSetOption(session, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
            return GetLastError();
        }
        if (WinHttpSetStatusCallback(session, &CQnWinHttpBase::StatusCallback, m_notificationFlags,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            return GetLastError();
        }
    }
    return ERROR_SUCCESS;
}

DWORD CQnWinHttpBase::SendRequest(const std::u16string& verb, const std::u16string& url,
                                  const Headers& headers) {
    Ambertide::CUrlObj<Ambertide::CUrlImpl::WinHttpUrlParser> parsed(url);
    if (!parsed.Parse()) {
        return kErrorBadUrl;
    }
    HINTERNET session = m_session.load();
    if (session == nullptr) {
        return kErrorNoHandle;
    }
    if (m_connection.load() != nullptr) {
        return kErrorAlreadyOpen;
    }
    if (parsed.GetHostName().empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    HINTERNET connection = WinHttpConnect(session, parsed.GetHostName().c_str(),
                                          static_cast<INTERNET_PORT>(parsed.GetPortNumber()), 0);
    if (connection == nullptr) {
        return GetLastError();
    }
    // Stored at once, like the session, so any later failure in this method still leaves the
    // connection to be closed.
    m_connection = connection;
    // The connection's own notifications (its closing) carry the object too.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSetOption(connection, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        return GetLastError();
    }
    // Secure by the scheme the URL parser recognised, whatever its spelling.
    const bool secure = parsed.GetScheme() == INTERNET_SCHEME_HTTPS;
    const std::u16string object = parsed.GetUrlPath() + parsed.GetExtraInfo();
    if (m_request.load() != nullptr) {
        return kErrorAlreadyOpen;
    }
    if (object.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    HINTERNET request =
        WinHttpOpenRequest(connection, verb.c_str(), object.c_str(), m_httpVersion.c_str(), nullptr,
                           m_acceptTypes, m_openFlags | (secure ? WINHTTP_FLAG_SECURE : 0));
    if (request == nullptr) {
        return GetLastError();
    }
    m_request = request;
    // Added with coalescing, so a name given twice merges into one comma-separated header.
    for (const auto& [name, value] : headers) {
        if (name.empty() || value.empty()) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::u16string line = name + u": " + value;
        if (!WinHttpAddRequestHeaders(
                request, line.c_str(), static_cast<DWORD>(line.size()),
                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA)) {
            return GetLastError();
        }
    }
    // In async mode this returns at once and SENDREQUEST_COMPLETE continues the work in OnStatus;
    // in sync mode the response is received right here.
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, context)) {
        return GetLastError();
    }
    if (m_asyncMode == 0 && !WinHttpReceiveResponse(request, nullptr)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD CQnWinHttpBase::QueryStatusCode(DWORD& status) {
    HINTERNET request = m_request.load();
    if (request == nullptr) {
        return kErrorNoHandle;
    }
    DWORD size = 0;
    // The first query passes no buffer and only learns the size in bytes, so
    // ERROR_INSUFFICIENT_BUFFER is its expected failure.
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, WINHTTP_HEADER_NAME_BY_INDEX,
                             nullptr, &size, WINHTTP_NO_HEADER_INDEX) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return GetLastError();
    }
    std::vector<char16_t> text;
    try {
        // size counts bytes; two extra characters keep a terminator after the text. For "200",
        // size 6 gives 3 + 2 = 5 characters.
        text.assign(size / sizeof(char16_t) + 2, u'\0');
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, WINHTTP_HEADER_NAME_BY_INDEX,
                             text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return GetLastError();
    }
    status = static_cast<DWORD>(_wtol(text.data()));
    return ERROR_SUCCESS;
}

DWORD CQnWinHttpBase::QueryContentLength(ULONGLONG& length) {
    HINTERNET request = m_request.load();
    if (request == nullptr) {
        return kErrorNoHandle;
    }
    ULONGLONG value = 0;
    DWORD size = sizeof(value);
    // With NUMBER64, WinHTTP parses the header into a 64-bit value, so declared lengths past 4 GiB
    // still come through.
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64,
                             WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return GetLastError();
    }
    length = value;
    return ERROR_SUCCESS;
}

void CALLBACK CQnWinHttpBase::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status,
                                             LPVOID info, DWORD length) {
    auto* self = reinterpret_cast<CQnWinHttpBase*>(context);
    // A notification before the context was set carries no object and is dropped.
    if (self == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->m_callbackMutex);
        ++self->m_callbacksRunning;
    }
    // Counted before the check, so that a destructor that has gone quiet and then waits for
    // callbacks never misses one that was past the check.
    if (!self->m_quiet) {
        try {
            self->OnStatus(status, info, length);
        } catch (...) {
            // Nothing may leave a WinHTTP callback; the transfer ends as an error.
            self->OnRequestError(ERROR_INTERNAL_ERROR);
        }
    }
    // Notified under the lock: once it is released, a waiter may destroy the object.
    std::lock_guard<std::mutex> lock(self->m_callbackMutex);
    if (--self->m_callbacksRunning == 0) {
        self->m_callbacksDone.notify_all();
    }
}

void CQnWinHttpBase::WaitForCallbacks() {
    std::unique_lock<std::mutex> lock(m_callbackMutex);
    m_callbacksDone.wait(lock, [this] { return m_callbacksRunning == 0; });
}

void CQnWinHttpBase::OnStatus(DWORD status, LPVOID info, DWORD length) {
    switch (status) {
        // Async chain: send complete, then receive response, then HEADERS_AVAILABLE and a data
        // query, then DATA_AVAILABLE and a read, then READ_COMPLETE and the next read, until a
        // read returns 0 bytes.
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: {
            HINTERNET request = m_request.load();
            if (request == nullptr) {
                OnRequestError(kErrorNoRequest);
            } else if (!WinHttpReceiveResponse(request, nullptr)) {
                OnRequestError(GetLastError());
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            OnHeadersAvailable();
            // Reloaded after the callback: a check that stopped the transfer has closed the
            // request, so nothing more is queried.
            HINTERNET request = m_request.load();
            if (request != nullptr && !WinHttpQueryDataAvailable(request, nullptr)) {
                OnRequestError(GetLastError());
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            HINTERNET request = m_request.load();
            if (request != nullptr && !WinHttpReadData(request, Buffer(), m_bufferSize, nullptr)) {
                OnRequestError(GetLastError());
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            // A zero-length read marks the end of the body. Closing the request starts the closing
            // chain that ends in OnRequestComplete.
            if (length == 0) {
                CloseRequest();  // the body is complete
                break;
            }
            OnDataAvailable(static_cast<const BYTE*>(info), length);
            // A callback that ended the transfer closed the request: nothing more is read.
            HINTERNET request = m_request.load();
            if (request != nullptr && !WinHttpReadData(request, Buffer(), m_bufferSize, nullptr)) {
                OnRequestError(GetLastError());
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
            OnRequestError(result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // Each closing notification closes the next handle out. Only when none is left does
            // the transfer complete.
            if (!CloseInnermost()) {
                OnRequestComplete();
            }
            break;
        default:
            break;
    }
}

// ---- ZelHttpAsyncAgent ----

namespace Messaging {

ZelHttpAsyncAgent::~ZelHttpAsyncAgent() {
    // Quiet first, so neither these closes nor notifications still arriving call into this
    // object's overrides.
    CloseAllQuietly();
    std::unique_lock<std::mutex> lock(m_mutex);
    // An Abort on another thread may still be inside its close.
    m_changed.wait(lock, [this] { return m_closing == 0; });
    lock.unlock();
    // The callbacks counted in StatusCallback may still be reading this object. Waiting keeps the
    // members alive until the last one has unwound.
    WaitForCallbacks();
    CloseTargetFile();
}

DWORD ZelHttpAsyncAgent::OpenSession() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After Abort no new session opens, so a thread that starts late cannot begin a transfer.
        if (m_aborted) {
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        }
    }
    return OpenSessionHandles();
}

DWORD ZelHttpAsyncAgent::Get(const std::u16string& url, const Headers& headers) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_aborted) {
            return ERROR_WINHTTP_OPERATION_CANCELLED;
        }
    }
    return SendRequest(u"GET", url, headers);
}

DWORD ZelHttpAsyncAgent::GetStatusCode(DWORD& status) {
    return QueryStatusCode(status);
}

void ZelHttpAsyncAgent::SetFilePath(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filePath = path;
}

std::u16string ZelHttpAsyncAgent::GetFilePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_filePath;
}

void ZelHttpAsyncAgent::SetWriteAllowance(std::shared_ptr<WriteAllowance> allowance) {
    // Set before the request goes out; the callbacks only read it.
    m_allowance = std::move(allowance);
}

bool ZelHttpAsyncAgent::DeclaredBodyFits(const char16_t* function) {
    ULONGLONG declared = 0;
    // With no allowance, or no readable Content-Length, nothing can be judged up front.
    if (!m_allowance || QueryContentLength(declared) != ERROR_SUCCESS) {
        return true;  // no length declared: each write is checked as it comes
    }
    // The whole declared length is tested once, before the file exists. Then a body too large is
    // refused without writing a byte.
    const DWORD error = m_allowance->AdmitTotal(declared);
    if (error == ERROR_SUCCESS) {
        return true;
    }
    ZEL_LOG(ETWLogging::LevelError, function,
            u"Refused a download of %llu bytes (at most %llu, with room kept free), error %d",
            declared, m_allowance->MaxBytes(), error);
    StopHere(error);
    return false;
}

DWORD ZelHttpAsyncAgent::GetResult() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
}

void ZelHttpAsyncAgent::WaitForCompletion() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An Abort before any request exists releases this through m_aborted alone. m_closing keeps
    // the wait going while Abort is still inside CloseInnermost.
    m_changed.wait(lock, [this] { return (m_ended || m_aborted) && m_closing == 0; });
    lock.unlock();
    WaitForCallbacks();
}

void ZelHttpAsyncAgent::Abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A result already recorded, such as a failed write, is kept instead of the cancellation
        // code.
        if (m_result == 0) {
            m_result = ERROR_WINHTTP_OPERATION_CANCELLED;
        }
        m_aborted = true;
        // Marking the stop here makes Record keep the result from now on.
        m_stoppedHere = true;
        ++m_closing;
    }
    // Only the innermost handle is closed here; the closing notifications close the rest and end
    // in OnRequestComplete. With no handle open, nothing closes and only m_aborted releases
    // waiters.
    CloseInnermost();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_closing;
    }
    m_changed.notify_all();
}

void ZelHttpAsyncAgent::Record(DWORD result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once this side has stopped with a nonzero result, later outcomes leave it as it is. If Admit
    // refuses with error E, StopHere records E, and a request error that follows the close does
    // not replace it.
    if (!(m_stoppedHere && m_result != 0)) {
        m_result = result;
    }
}

bool ZelHttpAsyncAgent::IsOkOrRecord(const char16_t* function) {
    DWORD status = 0;
    const DWORD error = GetStatusCode(status);
    if (error != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, function,
                u"Failed get the content from the server %d errorcode %d", error, status);
        Record(error);
        return false;
    }
    // Any status other than 200 becomes the recorded result itself.
    if (status != kStatusOk) {
        ZEL_LOG(ETWLogging::LevelError, function,
                u"Failed get the content from the server errorcode %d", status);
        Record(status);
        return false;
    }
    return true;
}

void ZelHttpAsyncAgent::StopHere(DWORD error) {
    Record(error);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stoppedHere = true;
    }
    // Closing the request ends the transfer through the handle chain; this side sets no flag of
    // its own to end it.
    CloseRequest();
}

void ZelHttpAsyncAgent::OnHeadersAvailable() {
    constexpr char16_t kFunction[] = u"Messaging::ZelHttpAsyncAgent::OnHeadersAvailable";
    if (!IsOkOrRecord(kFunction) || !DeclaredBodyFits(kFunction)) {
        return;
    }
    if (!CreateTargetFile()) {
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to open the file to write content %d",
                error);
        // Nothing can be kept: the transfer ends here.
        StopHere(error);
    }
}

void ZelHttpAsyncAgent::OnDataAvailable(const BYTE* data, DWORD count) {
    constexpr char16_t kFunction[] = u"Messaging::ZelHttpAsyncAgent::OnDataAvailable";
    if (!IsOkOrRecord(kFunction)) {
        return;
    }
    // Without a file, as when creation failed and the request was closed, a chunk already in
    // flight is dropped.
    if (count == 0 || !m_file) {
        return;
    }
    if (m_allowance) {
        // Each chunk is admitted before it is written, so the file never grows past what the
        // allowance accepts.
        if (const DWORD error = m_allowance->Admit(count); error != ERROR_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelError, kFunction,
                    u"Refused to write more than %llu bytes of the download to %s, error %d",
                    m_allowance->Written(), GetFilePath(), error);
            StopHere(error);
            return;
        }
    }
    if (!WriteTargetFile(data, count)) {
        // A file missing bytes is no download: the error is the result and the transfer ends.
        const DWORD error = GetLastError();
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"Failed to write downloaded content to the file %s, error %d", GetFilePath(),
                error);
        StopHere(error);
    }
}

void ZelHttpAsyncAgent::OnRequestComplete() {
    // Reached from the session's closing notification, the last link of the chain.
    End();
}

void ZelHttpAsyncAgent::OnRequestError(DWORD error) {
    Record(error);
    End();
}

void ZelHttpAsyncAgent::End() {
    // The file is closed before m_ended is set, so a waiter woken here finds it complete and
    // closed.
    CloseTargetFile();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

bool ZelHttpAsyncAgent::CreateTargetFile() {
    const std::u16string path = GetFilePath();
    // Share mode 0 with CREATE_ALWAYS truncates any earlier file at the path and keeps others from
    // opening it during the download.
    m_file.Reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    return m_file.IsValid();
}

bool ZelHttpAsyncAgent::WriteTargetFile(const BYTE* data, DWORD count) {
    DWORD written = 0;
    if (!WriteFile(m_file.Get(), data, count, &written, nullptr)) {
        return false;
    }
    // A short write counts as a failure, with its own last error, so the caller can log and record
    // it.
    if (written != count) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

void ZelHttpAsyncAgent::CloseTargetFile() {
    // Callbacks of one request come one at a time, and the destructor runs after the last:
    // the file is closed once.
    m_file.Reset();
}

}  // namespace Messaging
