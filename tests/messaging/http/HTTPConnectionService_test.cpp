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

}  // namespace
