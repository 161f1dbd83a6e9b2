// The module manager driving the test module library over a real bus: settings from the
// manager's parameters (the first of a duplicate key wins), a request from another process
// answered by the module, an unload asked from inside the module's own handler, and the
// teardown on the manager's thread with nothing called in the module after DestroyModule; and a
// module that binds the installed bus library itself when the manager hands it no bus.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "BusLibraryInstall.h"
#include "support/BusTestSupport.h"
#include "PeerSupport.h"
#include "TestModuleSupport.h"

namespace brantocktest {
namespace {

using brantock::Entry;
using namespace std::chrono_literals;

class ModuleOverBusTest : public keelbasetest::BusFixture {
protected:
    // Records every entry call; flags any call that follows DestroyModule.
    struct Observer {
        std::mutex mutex;
        std::vector<brantock::EntryCall> calls;
        bool callAfterDestroy = false;
        void operator()(const brantock::EntryCall& call) {
            std::lock_guard lock(mutex);
            callAfterDestroy |= !calls.empty() && calls.back().entry == Entry::DestroyModule;
            calls.push_back(call);
        }
    };

    std::string TracePath() const { return root() + "/trace.txt"; }
};

TEST_F(ModuleOverBusTest, RequestAnsweredThenUnloadFromItsOwnHandler) {
    keelbasetest::Pipe go;
    keelbasetest::Pipe answer;
    // The other process, forked before this one starts any thread.
    keelbasetest::Peer peer([&] { return EchoThenAskForUnload(go, answer); });

    auto observer = std::make_shared<Observer>();
    auto loader = std::make_shared<CountingLoader>();
    brantock::ManagerOptions options;
    options.loader = loader;
    options.bus = brantock::BusBinding{Open(), lib_.table()};
    options.entryObserver = [observer](const brantock::EntryCall& call) { (*observer)(call); };
    auto manager = std::make_unique<brantock::ModuleManager>(std::move(options));

    const brantock::Parameters parameters = {
        {u"reply", u"first"}, {u"trace", Wide(TracePath())}, {u"reply", u"second"}};
    ASSERT_EQ(manager->Initialize({u"APP", {}, {TestModuleDescription()}}, parameters), 0u);
    ASSERT_EQ(manager->Start(), 0u);
    ASSERT_TRUE(manager->IsLoaded(u"TestModule"));

    ASSERT_TRUE(go.Write("go"));
    EXPECT_EQ(answer.Read(), "0|brantock.test.echo.reply|first:ping");

    ASSERT_TRUE(go.Write("unload"));
    auto waited = std::async(std::launch::async, [&] { return manager->Wait(); });
    ASSERT_EQ(waited.wait_for(kFailsafe), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0u);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(manager->IsLoaded(u"TestModule"));

    // The module's own record: asked from its handler, torn down on another thread.
    const std::vector<TraceLine> trace = ReadTrace(TracePath());
    // The handler may still be finishing while the module stops; uninitialize waits for it.
    const std::vector<std::string> steps = Steps(trace);
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
              (std::vector<std::string>{"initialize", "start", "unload-asked"}));
    EXPECT_EQ(std::vector<std::string>(steps.end() - 2, steps.end()),
              (std::vector<std::string>{"uninitialize", "destroy"}));
    const auto at = [&](const std::string& step) {
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    ASSERT_LT(at("unload-returned 0"), 5);
    ASSERT_LT(at("stop"), 5);
    const std::string handlerThread = trace[2].thread;
    const std::string teardownThread = trace[at("stop")].thread;
    EXPECT_EQ(trace[at("unload-returned 0")].thread, handlerThread);
    EXPECT_NE(teardownThread, handlerThread);
    EXPECT_NE(teardownThread, std::to_string(gettid()));
    EXPECT_EQ(trace[5].thread, teardownThread);
    EXPECT_EQ(trace[6].thread, teardownThread);

    // The manager's record of its entry calls.
    {
        std::lock_guard lock(observer->mutex);
        std::vector<Entry> entries;
        for (const auto& call : observer->calls) {
            entries.push_back(call.entry);
            EXPECT_EQ(call.status, 0u);
        }
        EXPECT_EQ(entries, (std::vector<Entry>{Entry::NewModule, Entry::InitializeModuleV2,
                                               Entry::StartModule, Entry::StopModule,
                                               Entry::UninitializeModule, Entry::DestroyModule}));
        EXPECT_EQ(observer->calls[3].thread, observer->calls[5].thread);
        EXPECT_NE(observer->calls[3].thread, std::this_thread::get_id());
    }

    // Nothing reaches the module afterwards, and its library is closed.
    EXPECT_EQ(manager->DirectMessage(u"TestModule", nullptr, u"brantock.test.echo", u"", u""),
              BRANTOCK_STATUS_NOT_FOUND);
    manager.reset();
    EXPECT_FALSE(observer->callAfterDestroy);
    EXPECT_EQ(observer->calls.size(), 6u);
    EXPECT_EQ(loader->opened, 1);
    EXPECT_EQ(loader->closed, 1);
}

TEST_F(ModuleOverBusTest, DirectMessageReachesTheModulesOwnSubscription) {
    brantock::ManagerOptions options;
    options.bus = brantock::BusBinding{Open(), lib_.table()};
    brantock::ModuleManager manager(std::move(options));
    ASSERT_EQ(manager.LoadModule(TestModuleDescription()), 0u);

    // The unload message, delivered directly, asks for the unload from inside DirectMessage.
    EXPECT_EQ(manager.DirectMessage(u"TestModule", nullptr, u"brantock.test.unload", u"", u""), 0u);
    auto waited = std::async(std::launch::async, [&] { return manager.Wait(); });
    ASSERT_EQ(waited.wait_for(kFailsafe), std::future_status::ready);
    EXPECT_FALSE(manager.IsLoaded(u"TestModule"));
}

TEST_F(ModuleOverBusTest, AnUnloadAskedInsideStartLeavesTheLoadWhole) {
    brantock::ManagerOptions options;
    options.bus = brantock::BusBinding{Open(), lib_.table()};
    brantock::ModuleManager manager(std::move(options));
    ASSERT_EQ(manager.Initialize({u"APP", {}, {TestModuleDescription()}},
                                 {{u"unloadInStart", u"1"}, {u"trace", Wide(TracePath())}}),
              0u);
    EXPECT_EQ(manager.Start(), 0u);
    auto waited = std::async(std::launch::async, [&] { return manager.Wait(); });
    ASSERT_EQ(waited.wait_for(kFailsafe), std::future_status::ready);
    EXPECT_EQ(Steps(ReadTrace(TracePath())),
              (std::vector<std::string>{"initialize", "start", "unload-returned 0", "stop",
                                        "uninitialize", "destroy"}));
}

TEST_F(ModuleOverBusTest, WithoutABusFromTheManagerTheModuleBindsTheInstalledBusLibrary) {
    ASSERT_TRUE(InstallBusLibrary(root() + "/Keelbase"));
    auto observer = std::make_shared<Observer>();
    brantock::ManagerOptions options;
    options.entryObserver = [observer](const brantock::EntryCall& call) { (*observer)(call); };
    brantock::ModuleManager manager(std::move(options));
    ASSERT_EQ(manager.Initialize({u"APP", {}, {TestModuleDescription()}}, {{u"reply", u"own"}}),
              0u);
    ASSERT_EQ(manager.Start(), 0u);
    {
        std::lock_guard lock(observer->mutex);
        ASSERT_EQ(observer->calls.size(), 3u);
        EXPECT_EQ(observer->calls[1].entry, Entry::InitializeModule);
        EXPECT_EQ(observer->calls[1].status, 0u);
    }

    // The module answers over its own connection to the bus.
    const TidewireHandle bus = Open();
    keelbasetest::Recorder replies;
    TidewireMessageHeader header = keelbasetest::Template();
    ASSERT_EQ(lib_->request(bus, 1, &replies, &keelbasetest::Recorder::OnReply, &header,
                            u"brantock.test.echo", u"test", u"ping", 10000),
              0u);
    ASSERT_TRUE(replies.WaitFor(1));
    const keelbasetest::Received reply = replies.Items()[0];
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.name, u"brantock.test.echo.reply");
    EXPECT_EQ(reply.payload, u"own:ping");
    EXPECT_EQ(manager.Stop(), 0u);
    EXPECT_FALSE(manager.IsLoaded(u"TestModule"));
}

}  // namespace
}  // namespace brantocktest
