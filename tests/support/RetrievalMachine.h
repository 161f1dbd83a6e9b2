// A machine on which `hobrin` takes the legacy track and hosts the retrieval module Gathwick end
// to end, as root: the module's environment check starts the real state host Moodwell as the
// console session's user (nobody) over a desktop of the test's own, with the NetworkManager
// simulator; the module asks the simulated message web service over HTTPS and routes to the
// peers simulator's router role (StartRouter). The test binary names the programs with
// USES hobrin Marl marl reg zel-peers-sim Tidewire Brantock Gathwick Moodwell MoodwellPublisher
// OsClasses regsvr zel-netmanager-sim zel-desktop-sim session analytics AnalyticsServer and
// defines TIDEWIRE_START_BUS.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zelmachine.h>

#include "support/DesktopSim.h"
#include "support/HobrinMachine.h"
#include "support/MoodwellInstall.h"
#include "support/NetManagerSim.h"
#include "support/PeersSim.h"
#include "support/RegistryService.h"
#include "support/WebServiceFixture.h"

namespace zeltest {

namespace retrieval {

inline constexpr char kAppKey[] = "0123456789ABCDEF0123456789ABCDEFXYZ";
inline constexpr char kSharedKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=";

// The service's message as its JSON text, and as the body of a scenario (escaped).
#define ZEL_TEST_RETRIEVAL_MESSAGE(q)                                                            \
    "{" q "id" q ":" q "msg-1" q "," q "name" q ":" q "Tip" q "," q "priority" q ":" q "P2" q    \
    "," q "is_active" q ":true," q "metadata" q ":{" q "cohort" q ":{" q "id" q ":3," q "name" q \
    ":" q "Early" q "}," q "experiment" q ":{" q "id" q ":4," q "name" q ":" q "Tips" q "}," q   \
    "target_segment" q ":{" q "id" q ":5," q "name" q ":" q "Home" q "}," q "session_id" q ":" q \
    "S-77" q "}," q "viewers" q ":[{" q "type" q ":" q "message-container-zelviewer" q "," q     \
    "content" q ":{" q "timeout" q ":30}}]}"
inline constexpr char kMessage[] = ZEL_TEST_RETRIEVAL_MESSAGE("\"");
inline constexpr char kMessageInScenario[] = ZEL_TEST_RETRIEVAL_MESSAGE("\\\"");
#undef ZEL_TEST_RETRIEVAL_MESSAGE

// Legacy track, the scheduled-task category on, the retries and delay (seconds), the router's
// request time-out (seconds) and the user-environment report's mask.
inline std::string Policy(int retries, int delay, int requestTimeout = 5, int reportMask = 0) {
    return R"({"policy_general_settings":{"request_timeout":")" + std::to_string(requestTimeout) +
           R"(","UserEnvInfo_AttributesMask":")" + std::to_string(reportMask) +
           R"(","UserEnvInfo_ProcessExcludeFilter":"",)" +
           R"("app1":{"track":"legacy","context_scheduled_task":"1","retry_max_attempts":")" +
           std::to_string(retries) + R"(","retry_frequency":")" + std::to_string(delay) + R"("}}})";
}

}  // namespace retrieval

class RetrievalMachine : public HobrinMachine<WebServiceTest> {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }

    void SetUp() override {
        namespace fs = std::filesystem;
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the check starts Moodwell as the session's user, which needs root";
        }
        ::chmod(root().c_str(), 0755);
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        registry_ = std::make_unique<RegistryService>(root());
        ASSERT_TRUE(registry_->started());
        HobrinMachine::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The install folder: the state host, its configuration and publisher, and the module's
        // configuration naming the library where the build put it.
        ::chmod(installDir().c_str(), 0755);
        InstallMoodwell(ZEL_PATH_Moodwell, ZEL_PATH_MoodwellPublisher, installDir());
        const fs::path library(ZEL_PATH_Gathwick);
        std::string xml = ReadWholeFile((library.parent_path() / "Gathwick.xml").string());
        const std::string token = "$(App.Folder)";
        xml.replace(xml.find(token), token.size(), library.parent_path().string());
        std::ofstream(installDir() + "/Gathwick.xml") << xml;
        ASSERT_EQ(0, RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_OsClasses}));
        ASSERT_EQ(0, RunProgram(ZEL_PATH_analytics, {"register", ZEL_PATH_AnalyticsServer}));

        // The user's session over a desktop of the test's own, and a connected network.
        const std::string desktopFolder = root() + "/desktop";
        fs::create_directories(desktopFolder);
        ::chmod(desktopFolder.c_str(), 0755);
        desktop_ = std::make_unique<DesktopSim>(ZEL_PATH_zel_desktop_sim, desktopFolder);
        std::string why;
        if (!desktop_->Start(&why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(0, RunProgram(ZEL_PATH_session,
                                {"add", "4", "nobody", "--console", "--display",
                                 ::getenv("DISPLAY"), "--xauthority", ::getenv("XAUTHORITY")}));
        network_ = std::make_unique<MachineNetwork>(ZEL_PATH_zel_netmanager_sim, root());
        ASSERT_TRUE(network_->ready());

        // The service platform: the service's address, tokens and keys, the context.
        WriteServiceKeys(retrieval::kAppKey, retrieval::kSharedKey);
        WriteMachineFile("seed/tokens.json", std::string(R"({"appkey":")") + retrieval::kAppKey +
                                                 R"(","sharedkey":")" + retrieval::kSharedKey +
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

    // The router role of the peers simulator, standing in for the vault too (the digest's name);
    // mode "reply", "late", "none" or "error".
    void StartRouter(const std::string& mode = "reply") {
        router_ = std::make_unique<PeersSim>(
            ZEL_PATH_zel_peers_sim, root(),
            R"({"roles": false, "router": {"names": ["zel.message.digest.available"], "mode": ")" +
                mode + R"("}})");
        ASSERT_TRUE(router_->ready()) << router_->error();
    }
    std::vector<PeerRecord> Routed() const { return router_->Records(); }
    // The service answers the message once, with its digest's vault; the router stands ready.
    void ServeOneMessage() {
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
            {"status": 200, "body": ")" +
                    std::string(retrieval::kMessageInScenario) +
                    R"(", "zelcache": "vault-7|abc"}]}})");
        StartRouter();
    }
    static std::string Query(const sim::webservice::RecordedRequest& request,
                             const std::string& name) {
        for (const auto& [key, value] : request.query) {
            if (key == name) {
                return value;
            }
        }
        return "(none)";
    }

    std::unique_ptr<RegistryService> registry_;
    std::unique_ptr<DesktopSim> desktop_;
    std::unique_ptr<MachineNetwork> network_;
    std::unique_ptr<PeersSim> router_;
};

}  // namespace zeltest
