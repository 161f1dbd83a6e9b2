// The retrieval module end to end, as root: `hobrin` takes the legacy track and hosts Gathwick,
// whose environment check starts the real state host Moodwell as the console session's user
// (nobody) over a desktop of the test's own, with the NetworkManager simulator; the module asks
// the simulated message web service over HTTPS and routes to the peers simulator's router role.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "messaging/http/HTTPConnection.h"
#include "support/BusDaemon.h"
#include "support/ChildProgram.h"
#include "support/OtherUser.h"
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

// The bus is open to another user besides the console session's (nobody).
class RetrievalUnderFloodTest : public RetrievalEndToEndTest {
protected:
    std::vector<std::string> DaemonArguments() const override {
        return {"--user", "nobody", "--user", "daemon"};
    }
    // The messages the shared daemon dropped for root's processes (their queues full), as its
    // registry reported them; the watcher's and the router simulator's are left out (the
    // simulator's pattern subscriptions take every broadcast of the bus).
    size_t DropsToRoot(pid_t watcher) {
        return zeltest::DropsReportedIn(root() + "/bus", [&](pid_t pid, uid_t uid) {
            return uid == 0 && pid != pid_t(router_->pid()) && pid != watcher;
        });
    }
};

// Another user (uid 1, not the console user) broadcasts the state's name at the bus's cap from
// two handles while root's legacy shows run: every show is shown, no queue of root's at the
// shared daemon overflows, and the runner's peak memory stays near that of a show without the
// flood. (Subscribed by name, the runner's queue there filled with the flood: the daemon dropped
// what it could not hold, the state and its own answers among them, and shows were lost.)
TEST_F(RetrievalUnderFloodTest, AnotherUsersBroadcastsOfTheStatesNameCostTheShowsNothing) {
    // Where memory is measured, a show without the flood gives the usual peak, and the shows wait
    // until the flood is at full force. (Under the sanitizers, which slow the flood's tools
    // tenfold, the shows run under the flood as it comes.)
    const bool measure = !zeltest::kSanitizedMemory && ::access("/usr/bin/time", X_OK) == 0;
    const size_t shows = measure ? 3 : 2;
    SetPolicy(Policy(0, 0));
    // The shows under the flood are answered after 1.5 s: the runner lives through several of
    // the flood's messages.
    std::string answers;
    for (size_t i = 0; i < shows; ++i) {
        const bool quiet = measure && i == 0;
        answers += std::string(i == 0 ? "" : ", ") + R"({"status": 200, "body": ")" +
                   kMessageInScenario + (quiet ? R"("})" : R"(", "delayMs": 1500})");
    }
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-current-context": [)" +
                answers + "]}}");
    StartRouter();
    const auto show = [&](long& peakKib) {
        return measure ? HobrinPeak(peakKib) : Hobrin({"/application_id:app1"});
    };
    long quiet = 0;
    if (measure) {
        EXPECT_EQ(0, show(quiet)) << Log();
    }

    std::vector<std::unique_ptr<zeltest::ChildProgram>> floods;
    for (int i = 0; i < 2; ++i) {
        floods.push_back(std::make_unique<zeltest::ChildProgram>(
            ZEL_PATH_bus,
            std::vector<std::string>{"publish", "LoggedInUserEnvironmentCheck.Done", "x",
                                     "--payload-size", "18000000", "--for", "60000"},
            zeltest::UserSpawner(root(), 1)));
    }
    for (auto& flood : floods) {
        ASSERT_EQ(flood->ReadLine(), "publishing");
    }
    // The flood is at full force once a watcher of the name has had one of its messages.
    pid_t watcher = 0;
    if (measure) {
        watcher = zeltest::StartProgram(
            ZEL_PATH_bus,
            {"watch", "LoggedInUserEnvironmentCheck.Done", "--count", "1", "--timeout", "60000"},
            "/dev/null");
        ASSERT_GT(watcher, 0);
        ASSERT_EQ(0, zeltest::WaitForProgram(watcher));
    }
    std::vector<long> flooded(2, 0);
    for (long& peak : flooded) {
        EXPECT_EQ(0, show(peak)) << Log();
    }
    for (auto& flood : floods) {
        ::kill(flood->pid(), SIGKILL);
        flood->Wait();
    }

    size_t shown = 0;
    for (const PeerRecord& record : Routed()) {
        shown += record.name == "messaging.message.received" ? 1 : 0;
    }
    EXPECT_EQ(shows, shown) << Log();
    EXPECT_EQ(shows, service().Requests().size());
    if (measure) {
        // One of the flood's messages is 36 MB; a runner that held one would be past this.
        for (long peak : flooded) {
            EXPECT_LT(peak, quiet + 24 * 1024)
                << "peak " << peak << " KiB, " << quiet << " KiB without the flood";
        }
    }
    // Stopping the bus has its registry report every drop it counted.
    bus_.reset();
    EXPECT_EQ(0u, DropsToRoot(watcher));
}

}  // namespace
