// The sequencer end to end: Ordlane.so trigger-loaded by the module host service on a real bus,
// the platform peers simulator as alert manager, session and system monitors and settings
// manager, the simulated message web service over HTTPS, and the service platform seeded as the
// fetch tests seed it. The tests send "zel.message.show" as the runner does, with the bus tool,
// and one runs the runner itself on the alert-manager track.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "brantock/ModuleManager.h"
#include "foundation/HelperFunctions.h"
#include "messaging/http/HTTPConnection.h"
#include "support/BusDaemon.h"
#include "support/HostedSequencer.h"
#include "support/MachineModes.h"
#include "support/OtherUser.h"
#include "support/PeersSim.h"
#include "support/ProcessMemory.h"
#include "support/ProgramRunner.h"
#include "support/RegistryService.h"
#include "support/WebServiceFixture.h"

namespace {

using namespace std::chrono_literals;
using zeltest::PeerRecord;

const std::string kKeelbase = zeltest::hosted::KeelbaseFolder();

// The show request the runner sends; `more` adds members.
std::string ShowPayload(const std::string& more = "") {
    return R"({"priority":"P2","requesttimeout":3600,"rescheduledelay":1,)"
           R"("envcheckmask":536870943,"waitforenv":true,"amretrydelay":0,"amretrymaxcount":1,)"
           R"("extraparams":"/application_id:product-app /category_name:offers")" +
           more + "}";
}

const std::string kMessage =
    R"({\"id\":\"msg-1\",\"name\":\"Tip\",\"priority\":\"P2\",\"is_active\":true,)"
    R"(\"metadata\":{\"cohort\":{\"id\":3,\"name\":\"Early\"},\"experiment\":{\"id\":4,)"
    R"(\"name\":\"Tips\"},\"target_segment\":{\"id\":5,\"name\":\"Home\"},)"
    R"(\"session_id\":\"S-77\"},)"
    R"(\"viewers\":[{\"type\":\"message-container-zelviewer\",\"content\":{\"timeout\":30}}]})";

class OrdlaneHostedTest : public zeltest::WebServiceTest {
protected:
    void SetUp() override {
        WebServiceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [
            {"status": 200, "body": ")" +
                    kMessage + R"(", "zelcache": "vault-7|abc"}]}})");
        SeedPlatform();
        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root(), DaemonArguments());
        ASSERT_TRUE(bus_->started());
        ASSERT_TRUE(zeltest::hosted::RegisterKeelbase());
    }
    void TearDown() override {
        zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()});
        sim_.reset();
        bus_.reset();
        WebServiceTest::TearDown();
    }
    virtual std::vector<std::string> DaemonArguments() const { return {}; }

    void SeedPlatform() {
        WriteServiceKeys(zeltest::hosted::kAppKey, zeltest::hosted::kSharedKey);
        WriteMachineFile(
            "seed/policy.json",
            R"({"policy_general_settings":{"product-app":{"track":"alertmanager","message_categories":{"offers":{"enabled":"1"}},"context_query_keys":"os,lang"}}})");
        ASSERT_TRUE(zeltest::hosted::SeedPlatform(root() + "/seed/policy.json"));
    }

    // The simulated platform peers with the roles' state and scripted answers given.
    void StartPeers(const std::string& roles = "", const std::string& answers = "[]") {
        sim_ = std::make_unique<zeltest::PeersSim>(
            ZEL_PATH_zel_peers_sim, root(),
            R"({"answers": )" + answers +
                R"(, "watch": ["zel.message.digest.available", "zel.sequencer.unload"])" +
                (roles.empty() ? "" : R"(, "roles": )" + roles) + "}");
        ASSERT_TRUE(sim_->ready()) << sim_->error();
    }

    // Runs the host service with Ordlane.so, loaded by the first show request.
    void StartHost() {
        WriteMachineFile("host.xml", zeltest::hosted::OrdlaneHostConfig());
        std::string output;
        ASSERT_EQ(zeltest::RunProgram(kKeelbase + "/start-host",
                                      {"start", "--root", root(), "--config", root() + "/host.xml"},
                                      &output),
                  0)
            << output;
    }

    // Sends a request as the runner does; the bus tool's record line of the reply.
    std::string Request(const std::string& name, const std::string& payload = "",
                        const std::string& sender = "HOBRIN") {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(ZEL_PATH_bus,
                            {"request", name, payload, "--sender", sender, "--timeout", "60000"},
                            &output, &noInput);
        return output;
    }
    std::string Show(const std::string& payload = ShowPayload()) {
        return Request("zel.message.show", payload);
    }

    // The simulator's records of one name (or name prefix), in order, once `count` came.
    std::vector<PeerRecord> Records(const std::string& prefix, size_t count = 1,
                                    std::chrono::milliseconds limit = 60s) {
        return sim_->WaitForRecords(
            [&](const PeerRecord& r) { return r.name.rfind(prefix, 0) == 0; }, count, limit);
    }
    // The names the simulator received, in order, from the alert manager's queue status on.
    std::vector<std::string> AlertManagerNames() {
        std::vector<std::string> names;
        for (const auto& record : sim_->Records()) {
            if (record.name.rfind("AlertManager.", 0) == 0 ||
                record.name == "SETTINGS_MANAGER_GET_PROPERTY" ||
                record.name == "zel.message.digest.available") {
                names.push_back(record.name);
            }
        }
        return names;
    }
    bool SequencerIdle() {
        for (int i = 0; i < 200; ++i) {
            if (Request("zel.query.sequencer.state")
                    .find("\"name\":\"zel.sequencer.state.idle\"") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string Outbox() {
        std::string output;
        zeltest::RunProgram(ZEL_PATH_marl, {"outbox"}, &output);
        return output;
    }

    // Sends a show and checks it is served as the main road serves it: queued with "Success",
    // fetched once, shown by the alert manager, its digest posted and the sequencer idle again.
    void ExpectShowServed() {
        const std::string reply = Show();
        EXPECT_NE(reply.find("\"name\":\"zel.message.show.queued\""), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"payload\":\"Success\""), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"sender\":\"zelSequencer\""), std::string::npos) << reply;

        const auto digests = Records("zel.message.digest.available");
        ASSERT_EQ(digests.size(), 1u);
        // The digest as the service sent it in "x-zelcache".
        EXPECT_NE(digests[0].payload.find("vault-7|abc"), std::string::npos) << digests[0].payload;
        EXPECT_EQ(digests[0].sender, "zelSequencer");

        const auto requests = service().Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/zel/v3/messages/from-category");

        // The queue status (asked by the dispatch thread, then by the web request), the instance
        // id, the device class, the show, then the digest.
        auto names = AlertManagerNames();
        ASSERT_GE(names.size(), 5u) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0], "AlertManager.Queue.GetStatus");
        names.erase(std::remove(names.begin(), names.end(), "AlertManager.Queue.GetStatus"),
                    names.end());
        ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0], "AlertManager.Alert.GetId");
        EXPECT_EQ(names[1], "SETTINGS_MANAGER_GET_PROPERTY");
        EXPECT_EQ(names[2].rfind("AlertManager.Alert.Show.msg-1.", 0), 0u) << names[2];
        EXPECT_EQ(names[3], "zel.message.digest.available");

        const auto shows = Records("AlertManager.Alert.Show.");
        ASSERT_EQ(shows.size(), 1u);
        const std::string& payload = shows[0].payload;
        EXPECT_EQ(shows[0].sender, "zelSequencer");
        EXPECT_EQ(payload.rfind(R"({"id":"msg-1","instanceId":")", 0), 0u) << payload;
        EXPECT_NE(
            payload.find(R"("product":"ZEL","source":"web","priority":"P2",)"
                         R"("forcePreferredViewer":true,"timeout":30,"preferredViewer":["ZEL"],)"
                         R"("context":{"service_input":{)"),
            std::string::npos)
            << payload;
        EXPECT_NE(payload.find(R"("retrycount":0},"track":"alertmanager","content_timestamp":")"),
                  std::string::npos)
            << payload;
        EXPECT_NE(payload.find(R"("request_timestamp":)"), std::string::npos) << payload;
        EXPECT_NE(payload.find(R"(","appid":"product-app"}})"), std::string::npos) << payload;
        EXPECT_NE(payload.find(R"("service_response":{"id":"msg-1")"), std::string::npos)
            << payload;
        EXPECT_TRUE(SequencerIdle());
    }

    std::unique_ptr<zeltest::BusDaemon> bus_;
    std::unique_ptr<zeltest::PeersSim> sim_;
};

TEST_F(OrdlaneHostedTest, AShowIsFetchedQueuedWithTheAlertManagerAndItsDigestPosted) {
    StartPeers();
    StartHost();
    ExpectShowServed();
}

// Opens module libraries with the default loader and keeps the first one open for the rest of
// the process, so a library the module manager closes stays in memory with its module-wide
// objects. Never closing it also keeps what the library's process-wide state holds reachable
// (it is made once and never freed), which the leak checker would otherwise report.
class PinningLoader : public brantock::LibraryLoader {
public:
    void* Open(const std::string& path, std::string& error) override {
        void* library = inner_->Open(path, error);
        std::lock_guard lock(mutex_);
        if (library != nullptr && pinned_ == nullptr) {
            pinned_ = inner_->Open(path, error);
        }
        opened_ += library != nullptr ? 1 : 0;
        return library;
    }
    void* Symbol(void* library, const char* name) override { return inner_->Symbol(library, name); }
    void Close(void* library) override {
        {
            std::lock_guard lock(mutex_);
            ++closed_;
        }
        inner_->Close(library);
    }
    bool Pinned() {
        std::lock_guard lock(mutex_);
        return pinned_ != nullptr;
    }
    std::pair<int, int> OpenedAndClosed() {
        std::lock_guard lock(mutex_);
        return {opened_, closed_};
    }

private:
    std::shared_ptr<brantock::LibraryLoader> inner_ = brantock::MakeDefaultLibraryLoader();
    std::mutex mutex_;
    void* pinned_ = nullptr;
    int opened_ = 0;
    int closed_ = 0;
};

// The module manager in this process: a first module object is started and unloaded while the
// library stays loaded, and the next show request starts a second one from the same library,
// which must find the module-wide objects it shares with the first running again.
TEST_F(OrdlaneHostedTest, ASecondModuleObjectOfTheLibraryStillLoadedServesTheShow) {
    StartPeers();
    auto loader = std::make_shared<PinningLoader>();
    brantock::ManagerOptions options;
    options.loader = loader;
    brantock::ModuleManager manager(std::move(options));
    const std::string folder = std::filesystem::path(ZEL_PATH_Ordlane).parent_path().string();
    brantock::ModuleDescription ordlane;
    ordlane.name = u"Ordlane";
    ordlane.binaryFile = u"Ordlane.so";
    ordlane.binaryPath = std::u16string(folder.begin(), folder.end());
    ordlane.subscriptions = {{u"zel.message.show", true, false}};
    ASSERT_EQ(manager.Initialize({u"KeelbaseHost", {}, {ordlane}}, {}), 0u);
    // The first module object starts with the manager and is unloaded before any show.
    ASSERT_EQ(manager.Start(), 0u);
    ASSERT_TRUE(manager.IsRunning(u"Ordlane"));
    ASSERT_TRUE(loader->Pinned());
    ASSERT_EQ(manager.UnloadModule(u"Ordlane"), 0u);
    for (int i = 0; i < 3000 && manager.IsLoaded(u"Ordlane"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(manager.IsLoaded(u"Ordlane"));
    EXPECT_EQ(loader->OpenedAndClosed(), std::make_pair(1, 1));

    // The show loads the second module object, which serves it.
    ExpectShowServed();
    EXPECT_EQ(loader->OpenedAndClosed(), std::make_pair(2, 1));
    EXPECT_EQ(manager.Stop(), 0u);
}

TEST_F(OrdlaneHostedTest, TheRunnersRequestIsQueuedAndShownByTheAlertManager) {
    StartPeers();
    StartHost();
    std::string output;
    ASSERT_EQ(
        zeltest::RunProgram(ZEL_PATH_hobrin,
                            {"/application_id:product-app", "/category_name:offers"}, &output),
        0)
        << output;
    // Only a request the sequencer queued records the cadence call; nothing was reported.
    std::string cached;
    EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_marl, {"cache", "get", "product-app", "local.hobrin"},
                                  &cached),
              0);
    EXPECT_NE(cached.find(R"({"last_cadencecall_status":true})"), std::string::npos) << cached;
    EXPECT_EQ(Outbox().find("12000008"), std::string::npos);

    // The runner's line chose the category fetched, and its priority and application reached
    // the alert manager with the fetched message.
    const auto shows = Records("AlertManager.Alert.Show.");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].name.rfind("AlertManager.Alert.Show.msg-1.", 0), 0u) << shows[0].name;
    EXPECT_EQ(shows[0].sender, "zelSequencer");
    EXPECT_NE(shows[0].payload.find(R"("source":"web","priority":"P3",)"), std::string::npos)
        << shows[0].payload;
    EXPECT_NE(shows[0].payload.find(R"(","appid":"product-app"}})"), std::string::npos)
        << shows[0].payload;
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/zel/v3/messages/from-category");
    EXPECT_EQ(requests[0].query.count({"category_code", "offers"}), 1u);
    EXPECT_TRUE(SequencerIdle());
}

TEST_F(OrdlaneHostedTest, ALockedDesktopHoldsTheShowUntilItIsUnlocked) {
    StartPeers(R"({"sessionMonitor": {"locked": true}})");
    StartHost();
    EXPECT_NE(Show().find("\"payload\":\"Success\""), std::string::npos);
    // The dispatch thread asked about the desktop and holds the request.
    ASSERT_FALSE(Records("SessionMonitor.Get.UserSession.State").empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(service().Requests().empty());
    EXPECT_TRUE(Records("AlertManager.Alert.Show.", 1, 10ms).empty());

    EXPECT_EQ(sim_->Command("set locked false").rfind("ok", 0), 0u);
    ASSERT_EQ(Records("AlertManager.Alert.Show.").size(), 1u);
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.count({"environment_event", "user_unlocked"}), 1u);
}

TEST_F(OrdlaneHostedTest, TwoRefusalsDropTheRequestWithItsAttemptAndCode) {
    StartPeers("", R"js([{"requestPattern": "AlertManager\\.Alert\\.Show\\.(.*)\\.(.*)",
                          "reply": "AlertManager.Alert.$1.Failed.$2"}])js");
    StartHost();
    EXPECT_NE(Show().find("\"payload\":\"Success\""), std::string::npos);
    const auto shows = Records("AlertManager.Alert.Show.", 2);
    ASSERT_EQ(shows.size(), 2u);
    // Each execution asks for a new instance id; the message is fetched once.
    EXPECT_NE(shows[0].name, shows[1].name);
    EXPECT_EQ(Records("AlertManager.Alert.GetId", 2).size(), 2u);
    EXPECT_TRUE(SequencerIdle());
    EXPECT_EQ(service().Requests().size(), 1u);
    std::string outbox;
    for (int i = 0; i < 100 && outbox.find("attempt: 2 errorcode: 1201") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
        outbox = Outbox();
    }
    EXPECT_NE(outbox.find("Request Dropped"), std::string::npos) << outbox;
    EXPECT_NE(outbox.find("attempt: 2 errorcode: 1201"), std::string::npos) << outbox;
    EXPECT_EQ(Records("AlertManager.Alert.Show.", 3, 300ms).size(), 2u);
}

// The host is stopped while the sequencer executes a show whose fetch then fails (449): the
// request goes back into the stopped queue and is aborted by the module's stop, so its report
// reaches the outbox, and the host, run as a child here to see its exit status, ends cleanly
// (status 0, no sanitizer report in its log).
TEST_F(OrdlaneHostedTest, ARequestRescheduledWhileTheHostStopsIsAbortedByTheStop) {
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [
        {"status": 500, "body": "busy", "delayMs": 1500}]}})");
    StartPeers();
    WriteMachineFile("host.xml", zeltest::hosted::OrdlaneHostConfig());
    // The host's log lines on its standard error, to see when the report was made.
    zeltest::ScopedEnvironment logLines("ZEL_LOG_STDERR", "1");
    zeltest::hosted::HostProcess host(root() + "/host.xml", root() + "/host.ready",
                                      root() + "/host.log");
    ASSERT_TRUE(host.WaitUntilReady()) << host.Log();
    EXPECT_NE(Show().find("\"payload\":\"Success\""), std::string::npos);
    // The fetch is in flight (the service answers after 1.5 s) when the host is told to stop.
    for (int i = 0; i < 400 && service().Requests().empty(); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(service().Requests().size(), 1u);
    EXPECT_EQ(host.Stop(), 0) << host.Log();
    const std::string log = host.Log();
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(log.find(report), std::string::npos) << log;
    }
    const std::string outbox = Outbox();
    EXPECT_NE(outbox.find("Request Aborted"), std::string::npos) << outbox;
    EXPECT_EQ(service().Requests().size(), 1u);  // stopped, not fetched again
    // Reported by the module's stop, before the module is unloaded, not when the library's
    // objects go.
    const size_t stopping = log.find("Stopping Sequencer module");
    const size_t aborted = log.find("Request Aborted", stopping);
    const size_t unloading = log.find("Unloading Sequencer module", stopping);
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_NE(aborted, std::string::npos) << log;
    EXPECT_LT(aborted, unloading) << log;
}

TEST_F(OrdlaneHostedTest, ADigestAloneIsPostedAndAServiceErrorIsFetchedAgain) {
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [
        {"status": 204, "zelcache": "vault-8"},
        {"status": 500},
        {"status": 204}]}})");
    StartPeers();
    StartHost();
    EXPECT_NE(Show().find("\"payload\":\"Success\""), std::string::npos);
    const auto digests = Records("zel.message.digest.available");
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_NE(digests[0].payload.find("vault-8"), std::string::npos);
    EXPECT_TRUE(Records("AlertManager.Alert.GetId", 1, 10ms).empty());
    EXPECT_TRUE(SequencerIdle());

    // The next request meets the 500 and is fetched again after its reschedule delay of one
    // second, counting the retry.
    EXPECT_NE(Show(ShowPayload(R"(,"x":1)")).find("Success"), std::string::npos);
    for (int i = 0; i < 200 && service().Requests().size() < 3; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const auto requests = service().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].query.count({"retry_count", "1"}), 0u);
    EXPECT_EQ(requests[2].query.count({"retry_count", "1"}), 1u);
}

// The host's resident memory while it fetches and shows a message answer of the largest size
// read, against what it held after a small one: a few times the answer at its peak, and given
// back once the answer is handled.
TEST_F(OrdlaneHostedTest, ALargestAnswerCostsAFewTimesItsSizeAndIsGivenBack) {
    if (zeltest::kSanitizedMemory) {
        GTEST_SKIP() << "the address sanitizer pads and quarantines memory";
    }
    UseScenario(R"({"basePath": "/zel/v3/", "routes": {"messages/from-category": [
        {"status": 200, "body": ")" +
                kMessage + R"("}, {"status": 200, "body": ")" +
                LongMessageInScenario(Messaging::kMaxMessageAnswerBytes) + R"("}]}})");
    // The alert manager dismisses each alert at once, so that its queue is idle for the next.
    StartPeers(R"({"alertManager": {"dismissAfterMs": 1}})");
    StartHost();
    EXPECT_NE(Show().find("Success"), std::string::npos);
    ASSERT_EQ(Records("AlertManager.Alert.Show.").size(), 1u);
    ASSERT_TRUE(SequencerIdle());

    std::ifstream pidFile(root() + "/host/pid");
    pid_t host = 0;
    ASSERT_TRUE(pidFile >> host);
    const long before = zeltest::ProcessMemoryKib(host, "VmRSS");
    ASSERT_GT(before, 0);
    ASSERT_TRUE(zeltest::ResetPeakMemory(host));
    EXPECT_NE(Show(ShowPayload(R"(,"x":1)")).find("Success"), std::string::npos);
    const auto shows = Records("AlertManager.Alert.Show.", 2);
    ASSERT_EQ(shows.size(), 2u);
    EXPECT_GT(shows[1].payload.size(), Messaging::kMaxMessageAnswerBytes);
    ASSERT_TRUE(SequencerIdle());
    const long peak = zeltest::ProcessMemoryKib(host, "VmHWM");
    const long after = zeltest::ProcessMemoryKib(host, "VmRSS");
    // At its peak the host holds the service message (kept for the alert manager's retries)
    // and the alert manager's payload, each as UTF-16 (twice the answer's bytes), while the bus
    // brings its own show back to it (the module's pattern subscriptions let every message in),
    // which libdbus reads into a buffer and then a message: eight times the answer, measured.
    const long answerKib = static_cast<long>(Messaging::kMaxMessageAnswerBytes / 1024);
    EXPECT_LE(peak - before, 10 * answerKib) << "peak " << peak << " KiB, before " << before;
    EXPECT_LE(after - before, answerKib) << "after " << after << " KiB, before " << before;
}

class OrdlaneStrangerTest : public OrdlaneHostedTest {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }
};

TEST_F(OrdlaneStrangerTest, AShowFromAnotherUserFailsAndAForeignUnloadIsIgnored) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    StartPeers();
    StartHost();
    // The first show loads the module; the stranger's is refused by it.
    EXPECT_NE(Show().find("Success"), std::string::npos);
    ASSERT_EQ(Records("AlertManager.Alert.Show.").size(), 1u);
    EXPECT_TRUE(SequencerIdle());
    const std::string bus = ZEL_PATH_bus;
    const std::string payload = ShowPayload(R"(,"y":2)");
    const int stranger = zeltest::RunAsNobody(root(), [&] {
        std::string output;
        const std::string noInput;
        zeltest::RunProgram(bus, {"request", "zel.message.show", payload, "--timeout", "30000"},
                            &output, &noInput);
        return output.find("\"payload\":\"Failed\"") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(stranger, 0);
    // Nothing was queued: no second fetch.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service().Requests().size(), 1u);

    // An unload request from another process (root's, even) leaves the module loaded.
    std::string output;
    EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_bus, {"publish", "zel.sequencer.unload"}, &output), 0);
    ASSERT_EQ(Records("zel.sequencer.unload").size(), 1u);
    EXPECT_NE(Request("zel.query.sequencer.state").find("zel.sequencer.state.idle"),
              std::string::npos);
}

// The machine set up and run under a umask of 000 (as from a root shell that set one): the
// registry service, the bus, the module host service with the file log on, a show over the bus
// and a run of the runner. Nothing under the root is left for another user to change but what
// the machine shares on purpose (LooseMachineEntries).
class OrdlaneOpenUmaskTest : public OrdlaneHostedTest {
protected:
    void SetUp() override {
        previous_ = ::umask(0);
        OrdlaneHostedTest::SetUp();
    }
    void TearDown() override {
        OrdlaneHostedTest::TearDown();
        ::umask(previous_);
    }

private:
    mode_t previous_ = 022;
};

TEST_F(OrdlaneOpenUmaskTest, LeavesNothingAnotherUserMayChange) {
    zeltest::RegistryService registry(root());
    ASSERT_TRUE(registry.started());
    std::string output;
    ASSERT_EQ(
        zeltest::RunProgram(ZEL_PATH_reg,
                            {"add", "HKLM\\SOFTWARE\\Quillon\\Logging", "/v", "Logging Mechanism",
                             "/t", "REG_DWORD", "/d", "1", "/scrambled", "/f"},
                            &output),
        0)
        << output;
    StartPeers();
    StartHost();
    EXPECT_NE(Show().find("\"payload\":\"Success\""), std::string::npos);
    EXPECT_TRUE(SequencerIdle());
    zeltest::RunProgram(ZEL_PATH_hobrin, {"/application_id:product-app", "/category_name:offers"},
                        &output);
    EXPECT_EQ(zeltest::LooseMachineEntries(root()), std::vector<std::string>{});
    // And once everything stopped (what the host writes as it ends).
    EXPECT_EQ(zeltest::RunProgram(kKeelbase + "/start-host", {"stop", "--root", root()}), 0);
    EXPECT_EQ(zeltest::LooseMachineEntries(root()), std::vector<std::string>{});
}

}  // namespace
