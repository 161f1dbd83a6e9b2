// The connection over the real WinHTTP layer against the simulated web service.
#include <gtest/gtest.h>

#include "messaging/http/HTTPConnection.h"
#include "support/WebServiceFixture.h"

namespace {

// Records the size of each read on the way to WinHTTP.
class ReadSpy final : public Ostrand::WinHTTPSystemAPI {
public:
    BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) override {
        const BOOL ok = WinHTTPSystemAPI::ReadData(request, buffer, toRead, read);
        reads.push_back(ok ? *read : 0);
        return ok;
    }
    std::vector<DWORD> reads;
};

class HTTPConnectionServiceTest : public zeltest::WebServiceTest {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {
            "messages/from-event": [ { "status": 200, "bodySize": 3000, "zelcache": "digest" } ],
            "messages/from-category": [ { "status": 204, "zelcache": "d2" } ],
            "messages/from-current-context": [ { "status": 404 } ] }})");
    }
    std::shared_ptr<ReadSpy> api_ = std::make_shared<ReadSpy>();
};

TEST_F(HTTPConnectionServiceTest, FetchesMessagesOverHttps) {
    Messaging::HTTPConnection connection(api_);
    ASSERT_EQ(connection.Connect(kHost, Messaging::HTTP_SCHEME_HTTPS), 0u);
    Messaging::HTTPResponse response;
    ASSERT_EQ(
        connection.Request(
            Messaging::HTTPRequest(u"get", u"/zel/v3/messages/from-event?event_code=A"), response),
        0u);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 3000u);
    EXPECT_EQ(api_->reads, (std::vector<DWORD>{1024, 1024, 952}));
    EXPECT_EQ(Messaging::GetResponseHeader(response.rawHeaders, u"x-zelcache"), u" digest\r");
    EXPECT_EQ(service().Requests().at(0).target, "/zel/v3/messages/from-event?event_code=a");

    Messaging::HTTPResponse noContent;
    ASSERT_EQ(connection.Request(Messaging::HTTPRequest(u"GET", u"/zel/v3/messages/from-category"),
                                 noContent),
              0u);
    EXPECT_EQ(noContent.status, 204);
    EXPECT_TRUE(noContent.body.empty());
    Messaging::HTTPResponse notFound;
    ASSERT_EQ(
        connection.Request(Messaging::HTTPRequest(u"GET", u"/zel/v3/messages/from-current-context"),
                           notFound),
        0u);
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(connection.Disconnect(), 0u);
}

// The service answers as a hostile server would: too much, too slowly, or elsewhere.
class HostileServerTest : public zeltest::WebServiceTest {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {
            "at-cap": [ { "status": 200, "bodySize": 8388608 } ],
            "over-cap": [ { "status": 200, "bodySize": 8388609 } ],
            "drip": [ { "status": 200, "bodySize": 1000, "rateBytesPerSec": 20 } ],
            "other-port": [ { "status": 302, "headers": {
                "Location": "https://messages.zel.test:8443/zel/v3/at-cap" } } ],
            "other-host": [ { "redirect": "other.zel.test" } ],
            "plain": [ { "redirect": "http" } ],
            "same": [ { "redirect": "same-host" }, { "status": 200, "body": "moved" } ] }})");
    }

    DWORD Get(Messaging::HTTPConnection& connection, const char16_t* path,
              Messaging::HTTPResponse& response) {
        Messaging::HTTPRequest request(u"GET", path);
        request.AddHeader(u"x-zel-token", u"secret");
        return connection.Request(request, response);
    }
};

TEST_F(HostileServerTest, AnAnswerBeyondTheCapIsDroppedAndTheConnectionGoesOn) {
    Messaging::HTTPConnection connection(std::make_shared<Ostrand::WinHTTPSystemAPI>());
    ASSERT_EQ(connection.Connect(kHost, Messaging::HTTP_SCHEME_HTTPS), 0u);
    Messaging::HTTPResponse over;
    EXPECT_EQ(Get(connection, u"/zel/v3/over-cap", over),
              static_cast<DWORD>(Messaging::HTTP_CONNECTION_BODY_ERROR));
    EXPECT_TRUE(over.body.empty());
    Messaging::HTTPResponse at;
    ASSERT_EQ(Get(connection, u"/zel/v3/at-cap", at), 0u);
    EXPECT_EQ(at.body.size(), Messaging::kMaxMessageAnswerBytes);
}

// One byte every 50 ms would hold the request for 50 s and never trips a step's timeout
// (WinHTTP's defaults, minutes and seconds): the request as a whole ends at its own deadline
// (600 ms). The handshake is no step that could end first, however long a busy machine takes
// for it: whether the deadline comes in the handshake or in the drip, the answer is the same.
TEST_F(HostileServerTest, ASlowDripEndsAtTheRequestsDeadline) {
    Messaging::HTTPConnection connection(std::make_shared<Ostrand::WinHTTPSystemAPI>());
    Messaging::HTTPTimeouts timeouts;
    timeouts.requestMs = 600;
    connection.SetTimeouts(timeouts);
    ASSERT_EQ(connection.Connect(kHost, Messaging::HTTP_SCHEME_HTTPS), 0u);
    Messaging::HTTPResponse response;
    EXPECT_EQ(Get(connection, u"/zel/v3/drip", response),
              static_cast<DWORD>(Messaging::HTTP_CONNECTION_DEADLINE_EXCEEDED));
    EXPECT_TRUE(response.body.empty());
    // For the caller, a service that did not answer in time.
    EXPECT_EQ(connection.LastTransportError(), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    // The connection serves the next request, given the default deadline (two minutes).
    connection.SetTimeouts({});
    Messaging::HTTPResponse next;
    EXPECT_EQ(Get(connection, u"/zel/v3/same", next), 0u);
    EXPECT_EQ(next.status, 200);
}

TEST_F(HostileServerTest, ARedirectLeavingTheOriginIsNotFollowed) {
    Messaging::HTTPConnection connection(std::make_shared<Ostrand::WinHTTPSystemAPI>());
    ASSERT_EQ(connection.Connect(kHost, Messaging::HTTP_SCHEME_HTTPS), 0u);
    for (const char16_t* path : {u"/zel/v3/other-port", u"/zel/v3/other-host", u"/zel/v3/plain"}) {
        Messaging::HTTPResponse response;
        ASSERT_EQ(Get(connection, path, response), 0u);
        EXPECT_EQ(response.status, 302);
    }
    EXPECT_EQ(service().Requests().size(), 3u);  // the token went nowhere else

    Messaging::HTTPResponse same;
    ASSERT_EQ(Get(connection, u"/zel/v3/same", same), 0u);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(std::string(same.body.begin(), same.body.end()), "moved");
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4].path, "/zel/v3/same");
}

}  // namespace
