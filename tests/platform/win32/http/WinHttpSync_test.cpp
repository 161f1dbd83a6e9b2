/*
 * Runs synchronous requests through WinHTTP against a simulated web service that answers with the
 * scenario's canned routes. The Run helper records each step's error, the status, the raw headers
 * and the size of every read. The fixture opens a session per test. Get opens a fresh connection
 * to port 443 for each request and closes the previous one, while SendErrorTo uses a new session
 * so that settings written just before take effect. The tests cover read sizes, header queries,
 * what reaches the server, header checks, certificate failures, dropped and refused connections,
 * timeouts, download and low-speed limits, redirects, handle misuse, refused options and bad
 * settings.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "http/HttpText.h"
#include "support/WebServiceFixture.h"
#include "webservice/simulator/Scenario.h"
#include "winhttp.h"
#include "WinHttpClient.h"

namespace {

using winhttp_test::Exchange;
using winhttp_test::Handle;

// Each route sets the simulator's reply for a path under basePath. It can give a status, a
// generated body of bodySize bytes, extra headers, a drop before the answer or mid-body, a delay
// before answering, or a rate in bytes a second. The zelcache value of from-event begins with a
// space: the raw headers keep it, which gives two spaces after the colon, and a named query trims
// it.
constexpr const char* kScenario = R"({
  "basePath": "/zel/v3/",
  "routes": {
    "messages/from-event": [ { "status": 200, "bodySize": 3000, "zelcache": " digest-1" } ],
    "messages/from-category": [ { "status": 204, "zelcache": "digest-2" } ],
    "messages/from-current-context": [ { "status": 404 } ],
    "drop-before": [ { "drop": "before-response" } ],
    "drop-mid": [ { "status": 200, "bodySize": 4000, "drop": "mid-body" } ],
    "slow": [ { "status": 200, "body": "late", "delayMs": 5000 } ],
    "chunked": [ { "status": 200, "bodySize": 3000, "chunked": true } ],
    "trickle": [ { "status": 200, "bodySize": 1000, "rateBytesPerSec": 20 } ],
    "byte-by-byte": [ { "status": 200, "bodySize": 100, "rateBytesPerSec": 5 } ],
    "slow-but-steady": [ { "status": 200, "bodySize": 300, "rateBytesPerSec": 200 } ],
    "thinking": [ { "status": 200, "body": "considered", "delayMs": 1500 } ],
    "away": [ { "status": 302, "headers": { "Location": "https://other.zel.test/zel/v3/messages/from-event" } } ],
    "down": [ { "status": 302, "headers": { "Location": "http://messages.zel.test/zel/v3/messages/from-event" } } ],
    "here": [ { "status": 302, "headers": { "Location": "/zel/v3/messages/from-event?moved=1" } } ],
    "port": [ { "status": 307, "headers": { "Location": "https://messages.zel.test:8443/zel/v3/messages/from-event" } } ],
    "explicit": [ { "status": 302, "headers": { "Location": "https://messages.zel.test:443/zel/v3/messages/from-event?same=1" } } ]
  }
})";

class WinHttpSyncTest : public zeltest::WebServiceTest {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        // The scenario is loaded before the session opens, so every test starts with these routes.
        UseScenario(kScenario);
        session_ =
            Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
        ASSERT_TRUE(session_);
    }

    // A GET request on a fresh connection to the host at port 443.
    Handle Get(const char16_t* path, const char16_t* host = kHost) {
        // Assigning the new Handle closes the connection of the previous Get. The returned request
        // belongs to the caller.
        connection_ = Handle(WinHttpConnect(session_.get(), host, INTERNET_DEFAULT_HTTPS_PORT, 0));
        EXPECT_TRUE(connection_);
        return Handle(WinHttpOpenRequest(connection_.get(), u"GET", path, nullptr, nullptr, nullptr,
                                         WINHTTP_FLAG_SECURE));
    }

    // Sends "/" to the host through a new session (which reads the machine settings afresh) and
    // returns the send's error.
    DWORD SendErrorTo(const char16_t* host) {
        Handle session(
            WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
        Handle connection(WinHttpConnect(session.get(), host, 443, 0));
        Handle request(WinHttpOpenRequest(connection.get(), u"GET", u"/", nullptr, nullptr, nullptr,
                                          WINHTTP_FLAG_SECURE));
        // Only the send's error is returned; the refused connect and the failed handshake the
        // tests expect both show up at the send.
        return winhttp_test::Run(request.get()).sendError;
    }

    // A loopback port nothing listens on.
    static int ClosedPort() {
        // Binding to port 0 lets the system pick a free loopback port, and getsockname reads it
        // back. The socket is closed without ever listening, so a connect there is refused unless
        // something else takes the port in the meantime.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        ::close(s);
        return ntohs(addr.sin_port);
    }

    Handle session_;
    Handle connection_;
};

// The body is 3000 bytes and Run reads with a 1024-byte buffer: 1024 + 1024 + 952 = 3000, so the
// buffer caps each read, not the amount available.
TEST_F(WinHttpSyncTest, A3000ByteBodyIsReadAs1024_1024_952) {
    Handle request = Get(u"/zel/v3/messages/from-event?event_code=a");
    Exchange x = winhttp_test::Run(request.get());
    ASSERT_EQ(x.sendError, 0u);
    ASSERT_EQ(x.receiveError, 0u);
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.reads, (std::vector<DWORD>{1024, 1024, 952}));
    EXPECT_EQ(x.body, sim::webservice::GeneratedBody(3000));
    EXPECT_EQ(x.readError, 0u);
}

// The third path lies outside the scenario's basePath, and the simulator answers it with 404 and
// no body.
TEST_F(WinHttpSyncTest, StatusesWithoutBodiesAndErrors) {
    const struct {
        const char16_t* path;
        DWORD status;
    } cases[] = {{u"/zel/v3/messages/from-category", 204},
                 {u"/zel/v3/messages/from-current-context", 404},
                 {u"/not/under/the/base", 404}};
    for (const auto& c : cases) {
        Handle request = Get(c.path);
        Exchange x = winhttp_test::Run(request.get());
        EXPECT_EQ(x.receiveError, 0u);
        EXPECT_EQ(x.status, c.status);
        EXPECT_TRUE(x.body.empty());
    }
}

TEST_F(WinHttpSyncTest, RawHeadersAndNamedHeaders) {
    Handle request = Get(u"/zel/v3/messages/from-event");
    Exchange x = winhttp_test::Run(request.get());
    ASSERT_EQ(x.receiveError, 0u);
    // rfind at position 0 checks that the text starts with the status line.
    EXPECT_EQ(x.rawHeaders.rfind(u"HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_GE(x.rawHeaders.size(), 4u);
    EXPECT_EQ(x.rawHeaders.substr(x.rawHeaders.size() - 4), u"\r\n\r\n");
    // The name comes back in lower case, and the value keeps the leading space from the scenario,
    // hence the two spaces.
    EXPECT_NE(x.rawHeaders.find(u"\r\nx-zelcache:  digest-1\r\n"), std::u16string::npos);

    // The size probe answers 122 with the bytes needed, terminating zero included.
    DWORD size = 0;
    EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM, u"x-zelcache", nullptr,
                                     &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size is in bytes: sizeof the literal is 9 characters of 2 bytes, 18 bytes, counting the
    // terminating zero. The value itself has had its leading space trimmed.
    EXPECT_EQ(size, sizeof(u"digest-1"));
    char16_t value[32] = {};
    size = sizeof(value);
    // Custom header names match without regard to case: "X-ZelCache" finds the header that the
    // probe asked for as "x-zelcache".
    ASSERT_TRUE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM, u"X-ZelCache", value,
                                    &size, nullptr));
    EXPECT_EQ(std::u16string(value), u"digest-1");
    // After a successful query, size holds the bytes copied without the terminating zero: 8
    // characters, 16 bytes.
    EXPECT_EQ(size, 8 * sizeof(char16_t));

    DWORD length = 0;
    size = sizeof(length);
    // With WINHTTP_QUERY_FLAG_NUMBER the value arrives as a DWORD, and size is the DWORD's size.
    ASSERT_TRUE(WinHttpQueryHeaders(request.get(),
                                    WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                    nullptr, &length, &size, nullptr));
    EXPECT_EQ(length, 3000u);
    size = sizeof(value);
    EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CUSTOM, u"x-missing", value,
                                     &size, nullptr));
    // A header the answer lacks fails with ERROR_WINHTTP_HEADER_NOT_FOUND even though the buffer
    // is large enough.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
}

TEST_F(WinHttpSyncTest, TheRequestGoesOutAsGivenWithNoHeadersOfLibcurl) {
    // The query carries escaped /, ?, # and &. The target must reach the server unchanged, and the
    // server decodes it back to those characters.
    Handle request = Get(u"/zel/v3/messages/from-event?x=%2F%3F%23%26&Mixed=Case");
    // A length of -1 means the header text runs to its terminating zero. X-Other's value has
    // spaces around it that the server does not receive.
    ASSERT_TRUE(WinHttpAddRequestHeaders(request.get(), u"X-Token: t1\r\nX-Other:  v2 \r\n",
                                         static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    Exchange x = winhttp_test::Run(request.get());
    ASSERT_EQ(x.status, 200u);
    auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/zel/v3/messages/from-event?x=%2F%3F%23%26&Mixed=Case");
    EXPECT_EQ(requests[0].query, (std::multiset<std::pair<std::string, std::string>>{
                                     {"x", "/?#&"}, {"Mixed", "Case"}}));
    // The server receives only Host and the two added headers, in this order and with X-Other's
    // value trimmed.
    std::vector<std::pair<std::string, std::string>> expected{
        {"Host", "messages.zel.test"}, {"X-Other", "v2"}, {"X-Token", "t1"}};
    EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(WinHttpSyncTest, HeadersWithLineBreaksOrBadNamesAreRefused) {
    Handle request = Get(u"/zel/v3/messages/from-event");
    // Cases: a bare LF, a bare CR, a space in the name, no colon at all, and a continuation line
    // starting with a tab. Each is refused with the invalid-header error.
    const char16_t* bad[] = {u"X-A: b\nInjected: 1", u"X-A: b\rInjected: 1", u"Bad Name: v",
                             u"NoColon", u"X-A: b\r\n\tfolded"};
    for (const char16_t* headers : bad) {
        EXPECT_FALSE(WinHttpAddRequestHeaders(request.get(), headers, static_cast<DWORD>(-1),
                                              WINHTTP_ADDREQ_FLAG_ADD));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_HEADER));
    }
    // Headers passed to the send are checked the same way. Since every attempt was refused, no
    // request reached the server.
    EXPECT_FALSE(WinHttpSendRequest(request.get(), u"X-A: b\nInjected: 1", static_cast<DWORD>(-1),
                                    nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_HEADER));
    EXPECT_TRUE(service().Requests().empty());
}

TEST_F(WinHttpSyncTest, AnUntrustedCertificateFailsWith12175) {
    // A second certificate authority signs a certificate for rogue.zel.test that the client does
    // not trust.
    auto otherPki =
        sim::webservice::MakeTestPki(root() + "/other-pki", {"rogue.zel.test"}, "Some Other CA");
    ASSERT_TRUE(otherPki.has_value());
    sim::webservice::WebServiceSimulator rogue(otherPki->serverCert, otherPki->serverKey, {});
    const int roguePort = rogue.Start();
    ASSERT_GT(roguePort, 0);
    // connect-to points the name at the rogue server's loopback port. The handshake fails, so the
    // rogue never receives a request.
    WriteHttpSettings("connect-to = rogue.zel.test:443 127.0.0.1:" + std::to_string(roguePort) +
                      "\n");
    EXPECT_EQ(SendErrorTo(u"rogue.zel.test"), static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    EXPECT_TRUE(rogue.Requests().empty());

    // The trusted server under a name its certificate does not carry fails the same way.
    WriteHttpSettings("connect-to = wrong-name.zel.test:443 127.0.0.1:" + std::to_string(port()) +
                      "\n");
    EXPECT_EQ(SendErrorTo(u"wrong-name.zel.test"),
              static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
}

TEST_F(WinHttpSyncTest, DroppedConnectionsGive12030) {
    // drop-before closes the connection before any answer, so the failure shows at the receive.
    Handle before = Get(u"/zel/v3/drop-before");
    EXPECT_EQ(winhttp_test::Run(before.get()).receiveError,
              static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR));

    Handle mid = Get(u"/zel/v3/drop-mid");
    Exchange x = winhttp_test::Run(mid.get());
    EXPECT_EQ(x.status, 200u);
    // drop-mid drops the connection after 2000 of its 4000 bytes. Those 2000 bytes are still read
    // before the read fails.
    EXPECT_EQ(x.body, sim::webservice::GeneratedBody(2000));  // what came before the drop
    EXPECT_EQ(x.readError, static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR));
}

// Only the receive timeout is short: the handshake and the send have WinHTTP's defaults, so a
// busy machine's slow handshake never ends the exchange first.
TEST_F(WinHttpSyncTest, ASilentServerTimesOutWith12002) {
    Handle request = Get(u"/zel/v3/slow");
    // The order is resolve, connect, send, receive: 0, 60 s, 30 s and 200 ms. Against the 5-second
    // delay of /slow, only the receive timeout can end the exchange.
    ASSERT_TRUE(WinHttpSetTimeouts(request.get(), 0, 60000, 30000, 200));
    EXPECT_EQ(winhttp_test::Run(request.get()).receiveError,
              static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
}

// The machine's receive limit cuts a longer (or unlimited) receive timeout of the request; a
// shorter one of the request's own still holds.
TEST_F(WinHttpSyncTest, TheMachinesReceiveLimitCutsTheRequestsReceiveTimeout) {
    struct Case {
        int requestReceiveMs;
        const char* settings;
    };
    // Cases: the machine's 200 ms cuts a request's 30 s and its unlimited 0, while a request's own
    // 200 ms still holds under a 60-second machine limit. /slow answers only after 5 s, so every
    // case must time out.
    const Case cases[] = {
        {.requestReceiveMs = 30000, .settings = "receive-timeout-limit = 200\n"},
        {.requestReceiveMs = 0, .settings = "receive-timeout-limit = 200\n"},
        {.requestReceiveMs = 200, .settings = "receive-timeout-limit = 60000\n"},
    };
    for (const Case& c : cases) {
        WriteHttpSettings(c.settings);
        // A new session for each case, since a session reads the settings when it opens.
        session_ =
            Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
        ASSERT_TRUE(session_) << c.settings;
        Handle request = Get(u"/zel/v3/slow");
        ASSERT_TRUE(WinHttpSetTimeouts(request.get(), 0, 60000, 30000, c.requestReceiveMs));
        EXPECT_EQ(winhttp_test::Run(request.get()).receiveError,
                  static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT))
            << c.requestReceiveMs << " " << c.settings;
    }
}

// The machine's download limits end a request: a body declared longer than the size limit at
// the receive, one found longer in the read (what arrived within it is still read), and an
// exchange still going at the time limit wherever it is.
TEST_F(WinHttpSyncTest, TheMachinesDownloadLimitsEndARequest) {
    struct Case {
        const char* settings;
        const char16_t* path;
        DWORD receiveError;
        DWORD readError;
        size_t mostRead;  // body bytes read at most
    };
    // Cases: a limit equal to the declared 3000 bytes lets the whole body through, and one byte
    // less refuses it at the receive with nothing read. A chunked body declares no size, so it is
    // stopped in the read after 2000 bytes. The 1000-byte trickle at 20 bytes a second cannot
    // finish within one second, so fewer than all its bytes arrive.
    const Case cases[] = {
        {"download-size-limit = 3000\n", u"/zel/v3/messages/from-event", 0, 0, 3000},
        {"download-size-limit = 2999\n", u"/zel/v3/messages/from-event",
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, 0, 0},
        {"download-size-limit = 2000\n", u"/zel/v3/chunked", 0,
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, 2000},
        {"download-time-limit = 1000\n", u"/zel/v3/trickle", 0, ERROR_WINHTTP_TIMEOUT, 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteHttpSettings(c.settings);
        session_ =
            Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
        ASSERT_TRUE(session_);
        Handle request = Get(c.path);
        const Exchange x = winhttp_test::Run(request.get());
        if (c.readError == ERROR_WINHTTP_TIMEOUT) {
            // The time limit counts from the send: on a slow machine it may pass before the
            // answer's head.
            EXPECT_EQ(x.sendError | x.receiveError | x.readError,
                      static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
        } else {
            EXPECT_EQ(x.sendError, 0u);
            EXPECT_EQ(x.receiveError, c.receiveError);
            EXPECT_EQ(x.readError, c.readError);
        }
        // The body never exceeds what the case allows. When nothing failed it must be exactly that
        // size.
        EXPECT_LE(x.body.size(), c.mostRead);
        if (c.receiveError == 0 && c.readError == 0) {
            EXPECT_EQ(x.body.size(), c.mostRead);
        }
    }
}

// A server that sends a byte every 200 ms is never silent for the receive timeout; the
// machine's low-speed limit (lowered here to 50 bytes a second over one second) ends it with
// the timeout error, named on standard error without the query, while an answer coming at four
// times the limit arrives whole, and a server silent for longer than the window before its
// answer is held to the receive timeout alone.
TEST_F(WinHttpSyncTest, TheLowSpeedLimitEndsATrickleButNotASlowSteadyAnswer) {
    WriteHttpSettings("low-speed-limit = 50\nlow-speed-time = 1000\n");
    session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
    ASSERT_TRUE(session_);

    // The token in the query must not appear on standard error.
    Handle trickle = Get(u"/zel/v3/byte-by-byte?token=secret");
    testing::internal::CaptureStderr();
    const Exchange x = winhttp_test::Run(trickle.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.readError, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    // What came before the limit is read; ten seconds of it would be 50 bytes.
    EXPECT_LT(x.body.size(), 50u);
    // The bytes that did come are the start of the generated body.
    EXPECT_EQ(x.body, sim::webservice::GeneratedBody(x.body.size()));
    // rfind at 0 checks that the capture starts with the line: the verb, the URL with host and
    // port 443 but no query, the error number and the low-speed reason.
    EXPECT_EQ(err.rfind("winhttp: GET https://messages.zel.test:443/zel/v3/byte-by-byte failed "
                        "with error 12002: fewer than 50 bytes moved in 1000 ms",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;

    Handle steady = Get(u"/zel/v3/slow-but-steady");
    const Exchange y = winhttp_test::Run(steady.get());
    EXPECT_EQ(y.readError, 0u);
    EXPECT_EQ(y.body, sim::webservice::GeneratedBody(300));

    // thinking is silent for 1.5 s, longer than the one-second window, before its head, yet the
    // exchange succeeds.
    Handle thinking = Get(u"/zel/v3/thinking");
    const Exchange z = winhttp_test::Run(thinking.get());
    EXPECT_EQ(z.receiveError, 0u);
    EXPECT_EQ(z.body, "considered");
}

TEST_F(WinHttpSyncTest, TheDownloadLimitsAreTheMachinesSettings) {
    ZEL_DOWNLOAD_LIMITS limits{};
    ASSERT_TRUE(ZelGetDownloadLimits(&limits));
    // These are the values read before any settings are written in this test: 256 MiB and 30
    // minutes in milliseconds.
    EXPECT_EQ(limits.MaxBytes, 256ull * 1024 * 1024);
    EXPECT_EQ(limits.MaxMilliseconds, 30u * 60 * 1000);
    // 2^40 bytes and 86,400,000 ms, one day, are accepted. BadMachineSettingsStopTheSession shows
    // that one more of either is refused.
    WriteHttpSettings("download-size-limit = 1099511627776\ndownload-time-limit = 86400000\n");
    ASSERT_TRUE(ZelGetDownloadLimits(&limits));
    EXPECT_EQ(limits.MaxBytes, 1ull << 40);
    EXPECT_EQ(limits.MaxMilliseconds, 86400000u);
    // A null pointer fails with the invalid-parameter error. A value that is not a number fails
    // with the bad-configuration error.
    EXPECT_FALSE(ZelGetDownloadLimits(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WriteHttpSettings("download-time-limit = soon\n");
    EXPECT_FALSE(ZelGetDownloadLimits(&limits));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_CONFIGURATION));
}

TEST_F(WinHttpSyncTest, ARefusedConnectionGives12029) {
    const int closedPort = ClosedPort();
    // Routes the name to the closed loopback port, so the connect made by the send is refused.
    WriteHttpSettings("connect-to = closed.zel.test:443 127.0.0.1:" + std::to_string(closedPort) +
                      "\n");
    EXPECT_EQ(SendErrorTo(u"closed.zel.test"), static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
}

// The caller's own report names the error alone; the layer names the exchange on standard
// error: the verb and the URL without its query, where tokens travel.
TEST_F(WinHttpSyncTest, AFailedExchangeIsNamedOnStandardErrorWithoutItsQuery) {
    const int closedPort = ClosedPort();
    WriteHttpSettings("connect-to = closed.zel.test:443 127.0.0.1:" + std::to_string(closedPort) +
                      "\n");
    session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0));
    // Cases: a refused connection and a drop before the answer each write one line naming the verb
    // and the URL without its query; a successful exchange writes nothing.
    const struct {
        const char16_t* host;
        const char16_t* path;
        std::string line;  // "" for none
    } cases[] = {
        {u"closed.zel.test", u"/zel/v3/messages/from-event?token=secret-1",
         "winhttp: GET https://closed.zel.test:443/zel/v3/messages/from-event failed with error "
         "12029: Failed to connect to "},
        {kHost, u"/zel/v3/drop-before?token=secret-2",
         "winhttp: GET https://messages.zel.test:443/zel/v3/drop-before failed with error 12030: "},
        {kHost, u"/zel/v3/messages/from-event?token=secret-3", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Handle request = Get(c.path, c.host);
        testing::internal::CaptureStderr();
        winhttp_test::Run(request.get());
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.line.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
            // Exactly one newline, so the exchange is reported once, not once per failing step.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // once an exchange
        }
        EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    }
}

// away points to another host and down to plain http. Neither is followed: the 302 itself comes
// back to the caller.
TEST_F(WinHttpSyncTest, RedirectsStayWithinTheOrigin) {
    Handle away = Get(u"/zel/v3/away");
    EXPECT_EQ(winhttp_test::Run(away.get()).status, 302u);
    Handle down = Get(u"/zel/v3/down");
    EXPECT_EQ(winhttp_test::Run(down.get()).status, 302u);
    // Another port of the same host is another origin: the request's headers never go there.
    Handle port = Get(u"/zel/v3/port");
    // The redirect to port 8443 is not followed either; its 307 comes back.
    EXPECT_EQ(winhttp_test::Run(port.get()).status, 307u);
    auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 3u);  // no redirect was followed
    EXPECT_EQ(requests[1].path, "/zel/v3/down");
    EXPECT_EQ(requests[2].path, "/zel/v3/port");
    // The same origin spelled with its default port is followed.
    Handle spelled = Get(u"/zel/v3/explicit");
    EXPECT_EQ(winhttp_test::Run(spelled.get()).status, 200u);
    // The explicit :443 redirect is followed. The 302 and the request it leads to add two
    // requests, five in all, and the followed target keeps its query.
    ASSERT_EQ(service().Requests().size(), 5u);
    EXPECT_EQ(service().Requests()[4].target, "/zel/v3/messages/from-event?same=1");

    Handle here = Get(u"/zel/v3/here");
    Exchange x = winhttp_test::Run(here.get());
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.body.size(), 3000u);
    requests = service().Requests();
    // A relative Location on the same origin is followed as well, adding two more requests, seven
    // in all.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[6].target, "/zel/v3/messages/from-event?moved=1");

    Handle disabled = Get(u"/zel/v3/here");
    // With redirects disabled on the request, even the same-origin redirect returns its 302.
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    ASSERT_TRUE(WinHttpSetOption(disabled.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature,
                                 sizeof(feature)));
    EXPECT_EQ(winhttp_test::Run(disabled.get()).status, 302u);
}

TEST_F(WinHttpSyncTest, HandlesKeepTheirKindAndCloseOnce) {
    Handle request = Get(u"/zel/v3/messages/from-event");
    // A connect on a request handle is refused because of the handle's type. A receive or header
    // query before any send is refused because of its state.
    EXPECT_EQ(WinHttpConnect(request.get(), kHost, 443, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_FALSE(WinHttpReceiveResponse(request.get(), nullptr));  // not sent yet
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    DWORD size = 0;
    EXPECT_FALSE(WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr,
                                     nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));

    // release takes the handle out of the Handle, so the destructor does not close it again. A
    // second close and a send on the closed handle both fail with ERROR_INVALID_HANDLE, and
    // closing null fails.
    HINTERNET raw = request.release();
    EXPECT_TRUE(WinHttpCloseHandle(raw));
    EXPECT_FALSE(WinHttpCloseHandle(raw));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WinHttpSendRequest(raw, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WinHttpCloseHandle(nullptr));
}

TEST_F(WinHttpSyncTest, VerificationCannotBeSwitchedOff) {
    Handle request = Get(u"/zel/v3/messages/from-event");
    DWORD flags = 0x3300;  // the "ignore certificate problems" flags
    EXPECT_FALSE(
        WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // A policy of always following redirects is refused the same way, with ERROR_NOT_SUPPORTED.
    DWORD always = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    EXPECT_FALSE(
        WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &always, sizeof(always)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(WinHttpSyncTest, BadMachineSettingsStopTheSession) {
    // Cases: connect-to without ports or with a single word, an unknown key, a line with no equals
    // sign, and each limit set to zero, beyond its largest value, empty, or not a whole number.
    const char* bad[] = {"connect-to = messages.zel.test 10.1.2.3\n",
                         "unknown-key = 1\n",
                         "connect-to = only-one-word\n",
                         "no equals sign\n",
                         "receive-timeout-limit = 0\n",
                         "receive-timeout-limit = 1.5\n",
                         "receive-timeout-limit =\n",
                         "receive-timeout-limit = 86400001\n",
                         "download-size-limit = 0\n",
                         "download-size-limit = 1MiB\n",
                         "download-size-limit = 1099511627777\n",
                         "download-time-limit = 0\n",
                         "download-time-limit = 86400001\n",
                         "low-speed-limit = 0\n",
                         "low-speed-limit = 1073741825\n",
                         "low-speed-limit = fast\n",
                         "low-speed-time = 0\n",
                         "low-speed-time = 86400001\n"};
    for (const char* line : bad) {
        WriteHttpSettings(line);
        // Each bad line makes WinHttpOpen return null with ERROR_BAD_CONFIGURATION, so no session
        // starts on such settings.
        EXPECT_EQ(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0),
                  nullptr)
            << line;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_CONFIGURATION)) << line;
    }
}

}  // namespace
