// The message web service failing (refusing, silent past the client's receive time-out, breaking
// off, answering garbage or an error) while the runner's request goes the alert-manager track: the
// runner hands its request to the sequencer (Ordlane.so in the module host service, on a real
// bus, with the platform peers simulator as alert manager) and ends with its designed code; the
// sequencer's fetch meets the fault, the request comes round again after its retry delay, and
// once the service answers properly the message is shown exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/BusDaemon.h"
#include "support/HostedSequencer.h"
#include "support/PeersSim.h"
#include "support/ProgramRunner.h"
#include "support/WebServiceFixture.h"

namespace {

using namespace std::chrono_literals;
using zeltest::PeerRecord;

const std::string kKeelbase = zeltest::hosted::KeelbaseFolder();

const std::string kServedMessage =
    R"({\"id\":\"msg-1\",\"name\":\"Tip\",\"priority\":\"P2\",\"is_active\":true,)"
    R"(\"metadata\":{\"cohort\":{\"id\":3,\"name\":\"Early\"},\"experiment\":{\"id\":4,)"
    R"(\"name\":\"Tips\"},\"target_segment\":{\"id\":5,\"name\":\"Home\"},)"
    R"(\"session_id\":\"S-77\"},)"
    R"(\"viewers\":[{\"type\":\"message-container-zelviewer\",\"content\":{\"timeout\":30}}]})";
const std::string kServedAnswer = R"({"status": 200, "body": ")" + kServedMessage + R"("})";

struct Fault {
    const char* name;
    // The service's first answer (JSON members of a scripted answer); empty: the service refuses
    // connections until the fault is over.
    std::string answer;
    // Whether the request comes round again; else the answer counts as "no message" and the
    // request ends (the next request of the runner then gets the message).
    bool retried = true;
    // Whether the fault is silence past the client's receive time-out.
    bool silent = false;
};

class WebServiceFaultTest : public zeltest::WebServiceTest,
                            public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // A silent service times out after a moment instead of the client's half minute. Only
        // there: every other try is answered at once, and on a loaded machine (a sanitizer run
        // of many tests on two cores) ten seconds could pass before the client reads that answer,
        // which would make a retry the fault did not cause.
        if (GetParam().silent) {
            WriteHttpSettings("receive-timeout-limit = 10000\n");
        }
        // The platform as the runner's tests seed it, with a retry delay of one second.
        WriteServiceKeys(zeltest::hosted::kAppKey, zeltest::hosted::kSharedKey);
        WriteMachineFile("seed/policy.json",
                         R"({"policy_general_settings":{"product-app":{"track":"alertmanager",)"
                         R"("retry_frequency":"1","message_categories":{"offers":{"enabled":"1"}},)"
                         R"("context_query_keys":"os,lang"}}})");
        ASSERT_TRUE(zeltest::hosted::SeedPlatform(root() + "/seed/policy.json"));
        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root());
        ASSERT_TRUE(bus_->started());
        ASSERT_TRUE(zeltest::hosted::RegisterKeelbase());
        sim_ = std::make_unique<zeltest::PeersSim>(
            ZEL_PATH_zel_peers_sim, root(), R"({"answers": [], "watch": ["zel.message.show"]})");
        ASSERT_TRUE(sim_->ready()) << sim_->error();
        WriteMachineFile("host.xml", zeltest::hosted::OrdlaneHostConfig());
        std::string output;
        ASSERT_EQ(zeltest::RunProgram(kKeelbase + "/start-host",
                                      {"start", "--root", root(), "--config", root() + "/host.xml"},
                                      &output),
                  0)
            << output;
    }
    void TearDown() override {
        zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()});
        sim_.reset();
        bus_.reset();
        WebServiceTest::TearDown();
    }

    void Answers(const std::string& answers) {
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [)" + answers +
                    "]}}");
    }

    // The simulator's records whose name starts with prefix, once `count` came.
    std::vector<PeerRecord> Records(const std::string& prefix, size_t count = 1,
                                    std::chrono::milliseconds limit = 60s) {
        return sim_->WaitForRecords(
            [&](const PeerRecord& r) { return r.name.rfind(prefix, 0) == 0; }, count, limit);
    }

    // What the simulator received, for failure messages.
    std::string RecordNames() {
        std::string names;
        for (const auto& record : sim_->Records()) {
            names += record.name + " " + record.payload + "\n";
        }
        return names + std::to_string(service().Requests().size()) + " fetches";
    }

    bool SequencerIdle() {
        for (int i = 0; i < 600; ++i) {
            std::string output;
            const std::string noInput;
            zeltest::RunProgram(ZEL_PATH_bus,
                                {"request", "zel.query.sequencer.state", "", "--timeout", "60000"},
                                &output, &noInput);
            if (output.find("\"name\":\"zel.sequencer.state.idle\"") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<zeltest::BusDaemon> bus_;
    std::unique_ptr<zeltest::PeersSim> sim_;
};

TEST_P(WebServiceFaultTest, TheRequestIsRetriedAndShownOnceWhenTheServiceRecovers) {
    const Fault& fault = GetParam();
    const bool refuse = fault.answer.empty();
    if (refuse) {
        service().Stop();
        Answers(kServedAnswer);
    } else {
        Answers("{" + fault.answer + "}, " + kServedAnswer);
    }

    // The runner's part ends when the sequencer took the request.
    std::string output;
    EXPECT_EQ(
        zeltest::RunProgram(ZEL_PATH_hobrin,
                            {"/application_id:product-app", "/category_name:offers"}, &output),
        0)
        << output;

    if (!refuse) {
        for (int i = 0; i < 1200 && service().Requests().empty(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(service().Requests().empty());
    }
    if (fault.retried) {
        // The fault met, the request is dispatched again after its retry delay (the dispatch
        // asks the alert manager's queue status each time it takes the request).
        ASSERT_GE(Records("AlertManager.Queue.GetStatus", 3).size(), 3u) << RecordNames();
        EXPECT_TRUE(Records("AlertManager.Alert.Show.", 1, 10ms).empty());
        if (refuse) {
            ASSERT_GT(service().Start("127.0.0.1", port()), 0);
        }
    } else {
        ASSERT_TRUE(SequencerIdle());
        EXPECT_EQ(service().Requests().size(), 1u);
        EXPECT_TRUE(Records("AlertManager.Alert.Show.", 1, 10ms).empty());
        EXPECT_EQ(
            zeltest::RunProgram(ZEL_PATH_hobrin,
                                {"/application_id:product-app", "/category_name:offers"}, &output),
            0)
            << output;
    }

    const auto shows = Records("AlertManager.Alert.Show.");
    ASSERT_EQ(shows.size(), 1u) << RecordNames();
    EXPECT_EQ(shows[0].name.rfind("AlertManager.Alert.Show.msg-1.", 0), 0u) << shows[0].name;
    EXPECT_TRUE(SequencerIdle());
    // Shown once: nothing of the request is left to come round again.
    EXPECT_EQ(Records("AlertManager.Alert.Show.", 2, 1500ms).size(), 1u);
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), refuse ? 1u : 2u);
    // The try the service answers counts the tries before it: at least the one the fault met.
    // A refusing service is started again while the request comes round, so it may refuse a try
    // more on a loaded machine, and there a try may also time out before the service reads it.
    std::vector<std::string> counts;
    for (const auto& [name, value] : requests.back().query) {
        if (name == "retry_count") {
            counts.push_back(value);
        }
    }
    if (!fault.retried) {
        EXPECT_TRUE(counts.empty());
    } else {
        ASSERT_EQ(counts.size(), 1u);
        EXPECT_GE(std::atoi(counts[0].c_str()), 1) << counts[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WebServiceFaultTest,
    ::testing::Values(
        Fault{"refused", ""}, Fault{"brokenOff", R"("status": 200, "drop": "before-response")"},
        Fault{"silentPastTheReceiveTimeout",
              R"("status": 200, "body": ")" + kServedMessage + R"(", "delayMs": 120000)", true,
              true},
        Fault{"halfABody",
              R"("status": 200, "body": ")" + kServedMessage + R"(", "drop": "mid-body")"},
        Fault{"garbage", R"("status": 200, "body": "<html>not a message</html>")", false},
        Fault{"serverError", R"("status": 503, "body": "busy")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
