/*
 * Drives one download over the asynchronous API entirely from the status callback. Each completion
 * notification issues the next call (receive, query available data, read) until a zero-sized
 * answer or an error reaches Finish, which wakes the waiting test thread through the condition
 * variable. The fixture writes ten megabytes of seeded random bytes as a served file, opens an
 * asynchronous session with the callback on every notification, and passes the Download as the
 * request's context at the send. Tests check a whole download, a cancel by closing from another
 * thread, a connect failure and the low-speed limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "support/WebServiceFixture.h"
#include "webservice/simulator/Scenario.h"
#include "winhttp.h"
#include "WinHttpClient.h"

namespace {

using winhttp_test::Handle;

// Far more than one 8192-byte read, so the download runs through many read completions.
constexpr size_t kFileSize = 10 * 1024 * 1024;

// One asynchronous download driven from the status callback, the way the vault's client does it.
struct Download {
    // The mutex and changed guard finished, error, body, closingSeen and thresholdReached between
    // the callback's threads and the test thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    DWORD error = 0;
    DWORD status = 0;
    bool finished = false;
    bool closingSeen = false;
    // Set when a callback begins while another for the same download is still running; active
    // counts the callbacks in progress to detect that.
    bool overlapped = false;
    std::atomic<int> active{0};
    std::atomic<int> callbacks{0};
    // Target of every WinHttpReadData. READ_COMPLETE delivers the bytes through its info pointer
    // and length, which are appended to body.
    char buffer[8192];
    // Body size at which thresholdReached is latched and waiters woken. SIZE_MAX leaves it
    // unreachable, so only the cancel test sets it.
    size_t thresholdBytes = SIZE_MAX;
    bool thresholdReached = false;

    // Records the final error (0 for a complete body) and wakes every waiter on changed.
    void Finish(DWORD e) {
        std::lock_guard<std::mutex> lock(mutex);
        error = e;
        finished = true;
        changed.notify_all();
    }
    // Waits at most 60 seconds for pred under the lock and returns whether it holds, so a download
    // that stalls fails the test instead of hanging it.
    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), pred);
    }
};

// Runs on WinHTTP's threads. It finds the Download through the context given to the send and moves
// the exchange on by one step for each notification.
void CALLBACK OnStatus(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* d = reinterpret_cast<Download*>(context);
    if (d == nullptr) {
        return;  // the session's and connection's own notifications
    }
    // fetch_add returns the count before this call, so any non-zero value means another callback
    // for this download is still inside.
    if (d->active.fetch_add(1) != 0) {
        d->overlapped = true;
    }
    d->callbacks++;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            // Each completion starts the next step from inside the callback. A step refused at
            // once reports through GetLastError and ends the download there.
            if (!WinHttpReceiveResponse(h, nullptr))
                d->Finish(GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            DWORD size = sizeof(d->status);
            // Stores the status code as a number straight into d->status. Its result is not
            // checked, so a failed query leaves 0.
            WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                &d->status, &size, nullptr);
            if (!WinHttpQueryDataAvailable(h, nullptr))
                d->Finish(GetLastError());
            break;
        }
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            // DATA_AVAILABLE's info is a DWORD holding the bytes available; 0 means the body is
            // complete.
            EXPECT_EQ(length, sizeof(DWORD));
            if (*static_cast<DWORD*>(info) == 0) {
                d->Finish(0);
            } else if (!WinHttpReadData(h, d->buffer, sizeof(d->buffer), nullptr)) {
                d->Finish(GetLastError());
            }
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // A read that completes with no bytes also marks the end of the body.
            if (length == 0) {
                d->Finish(0);
                break;
            }
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                d->body.append(static_cast<const char*>(info), length);
                // thresholdReached latches, so the waiter is woken once, when the body first
                // reaches thresholdBytes.
                if (d->body.size() >= d->thresholdBytes && !d->thresholdReached) {
                    d->thresholdReached = true;
                    d->changed.notify_all();
                }
            }
            if (!WinHttpReadData(h, d->buffer, sizeof(d->buffer), nullptr))
                d->Finish(GetLastError());
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            // The error of the step that failed arrives inside the WINHTTP_ASYNC_RESULT passed as
            // info.
            d->Finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->closingSeen = true;
            break;
        }
        default:
            break;
    }
    d->active--;
}

class WinHttpAsyncTest : public zeltest::WebServiceTest {
protected:
    // The fixed seed 42 makes the ten megabytes the same on every run, so the received body can be
    // compared byte for byte.
    void SetUp() override {
        WebServiceTest::SetUp();
        const std::string files = root() + "/files";
        std::filesystem::create_directories(files);
        content_.resize(kFileSize);
        std::mt19937 random(42);
        for (auto& c : content_) {
            c = static_cast<char>(random());
        }
        std::ofstream(files + "/vault.gz", std::ios::binary)
            .write(content_.data(), content_.size());
        // The scenario serves files under /vault/ from the directory just written, so
        // /vault/vault.gz maps to the file holding content_.
        UseScenario(R"({"files": {"prefix": "/vault/", "root": ")" + files + R"("}})");

        session_ = Handle(WinHttpOpen(u"zel-test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr,
                                      nullptr, WINHTTP_FLAG_ASYNC));
        ASSERT_TRUE(session_);
        // Set on the session before the connection and request are opened from it, so those
        // handles report through OnStatus too.
        ASSERT_NE(WinHttpSetStatusCallback(session_.get(), &OnStatus,
                                           WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
                  WINHTTP_INVALID_STATUS_CALLBACK);
        connection_ = Handle(WinHttpConnect(session_.get(), kHost, INTERNET_DEFAULT_HTTPS_PORT, 0));
        ASSERT_TRUE(connection_);
        // Kept as a raw handle rather than a Handle because the tests close it themselves and
        // check what happens around that close.
        request_ = WinHttpOpenRequest(connection_.get(), u"GET", u"/vault/vault.gz", nullptr,
                                      nullptr, nullptr, WINHTTP_FLAG_SECURE);
        ASSERT_NE(request_, nullptr);
    }

    // The Download's address becomes the request's context, which is how OnStatus reaches it.
    void Start() {
        ASSERT_TRUE(WinHttpSendRequest(request_, nullptr, 0, nullptr, 0, 0,
                                       reinterpret_cast<DWORD_PTR>(&download_)));
    }

    std::string content_;
    Download download_;
    Handle session_;
    Handle connection_;
    HINTERNET request_ = nullptr;
};

TEST_F(WinHttpAsyncTest, TenMegabytesArriveByteForByte) {
    Start();
    ASSERT_TRUE(download_.WaitFor([&] { return download_.finished; }));
    EXPECT_EQ(download_.error, 0u);
    EXPECT_EQ(download_.status, 200u);
    EXPECT_TRUE(download_.body == content_) << "received " << download_.body.size() << " bytes";
    // No two callbacks for this download ran at the same time.
    EXPECT_FALSE(download_.overlapped);

    ASSERT_TRUE(WinHttpCloseHandle(request_));
    // HANDLE_CLOSING has been delivered before WinHttpCloseHandle returns.
    EXPECT_TRUE(download_.closingSeen);  // before the close returned
    const int after = download_.callbacks.load();
    connection_ = Handle();
    session_ = Handle();
    // Closing the connection and the session after the request brings no further callback for the
    // download.
    EXPECT_EQ(download_.callbacks.load(), after);
}

TEST_F(WinHttpAsyncTest, ClosingFromAnotherThreadCancelsWith12017) {
    // At one megabyte the aborter closes the request while reads are still in flight. It also
    // stops waiting if the download finishes first, so the test cannot hang.
    download_.thresholdBytes = 1024 * 1024;
    Start();
    std::thread aborter([&] {
        download_.WaitFor([&] { return download_.thresholdReached || download_.finished; });
        EXPECT_TRUE(WinHttpCloseHandle(request_));
    });
    aborter.join();
    // The close returned: the cancelled operation has reported, the handle said it closes, and
    // nothing more comes.
    EXPECT_TRUE(download_.finished);
    EXPECT_EQ(download_.error, static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
    EXPECT_TRUE(download_.closingSeen);
    EXPECT_LT(download_.body.size(), content_.size());
    // Whatever arrived before the cancel is an unbroken prefix of the file.
    EXPECT_EQ(download_.body, content_.substr(0, download_.body.size()));
    EXPECT_FALSE(download_.overlapped);
    const int after = download_.callbacks.load();
    // The closed handle is gone: a read on it fails with ERROR_INVALID_HANDLE and triggers no
    // callback.
    EXPECT_FALSE(WinHttpReadData(request_, download_.buffer, sizeof(download_.buffer), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(download_.callbacks.load(), after);
}

TEST_F(WinHttpAsyncTest, FailuresArriveAsRequestErrors) {
    WriteHttpSettings("connect-to = rogue.zel.test:443 127.0.0.1:1\n");
    Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr,
                               WINHTTP_FLAG_ASYNC));
    WinHttpSetStatusCallback(session.get(), &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
    Handle connection(WinHttpConnect(session.get(), u"rogue.zel.test", 443, 0));
    Handle request(WinHttpOpenRequest(connection.get(), u"GET", u"/", nullptr, nullptr, nullptr,
                                      WINHTTP_FLAG_SECURE));
    // The send itself returns TRUE. The connect failure comes later as REQUEST_ERROR, whose error
    // OnStatus hands to Finish.
    ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0,
                                   reinterpret_cast<DWORD_PTR>(&download_)));
    ASSERT_TRUE(download_.WaitFor([&] { return download_.finished; }));
    EXPECT_EQ(download_.error, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
}

// The low-speed limit holds on the asynchronous path as well: a byte every 200 ms against 50
// bytes a second over one second ends as a request error with the timeout error; an answer at
// four times the limit arrives whole.
TEST_F(WinHttpAsyncTest, TheLowSpeedLimitEndsATrickleButNotASlowSteadyAnswer) {
    // byte-by-byte sends 5 bytes a second, a tenth of the 50-byte limit; slow-but-steady sends 200
    // bytes a second, four times it.
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {
        "byte-by-byte": [ { "status": 200, "bodySize": 100, "rateBytesPerSec": 5 } ],
        "slow-but-steady": [ { "status": 200, "bodySize": 300, "rateBytesPerSec": 200 } ] }})");
    WriteHttpSettings("low-speed-limit = 50\nlow-speed-time = 1000\n");
    Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr,
                               WINHTTP_FLAG_ASYNC));
    ASSERT_TRUE(session);
    WinHttpSetStatusCallback(session.get(), &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
    Handle connection(WinHttpConnect(session.get(), kHost, INTERNET_DEFAULT_HTTPS_PORT, 0));
    const struct {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"/zel/v3/byte-by-byte", ERROR_WINHTTP_TIMEOUT},
        {u"/zel/v3/slow-but-steady", 0},
    };
    for (const auto& c : cases) {
        // A fresh Download per case, so no error, body or finished flag carries over to the next
        // request.
        Download download;
        Handle request(WinHttpOpenRequest(connection.get(), u"GET", c.path, nullptr, nullptr,
                                          nullptr, WINHTTP_FLAG_SECURE));
        // The capture runs from the send until the request handle is closed, so any report the
        // layer writes about this exchange falls inside it.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0,
                                       reinterpret_cast<DWORD_PTR>(&download)));
        ASSERT_TRUE(download.WaitFor([&] { return download.finished; }));
        // The request is closed before the capture is read, so a report written on close is caught
        // too.
        request = Handle();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(download.error, c.error);
        EXPECT_EQ(download.status, 200u);
        if (c.error != 0) {
            EXPECT_LT(download.body.size(), 50u);  // ten seconds of the trickle would be 50
            EXPECT_NE(err.find("error 12002: fewer than 50 bytes moved in 1000 ms"),
                      std::string::npos)
                << err;
        } else {
            // The steady answer must equal the simulator's generated 300-byte body, with nothing
            // written to standard error.
            EXPECT_EQ(download.body, sim::webservice::GeneratedBody(300));
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace
