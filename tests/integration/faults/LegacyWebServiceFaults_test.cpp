// The message web service failing while `hobrin` takes the legacy track and hosts the real
// retrieval module (as root, with the state host Moodwell in the user's session): refusing
// connections, keeping silent past the client's receive time-out (the machine's receive limit
// shortens the client's half minute), breaking off and answering garbage. The module asks again
// where the fault is worth a retry, routes a message that came later exactly once, never routes
// the late or broken answer (a whole answer that is no message is routed once, without the
// service's part), and the run ends with its designed code and last cadence status.
#include <gtest/gtest.h>

#include <string>

#include "support/RetrievalMachine.h"

namespace {

using zeltest::retrieval::kMessage;
using zeltest::retrieval::kMessageInScenario;

// The machine's receive limit: well above a loopback answer under load, well below the
// silent answer's delay.
constexpr int kReceiveLimitMs = 10000;

const std::string kGoodAnswer =
    R"({"status": 200, "body": ")" + std::string(kMessageInScenario) + R"("})";

struct LegacyFault {
    const char* name;
    // The service's first answer (members of a scripted answer), the message after it; empty:
    // the service refuses every connection.
    std::string answer;
    // Rounds whose fetch failed in the client (no answer to judge).
    size_t failedFetches;
    // Requests the service saw; the last one of a retried fault carries retry_count 1.
    size_t requests;
    // Whether a message was routed (once), and whether it carried the service's message (a text
    // that is no JSON object leaves the router message without it).
    bool routed = false;
    bool withResponse = true;
};

class LegacyWebServiceFaultTest : public zeltest::RetrievalMachine,
                                  public ::testing::WithParamInterface<LegacyFault> {
protected:
    void SetUp() override {
        RetrievalMachine::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        WriteHttpSettings("receive-timeout-limit = " + std::to_string(kReceiveLimitMs) + "\n");
        // One retry without a wait between the rounds.
        SetPolicy(zeltest::retrieval::Policy(1, 0));
        StartRouter();
    }
};

TEST_P(LegacyWebServiceFaultTest, TheRunEndsWithItsCodeAndRoutesAMessageAtMostOnce) {
    const LegacyFault& fault = GetParam();
    if (fault.answer.empty()) {
        service().Stop();
    } else {
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [{)" +
                    fault.answer + "}, " + kGoodAnswer + "]}}");
    }

    // The module ran its getter to the end: the run is served whatever the service did.
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();

    const std::string log = Log();
    EXPECT_EQ(fault.failedFetches, Count(log, "ZelWebService.GetZelMessage() failed")) << log;
    const auto requests = service().Requests();
    ASSERT_EQ(fault.requests, requests.size()) << log;
    if (fault.requests == 2) {
        EXPECT_EQ("1", Query(requests[1], "retry_count"));
    }

    const auto routed = Routed();
    if (fault.routed) {
        ASSERT_EQ(1u, routed.size()) << log;
        EXPECT_EQ("messaging.message.received", routed[0].name);
        if (fault.withResponse) {
            EXPECT_NE(std::string::npos, routed[0].payload.find(R"(,"service_response":)" +
                                                                std::string(kMessage) + "}"))
                << routed[0].payload;
        } else {
            EXPECT_EQ(0u, routed[0].payload.find(R"({"service_input":{)")) << routed[0].payload;
            EXPECT_EQ(std::string::npos, routed[0].payload.find("service_response"))
                << routed[0].payload;
        }
        EXPECT_NE(std::string::npos,
                  CadenceStatus("app1").find(R"("last_cadencecall_status":true)"));
    } else {
        EXPECT_TRUE(routed.empty()) << routed[0].payload;
        EXPECT_NE(std::string::npos,
                  CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LegacyWebServiceFaultTest,
    ::testing::Values(
        // Both rounds find no server.
        LegacyFault{.name = "refused", .answer = "", .failedFetches = 2, .requests = 0},
        LegacyFault{.name = "silentPastTheReceiveTimeout",
                    .answer = R"("status": 200, "body": ")" + std::string(kMessageInScenario) +
                              R"(", "delayMs": 120000)",
                    .failedFetches = 1,
                    .requests = 2,
                    .routed = true},
        LegacyFault{.name = "brokenOff",
                    .answer = R"("status": 200, "drop": "before-response")",
                    .failedFetches = 1,
                    .requests = 2,
                    .routed = true},
        LegacyFault{.name = "halfABody",
                    .answer = R"("status": 200, "body": ")" + std::string(kMessageInScenario) +
                              R"(", "drop": "mid-body")",
                    .failedFetches = 1,
                    .requests = 2,
                    .routed = true},
        // A whole answer whose message is no JSON object: routed once as it is designed, the
        // router message without the service's part; no retry.
        LegacyFault{.name = "garbage",
                    .answer = R"("status": 200, "body": "<html>not a message</html>")",
                    .failedFetches = 0,
                    .requests = 1,
                    .routed = true,
                    .withResponse = false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
