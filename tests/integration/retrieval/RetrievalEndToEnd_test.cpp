// The retrieval module end to end, as root: `hobrin` takes the legacy track and hosts Gathwick,
// whose environment check starts the real state host Moodwell as the console session's user
// (nobody) over a desktop of the test's own, with the NetworkManager simulator; the module asks
// the simulated message web service over HTTPS and routes to the peers simulator's router role.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "messaging/http/HTTPConnection.h"
#include "support/ProcessMemory.h"
#include "support/ProgramRunner.h"
#include "support/RetrievalMachine.h"

namespace {

using namespace std::chrono_literals;
using zeltest::PeerRecord;
using zeltest::retrieval::kMessage;
using zeltest::retrieval::kMessageInScenario;
using zeltest::retrieval::Policy;

class RetrievalEndToEndTest : public zeltest::RetrievalMachine {
protected:
    // One legacy run's exit code and peak resident memory in KiB, as /usr/bin/time reports it.
    // A program this process starts itself (posix_spawn, which shares this process's memory
    // until the exec) takes this process's own high-water mark along, which is larger than
    // hobrin's; /usr/bin/time passes on only its own small size.
    int HobrinPeak(long& peakKib) {
        const std::string report = root() + "/hobrin.peak";
        const int exitCode = zeltest::RunProgram(
            "/usr/bin/time", {"-f", "%M", "-o", report, ZEL_PATH_hobrin, "/application_id:app1"});
        std::ifstream in(report);
        in >> peakKib;
        return exitCode;
    }
};

TEST_F(RetrievalEndToEndTest, AMessageIsRoutedToTheRouterAndItsDigestToTheVault) {
    SetPolicy(Policy(3, 0, 5, 0x2));
    ServeOneMessage();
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

// The runner's peak resident memory while its module fetches and routes a message answer of
// the largest size read, against a run with a small answer: a few times the answer, whether its
// bulk is one long text or a million small values (which the parse refuses before it builds a
// document of them).
TEST_F(RetrievalEndToEndTest, ALargestAnswerCostsTheRunnerAFewTimesItsSize) {
    if (zeltest::kSanitizedMemory) {
        GTEST_SKIP() << "the address sanitizer pads and quarantines memory";
    }
    if (::access("/usr/bin/time", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/time is missing (Debian package time; scripts/bootstrap "
                        "installs it)";
    }
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"one long text", LongMessageInScenario(Messaging::kMaxMessageAnswerBytes)},
        {"a million small values",
         SmallObjectsMessageInScenario(Messaging::kMaxMessageAnswerBytes)},
    };
    SetPolicy(Policy(0, 0));
    StartRouter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [
        {"status": 200, "body": ")" +
                    std::string(kMessageInScenario) + R"("}, {"status": 200, "body": ")" + c.body +
                    R"("}]}})");
        long small = 0;
        long large = 0;
        EXPECT_EQ(0, HobrinPeak(small)) << Log();
        EXPECT_EQ(0, HobrinPeak(large)) << Log();
        // At most two whole copies of the message as UTF-16 (twice the answer's bytes) at once:
        // the answer and its decoding, the UTF-8 text and the router's payload, and while the
        // bus sends the payload, the bus message holding it and the bus's wire message. Four
        // times the answer of one long text, three times the million small values (whose
        // viewer content is refused, so the payload is small), measured; a third copy would
        // make it six.
        const long answerKib = static_cast<long>(Messaging::kMaxMessageAnswerBytes / 1024);
        ASSERT_GT(small, 0);
        EXPECT_LE(large - small, 9 * answerKib / 2)
            << "peak " << large << " KiB, " << small << " KiB with a small answer";
    }
}

}  // namespace
