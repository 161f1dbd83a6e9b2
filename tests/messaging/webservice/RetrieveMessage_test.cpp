/*
 * Drives RequestHandler::RetrieveMessage end to end through the HandlerTest fixture's fake Marl
 * client and fake WinHTTP layer. A retrieval consults the category's enabled policy, gets app info
 * and tokens, and builds a query from the event or category, client id and policy-filtered
 * context. It then connects to the app-info base URL, sends a GET, and maps the answer into
 * content, digest, status and a result code. Outputs that should stay unchanged are checked
 * against the fixture's starting values "untouched" and 7. A parameterized table checks which
 * ErrorInfo fields each failure fills.
 */
#include <gtest/gtest.h>

#include "messaging/webservice/HandlerFixture.h"
#include "messaging/webservice/RequestHandler.h"
#include "messaging/webservice/UrlQuery.h"

namespace {

using webservicetest::HandlerTest;
using webservicetest::ParseUrlQuery;

class RetrievalTest : public HandlerTest {
protected:
    // The last sent request's path and query as UTF-8, or empty when nothing was sent.
    std::string SentPath() const {
        return http_->requests.empty() ? std::string()
                                       : helper::ToUTF8(http_->requests.back().path);
    }
};

TEST_F(RetrievalTest, AMessageWithItsDigest) {
    // X-Token appears twice, so only its later value t3 may be sent.
    marl_->tokens = {{u"X-Token", u"t1"}, {u"X-Other", u"t2"}, {u"X-Token", u"t3"}};
    marl_->appContext = {S_OK, u"{\"os\":\"Win\",\"lang\":\"EN\",\"serial\":\"S\"}"};
    // The filter lists caller, os and lang, so serial from the app context must not reach the
    // query.
    marl_->policy[webservicetest::kFilterItem] = {S_OK, u"caller,os,lang"};
    Answer(200, u"x-zelcache: abc\r\n", "{\"id\":\"m\"}");
    EXPECT_EQ(Retrieve({{u"caller", u"C"}}, {u"E"}, u"", 2), Messaging::kStatusSuccess);
    EXPECT_EQ(content_, u"{\"id\":\"m\"}");
    // The digest is the header text after the colon up to the "\n", so "x-zelcache: abc\r\n"
    // yields " abc\r", keeping the space and the "\r".
    EXPECT_EQ(digest_, u" abc\r");
    EXPECT_EQ(status_, 200);
    EXPECT_EQ(http_->connectedHost, u"messages.zel.test");
    EXPECT_EQ(http_->connectedPort, 443);
    ASSERT_EQ(http_->requests.size(), 1u);
    EXPECT_EQ(http_->requests[0].verb, u"GET");
    // The request record lower-cases the whole path, query included.
    const auto sent = ParseUrlQuery(SentPath());
    EXPECT_EQ(sent.path, "/zel/v3/messages/from-event");
    // A multiset, because parameter order is not fixed. Values appear lower-cased ("Win" becomes
    // "win"), and retry_count carries the 2 passed above.
    EXPECT_EQ(sent.parameters,
              (std::multiset<std::pair<std::string, std::string>>{{"event_code", "e"},
                                                                  {"client_id", "dev-1"},
                                                                  {"caller", "c"},
                                                                  {"os", "win"},
                                                                  {"lang", "en"},
                                                                  {"retry_count", "2"}}));
    // One header per token name, the later value winning.
    ASSERT_EQ(http_->addedHeaders.size(), 1u);
    const std::u16string& headers = http_->addedHeaders[0];
    EXPECT_NE(headers.find(u"X-Token:t3\r\n"), std::u16string::npos);
    EXPECT_NE(headers.find(u"X-Other:t2\r\n"), std::u16string::npos);
    EXPECT_EQ(headers.find(u"t1"), std::u16string::npos);
    // In the recorded Url the first "os=" must be followed by "*", so context values are masked
    // there.
    EXPECT_EQ(errorInfo_.at(u"Url").find(u"os=*"), errorInfo_.at(u"Url").find(u"os="));
    // On success only the Url entry is recorded.
    EXPECT_EQ(errorInfo_.size(), 1u);
    // Neither tokens nor context values reach the log.
    for (const auto& record : log_.Records()) {
        for (const char16_t* secret : {u"t2", u"t3", u"Win", u"=C"}) {
            EXPECT_EQ(record.text.find(secret), std::u16string::npos)
                << helper::ToUTF8(record.text);
        }
    }
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelNormal, u"Attached context URL: https://messages"));
}

// Without the policy's list of keys, the query carries the caller's own context only: the
// application's enrollment context stays home.
TEST_F(RetrievalTest, WithoutFilterKeysOnlyTheCallersContextIsSent) {
    // No filter item is stored, so accnt_id and the app's os must stay out. The caller's own os
    // "Mine" is sent instead of "Win".
    marl_->appContext = {S_OK, u"{\"accnt_id\":\"12345\",\"os\":\"Win\"}"};
    Answer(200, u"", "{\"id\":\"m\"}");
    EXPECT_EQ(Retrieve({{u"caller", u"C"}, {u"os", u"Mine"}}, {u"E"}, u"", 0),
              Messaging::kStatusSuccess);
    EXPECT_EQ(ParseUrlQuery(SentPath()).parameters,
              (std::multiset<std::pair<std::string, std::string>>{
                  {"event_code", "e"}, {"client_id", "dev-1"}, {"caller", "c"}, {"os", "mine"}}));
    EXPECT_TRUE(
        log_.Contains(ETWLogging::LevelError, u"Failed to get filter keys from Marl policy"));
}

// Only "0" disables a category. Nothing is opened or sent, and every output, errorInfo included,
// stays as it was.
TEST_F(RetrievalTest, ADisabledCategorySendsNothing) {
    marl_->policy[webservicetest::kEnabledItem] = {S_OK, u"0"};
    EXPECT_EQ(Retrieve({}, {}, u"offers"), Messaging::kStatusCategoryDisabled);
    EXPECT_EQ(http_->opens, 0);
    EXPECT_TRUE(http_->requests.empty());
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u"untouched");
    EXPECT_EQ(status_, 7);
    EXPECT_TRUE(errorInfo_.empty());
}

TEST_F(RetrievalTest, CategoryValuesOtherThanZeroCountAsEnabled) {
    // The value is not read as a number or boolean: "false" and "00" both leave the category
    // enabled.
    for (const char16_t* value : {u"1", u"false", u"00"}) {
        marl_->policy[webservicetest::kEnabledItem] = {S_OK, value};
        Answer(204);
        EXPECT_EQ(Retrieve({}, {}, u"offers"), Messaging::kStatusSuccess);
    }
}

// No enabled item is stored, so the read error is logged and the request still goes out, to the
// from-category path with category_code.
TEST_F(RetrievalTest, AFailedCategoryReadStillSends) {
    Answer(204);
    EXPECT_EQ(Retrieve({}, {}, u"offers"), Messaging::kStatusSuccess);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Failed to read zel_enabled_message_categories from the policy."));
    const auto sent = ParseUrlQuery(SentPath());
    EXPECT_EQ(sent.path, "/zel/v3/messages/from-category");
    EXPECT_EQ(sent.parameters.count({"category_code", "offers"}), 1u);
}

// A 204 leaves the content as it was but still takes the digest header.
TEST_F(RetrievalTest, NoContentKeepsTheContentAndReadsTheDigest) {
    Answer(204, u"x-zelcache: d2\r\n");
    EXPECT_EQ(Retrieve(), Messaging::kStatusSuccess);
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u" d2\r");
    EXPECT_EQ(status_, 204);
}

// A 200 with an empty body keeps the content, and with no digest header the digest becomes empty.
TEST_F(RetrievalTest, AnEmptyBodyWithoutDigest) {
    Answer(200);
    EXPECT_EQ(Retrieve(), Messaging::kStatusSuccess);
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u"");
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelNormal, u"Possible message available"));
    EXPECT_TRUE(
        log_.Contains(ETWLogging::LevelNormal, u"No message digest for cache is available"));
}

// The body fails UTF-8 conversion, so the content is dropped while the digest is still taken. One
// MessageContentEmpty analytics event and one reporter event carrying 12000008 are expected.
TEST_F(RetrievalTest, ABodyThatIsNotUtf8IsReportedAndDropped) {
    Answer(200, u"x-zelcache: d\r\n", "ok \xC3\x28 bad");
    EXPECT_EQ(Retrieve(), Messaging::kStatusSuccess);
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u" d\r");
    ASSERT_EQ(analytics_->Events().size(), 1u);
    EXPECT_EQ(analytics_->Events()[0].name, "MessageContentEmpty");
    EXPECT_EQ(
        analytics_->Events()[0].values[0].rfind(u"Failed to convert received message. Error ", 0),
        0u);
    ASSERT_EQ(reporter_->events.size(), 1u);
    EXPECT_NE(reporter_->events[0].find(u"12000008"), std::u16string::npos);
    EXPECT_TRUE(
        log_.Contains(ETWLogging::LevelWarning, u"No message available. Message possibly lost"));
}

// The port from the base URL is used, or 443 when none is given. An http or schemeless base gives
// kStatusBadUrl without connecting, with ErrorId 11000002 and a Url that starts with the base.
TEST_F(RetrievalTest, TheAddressPortIsUsedAndOnlyHttpsIsAccepted) {
    struct Case {
        std::u16string base;
        uint32_t result;
        INTERNET_PORT port;
    } cases[] = {
        {u"https://messages.zel.test:8443/zel/", Messaging::kStatusSuccess, 8443},
        {u"https://messages.zel.test/zel/", Messaging::kStatusSuccess, 443},
        {u"http://messages.zel.test:8080/zel/", Messaging::kStatusBadUrl, 0},
        {u"http://messages.zel.test/zel/", Messaging::kStatusBadUrl, 0},
        {u"messages.zel.test/zel/", Messaging::kStatusBadUrl, 0},
    };
    for (const auto& c : cases) {
        marl_->appInfo = {S_OK,
                          u"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":"
                          u"\"Marl_Farrow_Messaging_V3\",\"primary_url\":\"" +
                              c.base + u"\"}]}]"};
        // Reset so a row that never connects shows port 0.
        http_->connectedPort = 0;
        Answer(204);
        // Cleared so each row's ErrorId and Url come from that row alone.
        errorInfo_.clear();
        EXPECT_EQ(Retrieve(), c.result) << helper::ToUTF8(c.base);
        EXPECT_EQ(http_->connectedPort, c.port) << helper::ToUTF8(c.base);
        if (c.result == Messaging::kStatusBadUrl) {
            EXPECT_EQ(errorInfo_.at(u"ErrorId"), u"11000002");
            EXPECT_EQ(errorInfo_.at(u"Url").rfind(c.base, 0), 0u);
        }
    }
}

// A failed exchange keeps the transport's error for the caller, until the next retrieval.
TEST_F(RetrievalTest, AFailedExchangeLeavesTheConnectionReusable) {
    // A receive error returns kStatusExchangeFailed and drops the connection. The next retrieval
    // reconnects, succeeds, and resets LastTransportError to 0.
    http_->receiveError = ERROR_WINHTTP_CONNECTION_ERROR;
    EXPECT_EQ(Retrieve(), Messaging::kStatusExchangeFailed);
    EXPECT_EQ(handler_->LastTransportError(), static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR));
    EXPECT_FALSE(connection_->IsConnected());
    http_->receiveError = 0;
    Answer(204);
    EXPECT_EQ(Retrieve(), Messaging::kStatusSuccess);
    EXPECT_EQ(handler_->LastTransportError(), 0u);
}

// Which failure fills which error information.
struct FailureCase {
    const char* name;
    // arrange scripts one failing step on the fakes. additional is the text appended to any
    // existing AdditionalInfo, and hasUrl tells whether a Url entry is expected.
    void (*arrange)(webservicetest::FakeMarlClient&, Ostrand::testing::FakeWinHTTPSystemAPI&);
    uint32_t result;
    std::u16string errorId;
    std::u16string methodName;
    std::u16string component;
    std::u16string additional;
    bool hasUrl;
};

class FailureInfoTest : public RetrievalTest, public ::testing::WithParamInterface<FailureCase> {};

// accnt_id is both in the context and listed by the filter, so any recorded Url carries it and
// must show it as "accnt_id=*" without its value.
TEST_P(FailureInfoTest, FillsTheRecordOfTheFailure) {
    const FailureCase& c = GetParam();
    marl_->appContext = {S_OK, u"{\"accnt_id\":\"12345\"}"};
    marl_->policy[webservicetest::kFilterItem] = {S_OK, u"accnt_id"};
    c.arrange(*marl_, *http_);
    // Seeded entries show that AdditionalInfo is appended to, while ErrorId is overwritten.
    errorInfo_[u"AdditionalInfo"] = u"earlier";
    errorInfo_[u"ErrorId"] = u"earlier";
    EXPECT_EQ(Retrieve(), c.result);
    // An app-info failure returns before ErrorInfo is touched, so only the two seeded entries
    // remain.
    if (c.result == Messaging::kStatusNoAppInfo) {
        EXPECT_EQ(errorInfo_.size(), 2u);
        EXPECT_EQ(errorInfo_.at(u"ErrorId"), u"earlier");
        return;
    }
    EXPECT_EQ(errorInfo_.at(u"ErrorId"), c.errorId);
    EXPECT_EQ(errorInfo_.at(u"MethodName"), c.methodName);
    EXPECT_EQ(errorInfo_.at(u"Component"), c.component);
    EXPECT_EQ(errorInfo_.at(u"AdditionalInfo"), u"earlier" + c.additional);
    EXPECT_EQ(errorInfo_.at(u"CreatedBy"), u"RetrieveMessage");
    EXPECT_EQ(errorInfo_.at(u"Priority"), u"1");
    EXPECT_EQ(errorInfo_.at(u"Severity"), u"Critical");
    EXPECT_EQ(errorInfo_.count(u"Url"), c.hasUrl ? 1u : 0u);
    if (c.hasUrl) {
        const std::u16string& url = errorInfo_.at(u"Url");
        EXPECT_NE(url.find(u"accnt_id=*"), std::u16string::npos) << helper::ToUTF8(url);
        EXPECT_EQ(url.find(u"12345"), std::u16string::npos);
    }
}

// Appended after the message for failures in the connect and request steps; the token failure has
// no stage text.
constexpr char16_t kStage[] = u"&client_id=dev-1&stage=Message Retrieval";

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureInfoTest,
    ::testing::Values(
        FailureCase{"NoAppInfo",
                    [](auto& marl, auto&) {
                        marl.appInfo = {E_FAIL, u"", true};
                    },
                    Messaging::kStatusNoAppInfo, u"", u"", u"", u"", false},
        FailureCase{"NoTokens", [](auto& marl, auto&) { marl.tokensResult = E_FAIL; },
                    Messaging::kStatusNoTokens, u"12000005", u"RetrieveMessage::GetSecurityTokens",
                    u"Messaging/RetrieveMessage", u"&message=Failed to get security tokens", false},
        FailureCase{"NoConnection",
                    [](auto&, auto& http) { http.connectError = ERROR_WINHTTP_CANNOT_CONNECT; },
                    Messaging::kStatusNoConnection, u"12000001", u"HTTPConnection::Connect",
                    u"RequestHandler/RetrieveMessage",
                    std::u16string(u"&message=Failed to establish HTTP connection") + kStage,
                    false},
        FailureCase{"ExchangeFailed",
                    [](auto&, auto& http) { http.receiveError = ERROR_WINHTTP_TIMEOUT; },
                    Messaging::kStatusExchangeFailed, u"12000003", u"HTTPConnection::Request",
                    u"RequestHandler/RetrieveMessage",
                    std::u16string(u"&message=Failed to make HTTP request") + kStage, true},
        FailureCase{"NotFound", [](auto&, auto& http) { http.status = 404; },
                    Messaging::kStatusUnknownAnswer, u"22000404", u"HTTPConnection::Request",
                    u"RequestHandler/RetrieveMessage",
                    std::u16string(u"&message=Received an unknown status code") + kStage, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A 404 is passed out in status_ and logged with its code, while content and digest stay as they
// were.
TEST_F(RetrievalTest, AnUnknownStatusIsPassedOn) {
    Answer(404);
    EXPECT_EQ(Retrieve(), Messaging::kStatusUnknownAnswer);
    EXPECT_EQ(status_, 404);
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u"untouched");
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"Received an unknown status code: 404"));
}

// The context-only form uses the from-current-context path, and the form with events uses
// from-event. Both return true on success and false on a 404. The form with category, event and
// retry returns the result code itself.
TEST_F(RetrievalTest, TheEntryFormsReachTheSameRetrieval) {
    Answer(200, u"", "hello");
    std::u16string content;
    Messaging::ErrorInfo info;
    uint16_t status = 0;
    EXPECT_TRUE(handler_->RetrieveMessage(Messaging::Context{}, content, info, &status));
    EXPECT_EQ(content, u"hello");
    EXPECT_EQ(ParseUrlQuery(SentPath()).path, "/zel/v3/messages/from-current-context");
    Answer(404);
    EXPECT_FALSE(handler_->RetrieveMessage(Messaging::Context{}, {u"e"}, content, info, &status));
    EXPECT_EQ(ParseUrlQuery(SentPath()).path, "/zel/v3/messages/from-event");
    int32_t retry = 0;
    EXPECT_EQ(handler_->RetrieveMessage(Messaging::Context{}, {}, u"c", u"ev", &retry, u"", content,
                                        info, &status),
              Messaging::kStatusUnknownAnswer);
}

}  // namespace
