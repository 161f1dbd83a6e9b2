// A message fetched end to end over HTTPS: MakeFacilitator and GetLiveMessage (and the
// web-service client for a retry) against the simulated message web service, with the service
// platform's own COM server answering from data that the marl tool stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <objbase.h>
#include <zelmachine.h>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/HelperFunctions.h"
#include "messaging/facilitator/Facilitator.h"
#include "messaging/http/HTTPConnection.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/webservice/RequestHandler.h"
#include "support/ProgramRunner.h"
#include "support/WebServiceFixture.h"

namespace {

// Written by WriteServiceKeys and also embedded in the seeded tokens file as appkey and sharedkey,
// so both places carry the same pair.
constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";
// The application name passed to MakeFacilitator and RequestHandler::Initialize; the context and
// tokens entries below are stored under the same "product-app" name.
constexpr char16_t kApp[] = u"product-app";

using Parameters = std::multiset<std::pair<std::string, std::string>>;

// SetUp calls UseScenario and reruns every marl tool step for each test, so each test sees the 200
// answer first and the 204 answer second.
class FetchMessageTest : public zeltest::WebServiceTest {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        // Stops when the base fixture failed, so no tool runs against a service or machine root
        // that was not set up.
        if (HasFatalFailure()) {
            return;
        }
        // The route answers in order: the first request gets 200 with the message body and a
        // zelcache header of dg-7, and the next gets 204 with no body.
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {
            "messages/from-category": [
                { "status": 200, "body": "{\"id\":\"msg-1\",\"name\":\"Tip\"}", "zelcache": "dg-7" },
                { "status": 204 } ] }})");
        WriteServiceKeys(kAppKey, kSharedKey);
        // The policy is stored under the messaging application id, while the policy JSON names
        // product-app inside its settings.
        const std::string app = helper::ToUTF8(Messaging::Constants::kMessagingApplicationId);
        // context_query_keys decides which context values go on the query: accnt_id and the nested
        // object are set in the context below but not listed, and the LiveMessageOverHttps query
        // carries neither.
        WriteMachineFile(
            "seed/policy.json",
            R"({"policy_general_settings":{"product-app":{"message_categories":{"offers":{"enabled":"1"},"news":{"enabled":"0"}},"context_query_keys":"os,lang,app_id,lastsync"}}})");
        WriteMachineFile("seed/tokens.json",
                         std::string(R"({"appkey":")") + kAppKey + R"(","sharedkey":")" +
                             kSharedKey +
                             R"(","tokens":[["X-Zel-Token","tok-1"],["X-Zel-Sig","sig-2"]]})");
        Tool({"register", ZEL_PATH_Marl});
        Tool({"policy", "set", app, root() + "/seed/policy.json"});
        Tool({"context", "set", "product-app",
              R"({"os":"linux","lang":"en","accnt_id":"A-991","nested":{"os":"x"}})"});
        // Requests land under the Marl_Farrow_Messaging_V3 base path /zel/v3/, which matches the
        // scenario's basePath, and device-42 comes back as the client_id query value.
        Tool({"appinfo", "set", "device-42", "Other_Service=https://other.zel.test/",
              "Marl_Farrow_Messaging_V3=https://messages.zel.test/zel/v3/"});
        Tool({"tokens", "set", root() + "/seed/tokens.json"});
        // COM is entered only after the tool steps; comInitialized_ lets TearDown call
        // CoUninitialize only after a successful CoInitializeEx, so it is skipped when SetUp
        // stopped early.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        comInitialized_ = true;
    }
    void TearDown() override {
        if (comInitialized_) {
            CoUninitialize();
        }
        WebServiceTest::TearDown();
    }

    // Runs the marl tool and fails on a nonzero exit, showing the subcommand and everything the
    // tool printed.
    void Tool(const std::vector<std::string>& args) {
        std::string output;
        ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_marl, args, &output), 0) << args[0] << output;
    }

    // A multiset compares query parameters regardless of their order while still counting repeats,
    // so a parameter sent twice would not match one expected once.
    static Parameters Query(const sim::webservice::RecordedRequest& request) {
        return Parameters(request.query.begin(), request.query.end());
    }
    // Returns the first header whose name matches exactly, case included; "<missing>" makes an
    // absent header show as a readable mismatch in the failure text.
    static std::string Header(const sim::webservice::RecordedRequest& request,
                              const std::string& name) {
        for (const auto& [key, value] : request.headers) {
            if (key == name) {
                return value;
            }
        }
        return "<missing>";
    }

private:
    bool comInitialized_ = false;
};

TEST_F(FetchMessageTest, LiveMessageOverHttps) {
    auto facilitator = Messaging::MakeFacilitator(kApp);
    ASSERT_TRUE(facilitator);
    std::u16string message = u"before";
    // The first call consumes the scenario's 200 answer and copies its body into message.
    EXPECT_EQ(facilitator->GetLiveMessage(u"", u"offers", message), 2001u);
    EXPECT_EQ(message, u"{\"id\":\"msg-1\",\"name\":\"Tip\"}");

    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/zel/v3/messages/from-category");
    // app_id is product-app and lastsync is 0, although neither was in the stored context; both
    // are listed in context_query_keys.
    EXPECT_EQ(Query(requests[0]), (Parameters{{"category_code", "offers"},
                                              {"client_id", "device-42"},
                                              {"os", "linux"},
                                              {"lang", "en"},
                                              {"app_id", "product-app"},
                                              {"lastsync", "0"}}));
    EXPECT_EQ(Header(requests[0], "X-Zel-Token"), "tok-1");
    EXPECT_EQ(Header(requests[0], "X-Zel-Sig"), "sig-2");

    // The scenario answers 204 next: success without a message.
    message = u"before";
    // The 204 answer gives the same 2001 result as the 200 answer, and message is cleared to empty
    // rather than left at "before".
    EXPECT_EQ(facilitator->GetLiveMessage(u"", u"offers", message), 2001u);
    EXPECT_EQ(message, u"");
    EXPECT_EQ(service().Requests().size(), 2u);

    // These checks follow the policy's enabled flags, "1" for offers and "0" for news.
    EXPECT_TRUE(facilitator->IsCategoryEnabled(u"offers"));
    EXPECT_FALSE(facilitator->IsCategoryEnabled(u"news"));
}

TEST_F(FetchMessageTest, ADisabledCategoryIsNotAskedFor) {
    auto facilitator = Messaging::MakeFacilitator(kApp);
    ASSERT_TRUE(facilitator);
    std::u16string message = u"before";
    // news is disabled in the policy, so GetLiveMessage returns 2051 without sending a request and
    // leaves message as it was.
    EXPECT_EQ(facilitator->GetLiveMessage(u"", u"news", message), 2051u);
    EXPECT_EQ(message, u"before");
    EXPECT_TRUE(service().Requests().empty());
}

TEST_F(FetchMessageTest, AnUnreachableServiceFails) {
    // Stopping the service before the facilitator is made gives the same 2051 result and untouched
    // message as a disabled category.
    service().Stop();
    auto facilitator = Messaging::MakeFacilitator(kApp);
    ASSERT_TRUE(facilitator);
    std::u16string message = u"before";
    EXPECT_EQ(facilitator->GetLiveMessage(u"", u"offers", message), 2051u);
    EXPECT_EQ(message, u"before");
}

TEST_F(FetchMessageTest, ARetryAndTheEnvironmentEventAreSent) {
    auto marl = Ostrand::MarlClientAPI::Create();
    ASSERT_EQ(marl->Initialize(), S_OK);
    // The handler is built by hand from a platform client and a WinHTTP-backed connection, with no
    // facilitator in between.
    Messaging::RequestHandler handler(marl, std::make_shared<Messaging::HTTPConnection>(
                                                std::make_shared<Ostrand::WinHTTPSystemAPI>()));
    ASSERT_TRUE(handler.Initialize(kApp));
    // Passed by pointer; the value 2 shows up as retry_count=2 on the query.
    int32_t retry = 2;
    std::u16string content, digest;
    Messaging::ErrorInfo info;
    uint16_t status = 0;
    EXPECT_EQ(handler.RetrieveMessage({}, {}, u"offers", u"user_unlocked", &retry, u"", content,
                                      digest, info, &status),
              Messaging::kStatusSuccess);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(digest, u" dg-7\r");
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Unlike the facilitator's query, this one carries environment_event and retry_count and has
    // no app_id or lastsync.
    EXPECT_EQ(Query(requests[0]), (Parameters{{"category_code", "offers"},
                                              {"client_id", "device-42"},
                                              {"os", "linux"},
                                              {"lang", "en"},
                                              {"environment_event", "user_unlocked"},
                                              {"retry_count", "2"}}));
    // The Url recorded in the error info must not contain the context value linux.
    EXPECT_EQ(info.at(u"Url").find(u"linux"), std::u16string::npos);
}

TEST_F(FetchMessageTest, CohortAndCadenceStatusComeFromThePlatformCache) {
    const std::string app = helper::ToUTF8(Messaging::Constants::kMessagingApplicationId);
    // The cohort value is a JSON object whose "old" member is itself a JSON string; GetCohortId
    // returns the id 17 read from inside that string.
    Tool(
        {"cache", "set", app, "Marl_Cohort_V1", R"({"old":"{\"id\":\"17\",\"name\":\"early\"}"})"});
    // This entry is stored under product-app, unlike the cohort entry, which uses the messaging
    // application id.
    Tool({"cache", "set", "product-app", "local.hobrin", R"({"last_cadencecall_status":true})"});
    auto facilitator = Messaging::MakeFacilitator(kApp);
    ASSERT_TRUE(facilitator);
    int32_t status = -7;
    EXPECT_EQ(facilitator->GetCohortId(status), 17);
    // status keeps the -7 it was given.
    EXPECT_EQ(status, -7);
    bool cadence = false;
    EXPECT_EQ(facilitator->GetLastCadenceCallStatus(kApp, cadence), 0u);
    EXPECT_TRUE(cadence);
}

TEST_F(FetchMessageTest, TheFetchToolPrintsTheMessageAndDigest) {
    std::string output;
    // The message command, run in its own process, gets the route's first answer (200) and prints
    // status, digest and message lines.
    EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_fetch,
                                  {"message", "product-app", "--category", "offers"}, &output),
              0)
        << output;
    EXPECT_NE(output.find("status: 200\n"), std::string::npos) << output;
    EXPECT_NE(output.find("digest: dg-7\n"), std::string::npos) << output;
    EXPECT_NE(output.find("message: {\"id\":\"msg-1\",\"name\":\"Tip\"}\n"), std::string::npos);
    // The live command, in a second process, gets the route's 204 answer and prints result 2001
    // with an empty message.
    EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_fetch, {"live", "product-app", "--category", "offers"},
                                  &output),
              0)
        << output;
    EXPECT_NE(output.find("result: 2001\nmessage: \n"), std::string::npos) << output;
}

}  // namespace
