// The machine's bus daemon killed while `hobrin` hosts the retrieval module and the module waits
// for the router's reply (the policy gives it five minutes): the module's request fails at once
// with "no reply", the run ends with its designed code and a false last cadence status instead
// of waiting out the time-out; with the bus started again the next run routes its message.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/RetrievalMachine.h"

namespace {

using namespace std::chrono_literals;
using zeltest::retrieval::kMessageInScenario;

class LegacyBusLossTest : public zeltest::RetrievalMachine {};

TEST_F(LegacyBusLossTest, ARunWaitingForTheRouterEndsWhenTheBusDiesAndTheNextRunRoutes) {
    // No retry, and a router's reply time-out far beyond the test's waits.
    SetPolicy(zeltest::retrieval::Policy(0, 0, 300));
    const std::string answer =
        R"({"status": 200, "body": ")" + std::string(kMessageInScenario) + R"("})";
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [)" +
                answer + ", " + answer + "]}}");
    StartRouter("none");

    const pid_t run =
        zeltest::StartProgram(ZEL_PATH_hobrin, {"/application_id:app1"}, root() + "/out.txt");
    ASSERT_GT(run, 0);
    const auto asked = router_->WaitForRecords(
        [](const zeltest::PeerRecord& r) { return r.name == "messaging.message.received"; }, 1,
        120s);
    ASSERT_EQ(1u, asked.size()) << Log();

    std::ifstream pidFile(root() + "/bus/pid");
    pid_t daemon = 0;
    pidFile >> daemon;
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(0, ::kill(daemon, SIGKILL));

    // Well before the five minutes: the request failed as unanswered (0x80000006).
    EXPECT_EQ(0, zeltest::WaitForProgramWithin(run, 150s)) << Log();
    EXPECT_EQ(1u, Count(Marl({"outbox"}), "NotifyRouter failed, RetVal: 2147483654")) << Log();
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":false)"));
    EXPECT_EQ(1u, service().Requests().size());

    // Started again, the bus carries the next run's message to a router that answers.
    router_.reset();
    bus_.reset();
    bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root(), DaemonArguments());
    ASSERT_TRUE(bus_->started());
    StartRouter();
    EXPECT_EQ(0, Hobrin({"/application_id:app1"})) << Log();
    // The router's record goes on from the first run's unanswered request.
    const auto routed = Routed();
    ASSERT_EQ(2u, routed.size()) << Log();
    EXPECT_EQ("messaging.message.received", routed[1].name);
    EXPECT_EQ(routed[0].payload, routed[1].payload);
    EXPECT_EQ(2u, service().Requests().size());
    EXPECT_NE(std::string::npos, CadenceStatus("app1").find(R"("last_cadencecall_status":true)"));
}

}  // namespace
