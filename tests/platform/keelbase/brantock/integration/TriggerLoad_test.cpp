// Trigger loading over a real bus: an "ondemand" module loads on its first trigger, the
// requests that arrive while it loads are handed to it in order and each answered once, it
// loads again after it unloaded, a failed start refuses its queue with failure replies and the
// next trigger retries, the queue is bounded and shared so that another user's triggers leave
// root's their places, and Stop ends the triggers and refuses the queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "support/BusTestSupport.h"
#include "support/ChildProgram.h"
#include "TestModuleSupport.h"

namespace brantocktest {
namespace {

using namespace std::chrono_literals;
using keelbasetest::Received;
using keelbasetest::Recorder;

class TriggerLoadTest : public keelbasetest::BusFixture {
protected:
    // Another user (nobody) may join the bus too.
    std::vector<std::string> DaemonArguments() const override { return {"--user", "nobody"}; }

    void SetUp() override {
        keelbasetest::BusFixture::SetUp();
        requester_ = Open();
        // The non-reply copies the module publishes: one per request it answered.
        observer_ = Open();
        ASSERT_NE(
            lib_->subscribe(observer_, &copies_, &Recorder::OnMessage, u"brantock.test.echo.reply"),
            0u);
    }

    // A manager with its own connection (the bus library the test bound) and the test module
    // "ondemand", triggered by its echo requests.
    std::unique_ptr<brantock::ModuleManager> MakeManager(size_t queueLimit = 1000,
                                                         bool traceEchoes = false) {
        brantock::ManagerOptions options;
        options.loader = loader_;
        options.busLibrary = lib_.table();
        options.triggerQueueLimit = queueLimit;
        auto manager = std::make_unique<brantock::ModuleManager>(std::move(options));
        brantock::ModuleDescription module = TestModuleDescription();
        module.startType = u"ondemand";
        module.subscriptions = {{u"brantock.test.echo", true, false}};
        const brantock::Parameters parameters = {{u"reply", u"r"},
                                                 {u"trace", Wide(Path("trace.txt"))},
                                                 {u"startGate", Wide(Path("gate"))},
                                                 {u"failStartOnce", Wide(Path("fail"))},
                                                 {u"traceEchoes", traceEchoes ? u"1" : u"0"}};
        EXPECT_EQ(manager->Initialize({u"APP", {}, {module}}, parameters), 0u);
        return manager;
    }

    // Waits for the manager's Wait(); on a regression it stops the manager, so the test ends.
    static bool WaitReturns(brantock::ModuleManager& manager) {
        auto waited = std::async(std::launch::async, [&] { return manager.Wait(); });
        if (waited.wait_for(kFailsafe) == std::future_status::ready) {
            return waited.get() == 0;
        }
        manager.Stop();
        return false;
    }

    std::string Path(const std::string& name) const { return root() + "/" + name; }
    void Touch(const std::string& name) const { std::ofstream(Path(name)) << "x"; }

    // Sends an echo request; its reply lands in replies_ under `index`.
    void Request(uint64_t index, const std::u16string& payload) {
        TidewireMessageHeader header = keelbasetest::Template();
        ASSERT_EQ(lib_->request(requester_, index, &replies_, &Recorder::OnReply, &header,
                                u"brantock.test.echo", u"test", payload.c_str(), 20000),
                  0u);
    }

    // Waits until the module's trace shows a step (such as "start", where the gate holds it).
    bool WaitForStep(const std::string& step) {
        return WaitUntil([&] {
            const std::vector<std::string> steps = Steps(ReadTrace(Path("trace.txt")));
            return std::find(steps.begin(), steps.end(), step) != steps.end();
        });
    }

    // The replies by request index: name and payload.
    std::map<uint64_t, std::string> RepliesByIndex() {
        std::map<uint64_t, std::string> byIndex;
        for (const Received& r : replies_.Items()) {
            byIndex[r.replyIndex] =
                std::to_string(r.status) + "|" + Narrow(r.name) + "|" + Narrow(r.payload);
        }
        return byIndex;
    }

    std::shared_ptr<CountingLoader> loader_ = std::make_shared<CountingLoader>();
    TidewireHandle requester_ = nullptr;
    TidewireHandle observer_ = nullptr;
    Recorder replies_;
    Recorder copies_;
};

TEST_F(TriggerLoadTest, FirstTriggerLoadsTheModuleAndEveryQueuedRequestIsAnsweredOnce) {
    auto manager = MakeManager(1000, true);
    ASSERT_EQ(manager->Start(), 0u);
    EXPECT_FALSE(manager->IsLoaded(u"TestModule"));
    EXPECT_EQ(loader_->opened, 0);

    Request(1, u"a");
    ASSERT_TRUE(WaitForStep("start"));
    EXPECT_TRUE(manager->IsLoaded(u"TestModule"));
    EXPECT_FALSE(manager->IsRunning(u"TestModule"));
    for (uint64_t i = 2; i <= 5; ++i) {
        Request(i, std::u16string(1, static_cast<char16_t>(u'a' + i - 1)));
    }
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") == 5; }));
    Touch("gate");
    ASSERT_TRUE(replies_.WaitFor(5, kFailsafe));
    EXPECT_EQ(RepliesByIndex(),
              (std::map<uint64_t, std::string>{{1, "0|brantock.test.echo.reply|r:a"},
                                               {2, "0|brantock.test.echo.reply|r:b"},
                                               {3, "0|brantock.test.echo.reply|r:c"},
                                               {4, "0|brantock.test.echo.reply|r:d"},
                                               {5, "0|brantock.test.echo.reply|r:e"}}));
    EXPECT_TRUE(manager->IsRunning(u"TestModule"));

    // Once running, requests reach the module's own subscription.
    Request(6, u"f");
    ASSERT_TRUE(replies_.WaitFor(6, kFailsafe));
    EXPECT_EQ(RepliesByIndex()[6], "0|brantock.test.echo.reply|r:f");

    ASSERT_TRUE(copies_.WaitFor(6, kFailsafe));
    EXPECT_EQ(manager->Stop(), 0u);
    EXPECT_EQ(copies_.Count(), 6u);  // nothing handed to the module twice
    // The queued requests reached the module in their arrival order (read from the module's own
    // trace: the observer's copies come through a pool of threads, in no fixed order).
    std::vector<std::string> order;
    for (const std::string& step : Steps(ReadTrace(Path("trace.txt")))) {
        if (step.rfind("echo:", 0) == 0) {
            order.push_back(step);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"echo:a", "echo:b", "echo:c", "echo:d", "echo:e",
                                               "echo:f"}));
    EXPECT_EQ(loader_->opened, 1);
    EXPECT_EQ(loader_->closed, 1);
}

TEST_F(TriggerLoadTest, AModuleThatUnloadedItselfLoadsAgainOnTheNextTrigger) {
    Touch("gate");
    auto manager = MakeManager();
    ASSERT_EQ(manager->Start(), 0u);
    Request(1, u"one");
    ASSERT_TRUE(replies_.WaitFor(1, kFailsafe));

    TidewireMessageHeader header = keelbasetest::Template();
    ASSERT_EQ(lib_->publish(requester_, &header, u"brantock.test.unload", u"test", u""), 0u);
    ASSERT_TRUE(WaitReturns(*manager));
    EXPECT_FALSE(manager->IsLoaded(u"TestModule"));

    Request(2, u"two");
    ASSERT_TRUE(replies_.WaitFor(2, kFailsafe));
    EXPECT_EQ(RepliesByIndex()[2], "0|brantock.test.echo.reply|r:two");
    EXPECT_EQ(loader_->opened, 2);
    // (The handler that asked for the unload may return before or after the module's stop.)
    std::vector<std::string> steps = Steps(ReadTrace(Path("trace.txt")));
    steps.erase(std::remove(steps.begin(), steps.end(), "unload-returned 0"), steps.end());
    EXPECT_EQ(steps, (std::vector<std::string>{"initialize", "start", "unload-asked", "stop",
                                               "uninitialize", "destroy", "initialize", "start"}));
}

TEST_F(TriggerLoadTest, AFailedStartRefusesItsQueueAndTheNextTriggerRetries) {
    Touch("fail");
    auto manager = MakeManager();
    ASSERT_EQ(manager->Start(), 0u);
    Request(1, u"lost");
    ASSERT_TRUE(WaitForStep("start"));
    Request(2, u"lost too");
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") == 2; }));
    Touch("gate");
    ASSERT_TRUE(replies_.WaitFor(2, kFailsafe));
    EXPECT_EQ(RepliesByIndex(),
              (std::map<uint64_t, std::string>{{1, "0|brantock.trigger.failed|TestModule"},
                                               {2, "0|brantock.trigger.failed|TestModule"}}));
    ASSERT_TRUE(WaitReturns(*manager));
    EXPECT_FALSE(manager->IsLoaded(u"TestModule"));

    Request(3, u"again");
    ASSERT_TRUE(replies_.WaitFor(3, kFailsafe));
    EXPECT_EQ(RepliesByIndex()[3], "0|brantock.test.echo.reply|r:again");
    EXPECT_EQ(loader_->opened, 2);
    // Only the request after the retry reached the module.
    ASSERT_TRUE(copies_.WaitFor(1, kFailsafe));
    EXPECT_EQ(manager->Stop(), 0u);
    EXPECT_EQ(copies_.Count(), 1u);
}

TEST_F(TriggerLoadTest, TriggersBeyondTheQueueBoundGetAFailureReplyAtOnce) {
    auto manager = MakeManager(2);
    ASSERT_EQ(manager->Start(), 0u);
    Request(1, u"a");
    ASSERT_TRUE(WaitForStep("start"));
    Request(2, u"b");
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") == 2; }));
    Request(3, u"c");
    Request(4, u"d");
    // Refused while the module is still held in its start.
    ASSERT_TRUE(replies_.WaitFor(2, kFailsafe));
    EXPECT_EQ(RepliesByIndex(),
              (std::map<uint64_t, std::string>{{3, "0|brantock.trigger.failed|TestModule"},
                                               {4, "0|brantock.trigger.failed|TestModule"}}));
    Touch("gate");
    ASSERT_TRUE(replies_.WaitFor(4, kFailsafe));
    EXPECT_EQ(RepliesByIndex()[1], "0|brantock.test.echo.reply|r:a");
    EXPECT_EQ(RepliesByIndex()[2], "0|brantock.test.echo.reply|r:b");
}

// Another user floods the module's trigger while it loads: that user's messages take a quarter
// of the queue and no more, so every request of root's that comes meanwhile is still held and
// answered once the module runs; the flood's thousands of refusals make one log line.
TEST_F(TriggerLoadTest, AnotherUsersFloodTakesItsShareAndRootsRequestsAreStillHeld) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr size_t kLimit = 40;  // 10 places for one other user, 30 for all of them
    constexpr size_t kUsersShare = 10;
    auto manager = MakeManager(kLimit);
    ASSERT_EQ(manager->Start(), 0u);
    Request(1, u"a");
    ASSERT_TRUE(WaitForStep("start"));  // held in its start until the gate opens

    ::testing::internal::CaptureStderr();
    const std::string root = this->root();
    zeltest::ChildProgram flood(ZEL_PATH_bus,
                                {"publish", "brantock.test.echo", "flood", "--for", "1000"},
                                zeltest::NobodySpawner(root));
    ASSERT_EQ(flood.ReadLine(), "publishing");
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") >= 1 + kUsersShare; }));
    const std::string sent = flood.ReadLine(60s);
    EXPECT_EQ(flood.Wait(), 0) << sent;
    ASSERT_GT(std::stoull(sent), kLimit) << "the flood did not fill the queue";
    ASSERT_EQ(manager->QueuedFor(u"TestModule"), 1 + kUsersShare);

    // Root's requests take every place left, the other users' unused share among them.
    const uint64_t last = kLimit - kUsersShare;
    for (uint64_t i = 2; i <= last; ++i) {
        Request(i, u"root" + Wide(std::to_string(i)));
    }
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") == kLimit; }));
    EXPECT_EQ(replies_.Count(), 0u);  // none of root's was refused

    Touch("gate");
    ASSERT_TRUE(replies_.WaitFor(last, kFailsafe));
    const std::map<uint64_t, std::string> replies = RepliesByIndex();
    EXPECT_EQ(replies.size(), last);
    EXPECT_EQ(replies.at(1), "0|brantock.test.echo.reply|r:a");
    for (uint64_t i = 2; i <= last; ++i) {
        EXPECT_EQ(replies.at(i), "0|brantock.test.echo.reply|r:root" + std::to_string(i));
    }
    EXPECT_EQ(manager->Stop(), 0u);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::regex refused(
        "a trigger message from uid 65534 refused: the user's share of the trigger queue is full");
    EXPECT_EQ(std::distance(std::sregex_iterator(logged.begin(), logged.end(), refused),
                            std::sregex_iterator()),
              1)
        << logged;
}

TEST_F(TriggerLoadTest, StopEndsTheTriggersFirstAndRefusesWhatIsQueued) {
    auto manager = MakeManager();
    ASSERT_EQ(manager->Start(), 0u);
    Request(1, u"a");
    ASSERT_TRUE(WaitForStep("start"));
    Request(2, u"b");
    ASSERT_TRUE(WaitUntil([&] { return manager->QueuedFor(u"TestModule") == 2; }));
    // Stop waits for the module held in its start, but refuses the queue first.
    auto stopped = std::async(std::launch::async, [&] { return manager->Stop(); });
    ASSERT_TRUE(replies_.WaitFor(2, kFailsafe));
    EXPECT_EQ(RepliesByIndex(),
              (std::map<uint64_t, std::string>{{1, "0|brantock.trigger.failed|TestModule"},
                                               {2, "0|brantock.trigger.failed|TestModule"}}));
    Touch("gate");
    ASSERT_EQ(stopped.wait_for(kFailsafe), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u);
    EXPECT_FALSE(manager->IsLoaded(u"TestModule"));
    EXPECT_EQ(loader_->closed, 1);
    EXPECT_EQ(copies_.Count(), 0u);
}

TEST_F(TriggerLoadTest, AModuleThatIsNotOnDemandLoadsAtStartAndStillReloadsOnATrigger) {
    Touch("gate");
    brantock::ManagerOptions options;
    options.loader = loader_;
    options.busLibrary = lib_.table();
    brantock::ModuleManager manager(std::move(options));
    brantock::ModuleDescription module = TestModuleDescription();
    module.startType = u"delayed";
    module.regexSubscriptions = {{u"brantock\\.test\\.e.*", true, false}};
    ASSERT_EQ(manager.Initialize({u"APP", {}, {module}}, {{u"reply", u"x"}}), 0u);
    ASSERT_EQ(manager.Start(), 0u);
    EXPECT_TRUE(manager.IsRunning(u"TestModule"));
    ASSERT_EQ(manager.UnloadModule(u"TestModule"), 0u);
    ASSERT_TRUE(WaitReturns(manager));

    Request(1, u"p");
    ASSERT_TRUE(replies_.WaitFor(1, kFailsafe));
    EXPECT_EQ(RepliesByIndex()[1], "0|brantock.test.echo.reply|x:p");
    EXPECT_EQ(loader_->opened, 2);
}

}  // namespace
}  // namespace brantocktest
