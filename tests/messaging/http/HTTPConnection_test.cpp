/*
 * Tests HTTPConnection against a fake WinHTTP API that counts opens and sends, records request
 * lines, added headers, bodies, read sizes, timeouts and closed handles, and can be scripted to
 * fail at each step. Connect opens a session and then a connection, choosing port and secure flag.
 * Request checks its input, upper-cases the verb and lower-cases the path, resends when asked,
 * reads the body in reads of at most 1024 bytes under a size cap and closes its request handle on
 * every path. Disconnect, also run by the destructor, closes the connection and then the session.
 * Logs are captured to check what each failure writes.
 */
#include "messaging/http/HTTPConnection.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/http/testing/FakeWinHTTPSystemAPI.h"

namespace {

using Messaging::GetResponseHeader;
using Messaging::HTTPConnection;
using Messaging::HTTPRequest;
using Messaging::HTTPResponse;
using Ostrand::testing::FakeWinHTTPSystemAPI;

class HTTPConnectionTest : public ::testing::Test {
protected:
    // Shared fake for tests that need one connection; tests that build several connections make
    // their own, so counters and closed handles do not mix.
    std::shared_ptr<FakeWinHTTPSystemAPI> api_ = std::make_shared<FakeWinHTTPSystemAPI>();
    ETWLogging::testing::LogCapture logs_;

    // Counts exact text matches at one level, so a test can require a log to appear a set number
    // of times rather than just once.
    size_t CountLogs(DWORD level, const std::u16string& text) const {
        size_t n = 0;
        for (const auto& r : logs_.Records()) {
            n += r.level == level && r.text == text ? 1 : 0;
        }
        return n;
    }
    // Requires the request handle to be closed exactly once, so both a leaked and a doubly closed
    // handle fail; the fake gives each handle kind a fixed value that can be counted.
    bool RequestHandleClosed() const {
        return std::count(api_->closed.begin(), api_->closed.end(),
                          FakeWinHTTPSystemAPI::Handle(FakeWinHTTPSystemAPI::kRequest)) == 1;
    }
};

// HTTP connects on port 80 without the secure flag and HTTPS on 443 with it; the unknown scheme 2
// returns an error, leaves the port at 0 and opens no session.
TEST_F(HTTPConnectionTest, SchemesChooseThePortAndTheSecureFlag) {
    const struct {
        DWORD scheme;
        DWORD result;
        INTERNET_PORT port;
        bool secure;
    } cases[] = {{Messaging::HTTP_SCHEME_HTTP, 0, 80, false},
                 {Messaging::HTTP_SCHEME_HTTPS, 0, 443, true},
                 {2, Messaging::HTTP_CONNECTION_UNKNOWN_SCHEME, 0, false}};
    for (const auto& c : cases) {
        auto api = std::make_shared<FakeWinHTTPSystemAPI>();
        HTTPConnection connection(api);
        EXPECT_EQ(connection.Connect(u"h", c.scheme), c.result);
        EXPECT_EQ(connection.GetPort(), c.port);
        EXPECT_EQ(connection.IsSecure(), c.secure);
        EXPECT_EQ(api->opens, c.result == 0 ? 1 : 0);  // an unknown scheme opens nothing
    }
}

// A second Connect while connected is refused and keeps host, port and secure flag from the first
// call, without opening another session.
TEST_F(HTTPConnectionTest, ConnectingTwiceChangesNothing) {
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"first", 8443, true), 0u);
    EXPECT_EQ(connection.Connect(u"second", 80, false),
              Messaging::HTTP_CONNECTION_ALREADY_CONNECTED);
    EXPECT_EQ(connection.GetHost(), u"first");
    EXPECT_EQ(connection.GetPort(), 8443);
    EXPECT_TRUE(connection.IsSecure());
    EXPECT_EQ(api_->opens, 1);
}

TEST_F(HTTPConnectionTest, ConnectFailures) {
    // A null API and port 0 are refused before anything is opened.
    EXPECT_EQ(HTTPConnection(nullptr).Connect(u"h", 443, true),
              Messaging::HTTP_CONNECTION_NO_API_OR_REQUEST);
    EXPECT_EQ(HTTPConnection(api_).Connect(u"h", 0, true), Messaging::HTTP_CONNECTION_PORT_ZERO);

    // A failed session open maps to NOT_OPENED; the error is reset so the following cases open
    // their session normally.
    api_->openError = ERROR_NOT_ENOUGH_MEMORY;
    EXPECT_EQ(HTTPConnection(api_).Connect(u"h", 443, true), Messaging::HTTP_CONNECTION_NOT_OPENED);
    api_->openError = 0;

    const struct {
        DWORD error;
        DWORD result;
    } cases[] = {{ERROR_WINHTTP_INVALID_URL, Messaging::HTTP_CONNECTION_BAD_HOST},
                 {ERROR_NOT_ENOUGH_MEMORY, Messaging::HTTP_CONNECTION_NOT_OPENED}};
    for (const auto& c : cases) {
        api_->connectError = c.error;
        // Cleared so the check below sees only the handles closed by this attempt.
        api_->closed.clear();
        HTTPConnection connection(api_);
        EXPECT_EQ(connection.Connect(u"h", 443, true), c.result);
        EXPECT_FALSE(connection.IsConnected());
        // The session it opened is closed again.
        EXPECT_EQ(api_->closed, std::vector<HINTERNET>{
                                    FakeWinHTTPSystemAPI::Handle(FakeWinHTTPSystemAPI::kSession)});
    }
}

// The secure request flag is set when the port is 443 even without the secure flag, or whenever
// the secure flag is given; 8080 without the flag gets none.
TEST_F(HTTPConnectionTest, RequestsAreSecureOnPort443OrWithTheSecureFlag) {
    const struct {
        uint16_t port;
        bool secure;
        DWORD flags;
    } cases[] = {
        {443, false, WINHTTP_FLAG_SECURE}, {8443, true, WINHTTP_FLAG_SECURE}, {8080, false, 0}};
    for (const auto& c : cases) {
        auto api = std::make_shared<FakeWinHTTPSystemAPI>();
        HTTPConnection connection(api);
        ASSERT_EQ(connection.Connect(u"h", c.port, c.secure), 0u);
        HTTPResponse response;
        ASSERT_EQ(connection.Request(HTTPRequest(u"get", u"/"), response), 0u);
        ASSERT_EQ(api->requests.size(), 1u);
        EXPECT_EQ(api->requests[0].flags, c.flags);
    }
}

TEST_F(HTTPConnectionTest, RequestBeforeConnectAndWithoutVersion) {
    HTTPConnection connection(api_);
    HTTPResponse response;
    // Refused before connect; after connect, an HTTP major version of 0 is refused before any
    // request handle is opened.
    EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response),
              Messaging::HTTP_CONNECTION_NOT_CONNECTED);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPRequest request(u"GET", u"/");
    request.httpMajorVersion = 0;
    EXPECT_EQ(connection.Request(request, response), Messaging::HTTP_CONNECTION_NO_HTTP_VERSION);
    EXPECT_TRUE(api_->requests.empty());
}

// The whole target is lower-cased, query values included, so "ABC" goes out as "abc"; a new
// request defaults to HTTP/1.1.
TEST_F(HTTPConnectionTest, TheVerbIsUpperCasedAndThePathLowerCasedWithItsQuery) {
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPRequest request(u"get", u"/Messages/From-Event?Event_Code=ABC&client_id=X");
    EXPECT_EQ(request.httpMajorVersion, 1);
    EXPECT_EQ(request.httpMinorVersion, 1);
    HTTPResponse response;
    ASSERT_EQ(connection.Request(request, response), 0u);
    ASSERT_EQ(api_->requests.size(), 1u);
    EXPECT_EQ(api_->requests[0].verb, u"GET");
    EXPECT_EQ(api_->requests[0].path, u"/messages/from-event?event_code=abc&client_id=x");
    EXPECT_EQ(api_->requests[0].version, u"HTTP/1.1");
    EXPECT_TRUE(api_->addedHeaders.empty());  // no header text, no call
}

// Content-Type comes first, then the added headers. Adding a name again replaces its value, so
// "later" wins on a single line. Every line ends in CRLF and all of them go in one add-header
// call.
TEST_F(HTTPConnectionTest, HeadersGoOutAsNameColonValueLines) {
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPRequest request(u"POST", u"/p");
    request.contentType = u"application/json";
    request.AddHeader(u"X-Token", u"first");
    request.AddHeader(u"X-Token", u"later");
    request.body = {'{', '}'};
    HTTPResponse response;
    ASSERT_EQ(connection.Request(request, response), 0u);
    ASSERT_EQ(api_->addedHeaders.size(), 1u);
    EXPECT_EQ(api_->addedHeaders[0], u"Content-Type:application/json\r\nX-Token:later\r\n");
    EXPECT_EQ(api_->sentBodies, std::vector<std::string>{"{}"});
}

// A CR or LF anywhere, a blank or colon in the name, or an empty name is refused with
// NO_API_OR_REQUEST. The request handle was already opened, so it is closed, and nothing is sent.
TEST_F(HTTPConnectionTest, HeadersThatCouldSmuggleInOthersAreRefused) {
    const struct {
        const char16_t* name;
        const char16_t* value;
    } cases[] = {{u"X-A", u"b\r\nInjected: 1"},
                 {u"X-A", u"b\nInjected: 1"},
                 {u"X-A", u"b\r"},
                 {u"X-A\r\nInjected", u"1"},
                 {u"X A", u"1"},
                 {u"", u"1"},
                 {u"X:A", u"1"}};
    for (const auto& c : cases) {
        auto api = std::make_shared<FakeWinHTTPSystemAPI>();
        HTTPConnection connection(api);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        HTTPRequest request(u"GET", u"/");
        request.AddHeader(c.name, c.value);
        HTTPResponse response;
        EXPECT_EQ(connection.Request(request, response),
                  Messaging::HTTP_CONNECTION_NO_API_OR_REQUEST);
        EXPECT_TRUE(api->addedHeaders.empty());
        EXPECT_EQ(api->sends, 0);
        EXPECT_EQ(api->closed.size(), 1u);  // the request handle
    }
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPRequest request(u"GET", u"/");
    // The content type passes the same check as the added headers.
    request.contentType = u"text/plain\r\nInjected: 1";
    HTTPResponse response;
    EXPECT_EQ(connection.Request(request, response), Messaging::HTTP_CONNECTION_NO_API_OR_REQUEST);
}

// One 3000-byte chunk is read in pieces of at most 1024: 1024 + 1024 + 952 = 3000.
TEST_F(HTTPConnectionTest, A3000ByteBodyInOnePieceIsReadAs1024_1024_952) {
    api_->chunks = {std::string(3000, 'x')};
    api_->rawHeaders = u"HTTP/1.1 200 OK\r\nx-zelcache: d\r\n\r\n";
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPResponse response;
    ASSERT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response), 0u);
    EXPECT_EQ(api_->readSizes, (std::vector<DWORD>{1024, 1024, 952}));
    EXPECT_EQ(response.body.size(), 3000u);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.rawHeaders, api_->rawHeaders);
    EXPECT_TRUE(RequestHandleClosed());
}

// The query for more data fails after the first 1000-byte chunk, so the part already read is
// dropped, the status is reset to 0 and the request handle is still closed.
TEST_F(HTTPConnectionTest, ABodyThatBreaksOffIsNotASuccess) {
    api_->chunks = {std::string(1000, 'a'), std::string(1000, 'b')};
    api_->failQueryAfterChunks = 1;
    HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPResponse response;
    EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response),
              Messaging::HTTP_CONNECTION_BODY_ERROR);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(RequestHandleClosed());
    EXPECT_TRUE(logs_.Contains(ETWLogging::LevelError, u"Failed to receive HTTP request"));
}

// A body up to the cap is read whole; one byte more and it is dropped with a clear error.
TEST_F(HTTPConnectionTest, AMessageAnswerLargerThanTheCapIsDropped) {
    // Each size is built from whole 1024-byte chunks plus the remainder; for the cap of 8388608
    // that is 8192 chunks and an empty one, and one byte more leaves a 1-byte remainder.
    for (const size_t size :
         {Messaging::kMaxMessageAnswerBytes, Messaging::kMaxMessageAnswerBytes + 1}) {
        SCOPED_TRACE(size);
        // A fresh fake per size, so read records and closed handles belong to this size only.
        api_ = std::make_shared<FakeWinHTTPSystemAPI>();
        api_->chunks.assign(size / 1024, std::string(1024, 'x'));
        api_->chunks.push_back(std::string(size % 1024, 'x'));
        HTTPConnection connection(api_);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        HTTPResponse response;
        const DWORD result = connection.Request(HTTPRequest(u"GET", u"/"), response);
        const bool fits = size <= Messaging::kMaxMessageAnswerBytes;
        EXPECT_EQ(result, fits ? 0u : static_cast<DWORD>(Messaging::HTTP_CONNECTION_BODY_ERROR));
        EXPECT_EQ(response.body.size(), fits ? size : 0u);
        EXPECT_TRUE(RequestHandleClosed());
    }
    EXPECT_TRUE(logs_.Contains(ETWLogging::LevelError, u"larger than 8388608 bytes"));
}

// Field order is connect, send, receive, then the request's own deadline. With no deadline the
// result is the sum of the three steps, capped at the maximum: 100 + 200 + 300 = 600, while 200000
// + 100000 + 1 = 300001 is capped. Three all-ones values are capped instead of wrapping, a step of
// 0 means no limit and gives the maximum, and a deadline given outright wins but is capped too.
TEST(MessageRequestDeadlineTest, IsTheSetDeadlineOrTheSumOfTheTimeoutsAndNeverMoreThanFiveMinutes) {
    const struct {
        Messaging::HTTPTimeouts timeouts;
        DWORD deadline;
    } cases[] = {
        {{}, 120000},  // WinHTTP's defaults: 60 + 30 + 30 s
        {{100, 200, 300}, 600},
        {{200000, 100000, 1}, Messaging::kMaxMessageRequestMs},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, Messaging::kMaxMessageRequestMs},
        {{0, 30000, 30000}, Messaging::kMaxMessageRequestMs},  // a step without limit
        {{60000, 30000, 0}, Messaging::kMaxMessageRequestMs},
        {{60000, 30000, 30000, 600}, 600},  // a deadline of its own, shorter than any step
        {{0, 0, 0, 600}, 600},
        {{100, 200, 300, Messaging::kMaxMessageRequestMs + 1}, Messaging::kMaxMessageRequestMs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Messaging::MessageRequestDeadlineMs(c.timeouts), c.deadline)
            << c.timeouts.connectMs << " " << c.timeouts.sendMs << " " << c.timeouts.receiveMs
            << " " << c.timeouts.requestMs;
    }
}

TEST_F(HTTPConnectionTest, TheConfiguredTimeoutsReachTheSession) {
    HTTPConnection defaults(api_);
    ASSERT_EQ(defaults.Connect(u"h", 443, true), 0u);
    // The four recorded values follow WinHttpSetTimeouts' order: resolve (left at 0), connect,
    // send, receive; timeouts must be set before Connect to reach the session.
    EXPECT_EQ(api_->timeouts, (std::vector<int>{0, 60000, 30000, 30000}));

    auto api = std::make_shared<FakeWinHTTPSystemAPI>();
    HTTPConnection configured(api);
    configured.SetTimeouts({1000, 2000, 3000});
    ASSERT_EQ(configured.Connect(u"h", 443, true), 0u);
    EXPECT_EQ(api->timeouts, (std::vector<int>{0, 1000, 2000, 3000}));
}

// Each resend request is logged at normal level and the send is repeated: two resends and a
// success make 3 sends. A resend on every try stops after the fifth send with SEND_FAILED.
TEST_F(HTTPConnectionTest, ResendsWhileAskedAndGivesUpAfterFiveSends) {
    {
        api_->sendErrors = {ERROR_WINHTTP_RESEND_REQUEST, ERROR_WINHTTP_RESEND_REQUEST, 0};
        HTTPConnection connection(api_);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        HTTPResponse response;
        EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response), 0u);
        EXPECT_EQ(api_->sends, 3);
        EXPECT_EQ(CountLogs(ETWLogging::LevelNormal, u"Resending request, error: 12032"), 2u);
    }
    auto api = std::make_shared<FakeWinHTTPSystemAPI>();
    api->sendErrors = {ERROR_WINHTTP_RESEND_REQUEST};  // forever
    HTTPConnection connection(api);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    HTTPResponse response;
    EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response),
              Messaging::HTTP_CONNECTION_SEND_FAILED);
    EXPECT_EQ(api->sends, 5);
}

// Each failure is logged; one that left the service unreached or silent keeps its WinHTTP error
// as the transport's (an answer without a status is no transport failure), until the next request.
TEST_F(HTTPConnectionTest, SendAndReceiveFailures) {
    const struct {
        DWORD sendError, receiveError, statusError, result;
        const char16_t* log;
        DWORD transportError;
    } cases[] = {
        {ERROR_WINHTTP_CANNOT_CONNECT, 0, 0, Messaging::HTTP_CONNECTION_SEND_FAILED,
         u"Failed to send request, http error: 12029", ERROR_WINHTTP_CANNOT_CONNECT},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, 0, Messaging::HTTP_CONNECTION_SEND_FAILED,
         u"Failed to send request, http error: 12007", ERROR_WINHTTP_NAME_NOT_RESOLVED},
        {0, ERROR_WINHTTP_TIMEOUT, 0, Messaging::HTTP_CONNECTION_RECEIVE_FAILED,
         u"Failed to receive response, error: 12002", ERROR_WINHTTP_TIMEOUT},
        {0, 0, ERROR_WINHTTP_HEADER_NOT_FOUND, Messaging::HTTP_CONNECTION_RECEIVE_FAILED,
         u"Failed to query headers on response, error: 12150", 0},
    };
    // Each case uses a fresh fake and a cleared log. After the failure the connection stays
    // connected, and the next good request resets the transport error to 0.
    for (const auto& c : cases) {
        auto api = std::make_shared<FakeWinHTTPSystemAPI>();
        if (c.sendError != 0)
            api->sendErrors = {c.sendError};
        api->receiveError = c.receiveError;
        api->statusError = c.statusError;
        logs_.Clear();
        HTTPConnection connection(api);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        HTTPResponse response;
        EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response), c.result);
        EXPECT_EQ(CountLogs(ETWLogging::LevelError, c.log), 1u);
        EXPECT_EQ(connection.LastTransportError(), c.transportError);
        EXPECT_EQ(std::count(api->closed.begin(), api->closed.end(),
                             FakeWinHTTPSystemAPI::Handle(FakeWinHTTPSystemAPI::kRequest)),
                  1);
        EXPECT_TRUE(connection.IsConnected());
        api->sendErrors.clear();
        api->receiveError = 0;
        api->statusError = 0;
        EXPECT_EQ(connection.Request(HTTPRequest(u"GET", u"/"), response), 0u);
        EXPECT_EQ(connection.LastTransportError(), 0u);
    }
}

// A failed send reports one exception event carrying the logged text, while a receive timeout
// reports none.
TEST_F(HTTPConnectionTest, OnlyASendFailureIsReportedAsAnExceptionEvent) {
    const struct {
        DWORD sendError, receiveError;
        size_t events;
    } cases[] = {{ERROR_WINHTTP_CANNOT_CONNECT, 0, 1}, {0, ERROR_WINHTTP_TIMEOUT, 0}};
    for (const auto& c : cases) {
        ExceptionReporting::testing::ExceptionCapture exceptions;
        auto api = std::make_shared<FakeWinHTTPSystemAPI>();
        if (c.sendError != 0)
            api->sendErrors = {c.sendError};
        api->receiveError = c.receiveError;
        HTTPConnection connection(api);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        HTTPResponse response;
        connection.Request(HTTPRequest(u"GET", u"/"), response);
        ASSERT_EQ(exceptions.client->events.size(), c.events);
        if (c.events == 1) {
            const std::u16string& event = exceptions.client->events[0];
            EXPECT_NE(event.find(u"12000008"), std::u16string::npos);
            EXPECT_NE(event.find(u"Failed to send request, http error: 12029"),
                      std::u16string::npos);
        }
    }
}

// Disconnect without a connection returns NOT_CONNECTED. A failing close still closes both handles
// and leaves the object disconnected, so Connect works again.
TEST_F(HTTPConnectionTest, AFailedCloseStillDisconnects) {
    HTTPConnection connection(api_);
    EXPECT_EQ(connection.Disconnect(), Messaging::HTTP_CONNECTION_NOT_CONNECTED);
    ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
    api_->closeError = ERROR_INVALID_HANDLE;
    EXPECT_EQ(connection.Disconnect(), Messaging::HTTP_CONNECTION_CLOSE_FAILED);
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(api_->closed.size(), 2u);  // the connection, then the session
    api_->closeError = 0;
    EXPECT_EQ(connection.Connect(u"h", 443, true), 0u);
}

// Leaving the scope runs the disconnect: both handles are closed and the failed close is logged,
// since no caller can see a result.
TEST_F(HTTPConnectionTest, TheDestructorDisconnectsAndLogsAFailedClose) {
    {
        HTTPConnection connection(api_);
        ASSERT_EQ(connection.Connect(u"h", 443, true), 0u);
        api_->closeError = ERROR_INVALID_HANDLE;
    }
    EXPECT_EQ(api_->closed.size(), 2u);
    EXPECT_TRUE(logs_.Contains(ETWLogging::LevelError, u"Failed to disconnect from HTTP server"));
}

// The name must match exactly, case included, at the start of a header line. The value is
// everything after the first colon up to the line feed, keeping the leading blank and the CR. The
// search stops at the blank line that ends the headers, and the status line is never taken as a
// header.
TEST(GetResponseHeaderTest, FindsTheFirstExactNameAndKeepsTheRestOfItsLine) {
    const std::u16string raw =
        u"HTTP/1.1 200 OK\r\nx-zelcache: abc\r\nLocation: https://h:8443/a\r\nx-zelcache: "
        u"second\r\n"
        u"\r\nafter: body\r\n";
    const struct {
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {u"x-zelcache", u" abc\r"},             // blank and CR stay
        {u"X-ZelCache", u""},                   // case differs: not found
        {u"Location", u" https://h:8443/a\r"},  // everything after the first colon
        {u"after", u""},                        // past the end of the headers
        {u"HTTP/1.1 200 OK", u""},
        {u"missing", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetResponseHeader(raw, c.name), c.value);
    }
    EXPECT_EQ(GetResponseHeader(u"a:1", u"a"), u"1");  // a last line without line feed
}

}  // namespace
