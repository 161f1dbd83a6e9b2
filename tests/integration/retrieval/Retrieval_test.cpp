// The retrieval module as the runner hosts it on its legacy track, in a fresh machine: runs
// that end before the web request (the environment gate, a user-environment check that cannot
// start its state host) and the abort of a waiting run by a cleanup run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

#include "support/HobrinMachine.h"

namespace {

using namespace std::chrono_literals;

// Legacy track, offers enabled, the retries and delay given (seconds), request time-out 1 s.
std::string OffersPolicy(int retries, int delay) {
    return R"({"policy_general_settings":{"request_timeout":"1","app1":{"track":"legacy",)"
           R"("context_scheduled_task":"1","retry_max_attempts":")" +
           std::to_string(retries) + R"(","retry_frequency":")" + std::to_string(delay) +
           R"(","message_categories":{"offers":{"enabled":"1"}}}}})";
}

class RetrievalTest : public zeltest::HobrinMachineTest {
protected:
    void SetUp() override {
        zeltest::HobrinMachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The configuration as installed, naming the library where the build put it.
        const std::filesystem::path library(ZEL_PATH_Gathwick);
        std::string xml = zeltest::ReadWholeFile((library.parent_path() / "Gathwick.xml").string());
        const std::string token = "$(App.Folder)";
        xml.replace(xml.find(token), token.size(), library.parent_path().string());
        std::ofstream(installDir() + "/Gathwick.xml") << xml;
    }
    std::string Outbox() { return Marl({"outbox"}); }
    void StoreCadenceStatus(bool status) {
        Marl({"cache", "set", "app1", "local.hobrin",
              std::string(R"({"last_cadencecall_status":)") + (status ? "true" : "false") + "}"});
    }
};

TEST_F(RetrievalTest, AnEnvironmentRunAfterASuccessfulCadenceEndsBeforeTheRequest) {
    SetPolicy(OffersPolicy(3, 0));
    StoreCadenceStatus(true);
    // The module's start fails (0x80000002) after it asked to be unloaded; the module manager's
    // start reports that failure, so the run is not served: -1, which leaves the process as 255.
    EXPECT_EQ(255, Hobrin({"/application_id:app1", "/environment_event:user_unlocked"})) << Log();
    const std::string outbox = Outbox();
    EXPECT_EQ(1u, Count(outbox,
                        "Last Cadence call status is success. So ignoring this "
                        "environment instance."))
        << outbox;
    const std::string log = Log();
    EXPECT_EQ(std::string::npos, log.find("GathwickImpl::MakeZelWebRequest Start"));
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":true)"));
}

TEST_F(RetrievalTest, ACadenceRunWithoutTheStateHostFailsEveryRoundAndStoresFalse) {
    SetPolicy(OffersPolicy(2, 0));
    StoreCadenceStatus(true);
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();
    const std::string outbox = Outbox();
    EXPECT_EQ(3u, Count(outbox, "Environment check failed; EnvState: Couldnot Process, ErrorMsg "))
        << outbox;
    EXPECT_EQ(3u, Count(outbox, "PathFileExists failed"));
    const std::string log = Log();
    EXPECT_EQ(1u, Count(log, "Retry limit reached")) << log;
    EXPECT_EQ(std::string::npos, log.find("GathwickImpl::MakeZelWebRequest Start"));
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
}

TEST_F(RetrievalTest, ACleanupRunAbortsTheWaitAtOnce) {
    SetPolicy(OffersPolicy(10, 300));
    const pid_t run = StartHobrin({"/application_id:app1"});
    ASSERT_TRUE(WaitForLog("Waiting for Abort/Timeout")) << Log();
    EXPECT_EQ(0, Hobrin({"cleanup"}));
    EXPECT_EQ(0, Collect(run)) << Log();
    EXPECT_TRUE(WaitForLog("Clean up activity triggered ABORT event. Exiting retry loops"));
    EXPECT_EQ(1u, Count(Log(), "Waiting for Abort/Timeout"));
}

}  // namespace
