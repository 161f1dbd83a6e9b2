/*
 * Drives a Zel message request through a scripted handler and transport. Each test sets the
 * fixture's HTTP answer, calls GetZelMessage with a command line parsed into messaging parameters,
 * and then checks several things: the returned status, the query that was sent, the content,
 * digest and message outputs, and the recorded analytics. The registry is shared with the service,
 * so a last-sync value stored through it appears in the next query. A second group checks the
 * factory: it builds a fresh service on every call, and none when the platform client fails to
 * initialise.
 */
#include "messaging/webservice/ZelWebService.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "messaging/webservice/HandlerFixture.h"
#include "messaging/webservice/UrlQuery.h"

namespace {

using webservicetest::ParseUrlQuery;
using Parameters = std::multiset<std::pair<std::string, std::string>>;

constexpr char kServiceMessage[] =
    "{\"id\":\"msg-1\",\"name\":\"Tip\",\"priority\":\"high\",\"is_active\":false,"
    "\"metadata\":{\"cohort\":{\"id\":3,\"name\":\"C\"},\"experiment\":{\"id\":4,\"name\":\"E\"},"
    "\"target_segment\":{\"id\":5,\"name\":\"T\"},\"session_id\":\"S1\"},"
    "\"viewers\":[{\"type\":\"toast\",\"content\":{\"n\":1}}]}";

class ZelWebServiceTest : public webservicetest::HandlerTest {
protected:
    // Runs the same parse steps a request's command line gets: the line itself, then the event,
    // category and environment event names. A line that fails to parse fails the test, but the
    // parameters are still returned.
    Messaging::MessagingParams Params(const std::u16string& line) {
        Messaging::MessagingParams params;
        EXPECT_TRUE(params.ParseCmdLine(line));
        params.ParseEventName();
        params.ParseCategoryName();
        params.ParseEnvironmentEventName();
        return params;
    }
    // The retry count is local and dropped. The outputs land in the fixture's members, so a call's
    // content, digest and messages can be checked after it returns.
    uint32_t Get(const std::u16string& line, const Messaging::Context& context = {},
                 const std::u16string& extraEvent = u"") {
        int32_t retry = 0;
        return service_.GetZelMessage(Params(line), &retry, u"", extraEvent, context, messages_,
                                      content_, digest_, &status_);
    }
    // Only the last request counts. Its parameters come back as a multiset, so the comparison
    // ignores their order but still sees duplicates.
    Parameters Sent() const {
        return ParseUrlQuery(helper::ToUTF8(http_->requests.back().path)).parameters;
    }

    // Declared before service_ so that it exists when the service is built with it; tests write
    // last-sync values through this same object.
    std::shared_ptr<Messaging::Utilities::ZelRegistry> registry_ =
        std::make_shared<Messaging::Utilities::ZelRegistry>();
    Messaging::ZelWebService service_{registry_, handler_, analytics_};
    // Starts with one entry so that a test can tell an appended message from a replaced list.
    std::vector<std::string> messages_ = {"earlier"};
};

// Default parameters carry no application id, so the call returns before asking the platform
// client for application info.
TEST_F(ZelWebServiceTest, WithoutAnApplicationIdNothingIsAsked) {
    Messaging::MessagingParams params;
    int32_t retry = 0;
    EXPECT_EQ(service_.GetZelMessage(params, &retry, u"", u"", {}, messages_, content_, digest_,
                                     &status_),
              Messaging::ZelWebService::kNoApplicationId);
    EXPECT_TRUE(marl_->appInfoRequest.empty());
}

TEST_F(ZelWebServiceTest, ARefusingHandlerEndsTheRequest) {
    // With the fake client reporting itself uninitialised, the handler refuses and no HTTP request
    // is made at all.
    marl_->initialized = false;
    EXPECT_EQ(Get(u"/application_id:app-2"), Messaging::ZelWebService::kHandlerRefused);
    EXPECT_TRUE(http_->requests.empty());
}

TEST_F(ZelWebServiceTest, TheQueryCarriesApplicationAndVaultVersion) {
    Answer(204);
    EXPECT_EQ(Get(u"/application_id:app-1 /product_event:E /category_name:C"),
              Messaging::ZelWebService::kAsked);
    // The event and category names arrive lower-cased ("E" becomes "e"), and the client id comes
    // from the fixture's device. lastsync is "0" while the registry holds nothing for app-1.
    EXPECT_EQ(Sent(), (Parameters{{"event_code", "e"},
                                  {"from-category?category_code", "c"},
                                  {"client_id", "dev-1"},
                                  {"app_id", "app-1"},
                                  {"lastsync", "0"}}));
    // UpdateLastSync returns 0 here, and the next query carries the stored "v9" exactly once.
    ASSERT_EQ(registry_->UpdateLastSync(u"app-1", u"v9"), 0u);
    EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kAsked);
    EXPECT_EQ(Sent().count({"lastsync", "v9"}), 1u);
    // The caller's own entries win.
    EXPECT_EQ(Get(u"/application_id:app-1", {{u"lastsync", u"mine"}, {u"app_id", u"x"}}),
              Messaging::ZelWebService::kAsked);
    EXPECT_EQ(Sent().count({"lastsync", "mine"}), 1u);
    EXPECT_EQ(Sent().count({"app_id", "x"}), 1u);
}

TEST_F(ZelWebServiceTest, EnvironmentEventsAreJoined) {
    struct Case {
        std::u16string line;
        std::u16string extra;
        std::string sent;  // empty: not sent
    } cases[] = {
        {u"/application_id:app-1 /environment_event:user_unlocked", u"policy_refresh",
         "user_unlocked|policy_refresh"},
        {u"/application_id:app-1 /environment_event:user_unlocked", u"", "user_unlocked"},
        {u"/application_id:app-1", u"policy_refresh", "policy_refresh"},
        {u"/application_id:app-1", u"", ""},
    };
    // Answer is set before each call because every case makes a new request. In no case may an
    // environment_event parameter with an empty value appear.
    for (const auto& c : cases) {
        Answer(204);
        ASSERT_EQ(Get(c.line, {}, c.extra), Messaging::ZelWebService::kAsked);
        const auto sent = Sent();
        if (c.sent.empty()) {
            EXPECT_EQ(sent.count({"environment_event", ""}), 0u);
        } else {
            EXPECT_EQ(sent.count({"environment_event", c.sent}), 1u) << c.sent;
        }
    }
}

TEST_F(ZelWebServiceTest, NoContentGivesTheDigestOnly) {
    // A 204 has no body, so only the x-zelcache header is read. The expected " d1\r" shows the
    // digest is the raw text after the colon.
    Answer(204, u"x-zelcache: d1\r\n");
    EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kAsked);
    EXPECT_EQ(content_, u"");
    EXPECT_EQ(digest_, u" d1\r");
    EXPECT_EQ(messages_, (std::vector<std::string>{"earlier"}));
    EXPECT_TRUE(analytics_->Events().empty());
}

// The telemetry reads the text in place and the content is decoded again from the UTF-8 copy:
// both outputs still hold the whole message, characters beyond ASCII and escapes included.
TEST_F(ZelWebServiceTest, AMessageIsDeliveredAndReported) {
    const std::string wide =
        std::string(kServiceMessage)
            .replace(std::string(kServiceMessage).find("\"Tip\""), 5,
                     "\"T\xc3\xafp \xe2\x82\xac\xf0\x9f\x98\x80 \\\" \\u00e9\"");
    const struct {
        std::string message;
        std::u16string name;
    } cases[] = {
        {kServiceMessage, u"Tip"},
        {wide, u"T\u00efp \u20ac\U0001F600 \" \u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        analytics_->Clear();
        messages_ = {"earlier"};
        Answer(200, u"", c.message);
        EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kAsked);
        EXPECT_EQ(helper::ToUTF8(content_), c.message);
        EXPECT_EQ(messages_, (std::vector<std::string>{"earlier", c.message}));
        ASSERT_EQ(analytics_->Events().size(), 1u);
        EXPECT_EQ(analytics_->Events()[0].name, "MessageRetrieved");
        // The values are, in order: message id, session id, target segment name and id, experiment
        // name and id, then the message name. Cohort, priority and is_active are not reported.
        EXPECT_EQ(analytics_->Events()[0].values,
                  (std::vector<std::u16string>{u"msg-1", u"S1", u"T", u"5", u"E", u"4", c.name}));
    }
}

TEST_F(ZelWebServiceTest, AMessageThatCannotBeParsedIsStillDelivered) {
    // A body that is not JSON is still copied to content_ and appended to messages_; only the
    // MessageRetrieved event is skipped.
    Answer(200, u"", "not a message");
    EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kAsked);
    EXPECT_EQ(content_, u"not a message");
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_TRUE(analytics_->Events().empty());
    // The message is delivered all the same: a warning, not an error.
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelWarning, u"Failed to parse service response data."));
    EXPECT_FALSE(log_.Contains(ETWLogging::LevelError, u"Failed to parse service response data."));
}

TEST_F(ZelWebServiceTest, AFailedRetrievalLeavesTheOutputs) {
    // A connect failure happens before any answer, so content_ and digest_ keep the fixture's
    // "untouched" values and nothing is appended.
    http_->connectError = ERROR_WINHTTP_CANNOT_CONNECT;
    EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kRetrievalFailed);
    EXPECT_EQ(content_, u"untouched");
    EXPECT_EQ(digest_, u"untouched");
    EXPECT_EQ(messages_.size(), 1u);
}

// A service that could not be reached is told apart from one that answered: the transport's
// error is kept for the caller, and a later answer clears it.
TEST_F(ZelWebServiceTest, AnUnreachableServiceKeepsTheTransportsError) {
    const struct {
        DWORD sendError;
        uint16_t answer;
        DWORD transportError;
    } cases[] = {{ERROR_WINHTTP_CANNOT_CONNECT, 0, ERROR_WINHTTP_CANNOT_CONNECT},
                 {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, ERROR_WINHTTP_NAME_NOT_RESOLVED},
                 {0, 503, 0}};
    for (const auto& c : cases) {
        if (c.sendError != 0) {
            // Send errors are queued on the fake transport and cleared before the follow-up call,
            // which must succeed and reset LastTransportError to 0.
            http_->sendErrors = {c.sendError};
        } else {
            // A 503 is an answer, so the call fails but records no transport error.
            Answer(c.answer);
        }
        EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kRetrievalFailed);
        EXPECT_EQ(service_.LastTransportError(), c.transportError);
        http_->sendErrors.clear();
        Answer(204);
        EXPECT_EQ(Get(u"/application_id:app-1"), Messaging::ZelWebService::kAsked);
        EXPECT_EQ(service_.LastTransportError(), 0u);
    }
}

}  // namespace

namespace {

// Every call builds its own service; a platform client that fails to initialise (a negative
// result) gives none after one error line, while S_FALSE still counts as initialised.
TEST(GetZelWebServiceTest, BuildsAFreshServiceUnlessThePlatformClientFails) {
    // S_FALSE is a non-negative HRESULT, so only the two negative results must yield no service.
    struct Case {
        HRESULT initialize;
        bool built;
    } const cases[] = {
        {S_OK, true}, {S_FALSE, true}, {REGDB_E_CLASSNOTREG, false}, {E_FAIL, false}};
    for (const Case& c : cases) {
        ETWLogging::testing::LogCapture log;
        auto marl = std::make_shared<Ostrand::testing::FakeMarlClient>();
        marl->initializeResult = c.initialize;
        Messaging::FacilitatorParts parts;
        // The lambda hands out the same fake client on every call, so the second build differs
        // only by being a new service object.
        parts.createMarlClient = [&] { return marl; };
        parts.createAnalytics = [] {
            return std::make_shared<webservicetest::RecordingAnalytics>();
        };
        const auto first = Messaging::ZelWebService::getZelWebService(parts);
        EXPECT_EQ(first != nullptr, c.built) << std::hex << c.initialize;
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Failed to initialize marl client"),
                  !c.built);
        if (c.built) {
            // Each call constructs anew, so two calls never share one instance.
            EXPECT_NE(Messaging::ZelWebService::getZelWebService(parts), first);
        } else {
            // On failure, exactly one record is logged in total: the error line checked above.
            EXPECT_EQ(log.Records().size(), 1u);
        }
    }
}

}  // namespace
