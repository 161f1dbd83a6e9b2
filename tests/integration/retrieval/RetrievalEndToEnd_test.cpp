// The retrieval module end to end, as root: `hobrin` takes the legacy track and hosts Gathwick,
// whose environment check starts the real state host Moodwell as the console session's user
// (nobody) over a desktop of the test's own, with the NetworkManager simulator; the module asks
// the simulated message web service over HTTPS and routes to the peers simulator's router role.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <zelmachine.h>

#include "support/DesktopSim.h"
#include "support/HobrinMachine.h"
#include "support/MoodwellInstall.h"
#include "support/NetManagerSim.h"
#include "support/PeersSim.h"
#include "support/RegistryService.h"
#include "support/WebServiceFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zeltest::PeerRecord;

constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";

// The service's message as its JSON text, and as the body of a scenario (escaped).
#define ZEL_TEST_MESSAGE(q)                                                                      \
    "{" q "id" q ":" q "msg-1" q "," q "name" q ":" q "Tip" q "," q "priority" q ":" q "P2" q    \
    "," q "is_active" q ":true," q "metadata" q ":{" q "cohort" q ":{" q "id" q ":3," q "name" q \
    ":" q "Early" q "}," q "experiment" q ":{" q "id" q ":4," q "name" q ":" q "Tips" q "}," q   \
    "target_segment" q ":{" q "id" q ":5," q "name" q ":" q "Home" q "}," q "session_id" q ":" q \
    "S-77" q "}," q "viewers" q ":[{" q "type" q ":" q "message-container-zelviewer" q "," q     \
    "content" q ":{" q "timeout" q ":30}}]}"
constexpr char kMessage[] = ZEL_TEST_MESSAGE("\"");
constexpr char kMessageInScenario[] = ZEL_TEST_MESSAGE("\\\"");

// Legacy track, the scheduled-task category on, the retries and delay (seconds), the router's
// request time-out (seconds) and the user-environment report's mask.
std::string Policy(int retries, int delay, int requestTimeout = 5, int reportMask = 0) {
    return R"({"policy_general_settings":{"request_timeout":")" + std::to_string(requestTimeout) +
           R"(","UserEnvInfo_AttributesMask":")" + std::to_string(reportMask) +
           R"(","UserEnvInfo_ProcessExcludeFilter":"",)" +
           R"("app1":{"track":"legacy","context_scheduled_task":"1","retry_max_attempts":")" +
           std::to_string(retries) + R"(","retry_frequency":")" + std::to_string(delay) + R"("}}})";
}

class RetrievalEndToEndTest : public zeltest::HobrinMachine<zeltest::WebServiceTest> {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the check starts Moodwell as the session's user, which needs root";
        }
        ::chmod(root().c_str(), 0755);
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        registry_ = std::make_unique<zeltest::RegistryService>(root());
        ASSERT_TRUE(registry_->started());
        HobrinMachine::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The install folder: the state host, its configuration and publisher, and the module's
        // configuration naming the library where the build put it.
        ::chmod(installDir().c_str(), 0755);
        zeltest::InstallMoodwell(ZEL_PATH_Moodwell, ZEL_PATH_MoodwellPublisher, installDir());
        const fs::path library(ZEL_PATH_Gathwick);
        std::string xml = zeltest::ReadWholeFile((library.parent_path() / "Gathwick.xml").string());
        const std::string token = "$(App.Folder)";
        xml.replace(xml.find(token), token.size(), library.parent_path().string());
        std::ofstream(installDir() + "/Gathwick.xml") << xml;
        ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_OsClasses}));
        ASSERT_EQ(0,
                  zeltest::RunProgram(ZEL_PATH_analytics, {"register", ZEL_PATH_AnalyticsServer}));

        // The user's session over a desktop of the test's own, and a connected network.
        const std::string desktopFolder = root() + "/desktop";
        fs::create_directories(desktopFolder);
        ::chmod(desktopFolder.c_str(), 0755);
        desktop_ = std::make_unique<zeltest::DesktopSim>(ZEL_PATH_zel_desktop_sim, desktopFolder);
        std::string why;
        if (!desktop_->Start(&why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(
            0, zeltest::RunProgram(ZEL_PATH_session,
                                   {"add", "4", "nobody", "--console", "--display",
                                    ::getenv("DISPLAY"), "--xauthority", ::getenv("XAUTHORITY")}));
        network_ = std::make_unique<zeltest::MachineNetwork>(ZEL_PATH_zel_netmanager_sim, root());
        ASSERT_TRUE(network_->ready());

        // The service platform: the service's address, tokens and keys, the context.
        WriteServiceKeys(kAppKey, kSharedKey);
        WriteMachineFile("seed/tokens.json", std::string(R"({"appkey":")") + kAppKey +
                                                 R"(","sharedkey":")" + kSharedKey +
                                                 R"(","tokens":[["X-Zel-Token","tok-1"]]})");
        Marl({"context", "set", "app1", R"({"os":"linux"})"});
        Marl({"appinfo", "set", "device-42",
              "Marl_Farrow_Messaging_V3=https://messages.zel.test/zel/v3/"});
        Marl({"tokens", "set", root() + "/seed/tokens.json"});
    }
    void TearDown() override {
        router_.reset();
        network_.reset();
        desktop_.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("XAUTHORITY");
        HobrinMachine::TearDown();
        registry_.reset();
    }

    void StartRouter(const std::string& mode = "reply") {
        router_ = std::make_unique<zeltest::PeersSim>(
            ZEL_PATH_zel_peers_sim, root(),
            R"({"roles": false, "router": {"names": ["zel.message.digest.available"], "mode": ")" +
                mode + R"("}})");
        ASSERT_TRUE(router_->ready()) << router_->error();
    }
    std::vector<PeerRecord> Routed() const { return router_->Records(); }
    std::string Query(const sim::webservice::RecordedRequest& request, const std::string& name) {
        for (const auto& [key, value] : request.query) {
            if (key == name) {
                return value;
            }
        }
        return "(none)";
    }

    std::unique_ptr<zeltest::RegistryService> registry_;
    std::unique_ptr<zeltest::DesktopSim> desktop_;
    std::unique_ptr<zeltest::MachineNetwork> network_;
    std::unique_ptr<zeltest::PeersSim> router_;
};

TEST_F(RetrievalEndToEndTest, AMessageIsRoutedToTheRouterAndItsDigestToTheVault) {
    SetPolicy(Policy(3, 0, 5, 0x2));
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
        {"status": 200, "body": ")" +
                std::string(kMessageInScenario) + R"(", "zelcache": "vault-7|abc"}]}})");
    StartRouter();
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();

    const auto routed = Routed();
    ASSERT_EQ(2u, routed.size()) << Log();
    EXPECT_EQ("messaging.message.received", routed[0].name);
    EXPECT_EQ("Gathwick", routed[0].sender);
    EXPECT_TRUE(routed[0].replyRequested);
    const std::string& payload = routed[0].payload;
    EXPECT_EQ(0u, payload.find(R"({"service_input":{)")) << payload;
    for (const char* name : {"Account.ID", "Package.ID", "Is.Trial", "Device.ID", "Cohort.Id"}) {
        EXPECT_NE(std::string::npos, payload.find("\"" + std::string(name) + "\":\"\"")) << name;
    }
    EXPECT_NE(std::string::npos,
              payload.find(R"(},"service_response":)" + std::string(kMessage) + "}"))
        << payload;
    EXPECT_EQ("zel.message.digest.available", routed[1].name);
    // The digest exactly as the web-service client returns the header's value: the rest of its
    // line, with the blank after the colon and the carriage return.
    EXPECT_EQ(" vault-7|abc\r", routed[1].payload);

    ASSERT_EQ(1u, service().Requests().size());
    EXPECT_EQ("/zel/v3/messages/from-current-context", service().Requests()[0].path);
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":true)"));
    EXPECT_EQ(1u, Count(Marl({"outbox"}), "genappevent"));
}

TEST_F(RetrievalEndToEndTest, AFailingServiceIsAskedAgainAfterEachWaitAndTheStatusTurnsFalse) {
    SetPolicy(Policy(3, 0));
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
        {"status": 500, "body": "down"}]}})");
    StartRouter();
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();
    const auto requests = service().Requests();
    ASSERT_EQ(4u, requests.size()) << Log();
    EXPECT_EQ("(none)", Query(requests[0], "retry_count"));
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(std::to_string(i), Query(requests[i], "retry_count"));
    }
    EXPECT_EQ(4u, Count(Marl({"outbox"}), "MakeZelWebRequest failed"));
    EXPECT_TRUE(Routed().empty());
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
}

TEST_F(RetrievalEndToEndTest, ASilentRouterTimesOutAndTheSameContentIsRoutedAgain) {
    SetPolicy(Policy(1, 0, 1));
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
        {"status": 200, "body": ")" +
                std::string(kMessageInScenario) + R"("}]}})");
    StartRouter("none");
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();
    EXPECT_EQ(1u, service().Requests().size());
    const auto routed = Routed();
    ASSERT_EQ(2u, routed.size());
    EXPECT_EQ(routed[0].payload, routed[1].payload);
    EXPECT_EQ(2u, Count(Marl({"outbox"}), "NotifyRouter failed, RetVal: 2147483661"));
    std::string analytics;
    zeltest::RunProgram(ZEL_PATH_analytics, {"outbox"}, &analytics);
    EXPECT_EQ(2u, Count(analytics,
                        "The reply status code for messaging.message.received is 2 on "
                        "Cadence"))
        << analytics;
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
}

TEST_F(RetrievalEndToEndTest, ACleanupDuringTheRequestEndsTheRunAtTheNextWait) {
    SetPolicy(Policy(10, 300));
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
        {"status": 500, "body": "down", "delayMs": 3000}]}})");
    StartRouter();
    const pid_t run =
        zeltest::StartProgram(ZEL_PATH_hobrin, {"/application_id:app1"}, root() + "/out.txt");
    ASSERT_GT(run, 0);
    // The module is in its web request once it has said the environment state is not sent.
    ASSERT_TRUE(WaitForLog("Env state will not be sent in query str")) << Log();
    EXPECT_EQ(0, Hobrin({"cleanup"}));
    EXPECT_EQ(0, zeltest::WaitForProgram(run)) << Log();
    EXPECT_EQ(1u, service().Requests().size());
    EXPECT_EQ(1u, Count(Log(), "Clean up activity triggered ABORT event. Exiting retry loops"));
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
}

}  // namespace
