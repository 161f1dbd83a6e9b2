// The module manager over a stand-in module table: the calling order, what each entry gets,
// undoing failed loads, unload requests that only record and a teardown on the manager's own
// thread, direct messages, and the manager's own refusals.
#include "brantock/ModuleManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "FakeModule.h"

namespace brantocktest {
namespace {

using brantock::Entry;
using namespace std::chrono_literals;

// Bounds waits that would hang on a regression.
constexpr auto kUnitFailsafe = 20s;

// The fixture's fake_ is current unless a test builds its own FakeModuleLibrary, which then
// receives every entry call.
class ModuleManagerTest : public ::testing::Test {
protected:
    // The loader shares fake_ without owning it; withBus binds the fixture's handle and table,
    // whose addresses the fake's bus fields are compared with.
    std::unique_ptr<brantock::ModuleManager> MakeManager(bool withBus) {
        brantock::ManagerOptions options;
        options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake_, [](auto*) {});
        if (withBus) {
            options.bus = brantock::BusBinding{&busHandle_, &busTable_};
        }
        return std::make_unique<brantock::ModuleManager>(std::move(options));
    }

    // Waits for the manager's Wait() without hanging the test on a regression.
    static bool WaitReturns(brantock::ModuleManager& manager) {
        // Wait runs on another thread so a hang can be bounded; the result is true only if Wait
        // returned 0 within kUnitFailsafe.
        auto done = std::async(std::launch::async, [&] { return manager.Wait(); });
        return done.wait_for(kUnitFailsafe) == std::future_status::ready && done.get() == 0;
    }

    FakeModuleLibrary fake_;
    int busHandle_ = 0;
    // Value-initialised, so every function slot is null; only its address is used.
    TidewireFunctionTable busTable_{};
};

TEST_F(ModuleManagerTest, LoadDrivesNewInitializeStartWithTheParametersAsArrays) {
    struct Case {
        bool withBus;
        Entry initialize;
    };
    // With a bus the manager must call the V2 initialisation entry, which receives the bus;
    // without one, the older entry.
    for (const Case& c :
         {Case{true, Entry::InitializeModuleV2}, Case{false, Entry::InitializeModule}}) {
        SCOPED_TRACE(c.withBus);
        // A fake of this iteration's own, which the entries reach while it lives.
        FakeModuleLibrary fake;
        brantock::ManagerOptions options;
        options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake, [](auto*) {});
        if (c.withBus) {
            options.bus = brantock::BusBinding{&busHandle_, &busTable_};
        }
        brantock::ModuleManager manager(std::move(options));
        brantock::ModuleDescription module = FakeDescription();
        module.logGroupName = u"FakeLog";
        module.configPath = u"/etc/fake";
        module.configFile = u"fake.xml";
        brantock::ApplicationDescription app{u"APP", {}, {module}};
        // Key k appears twice, so the check below shows that order and duplicates pass through as
        // given.
        const brantock::Parameters parameters = {{u"k", u"first"}, {u"x", u"1"}, {u"k", u"second"}};
        ASSERT_EQ(manager.Initialize(app, parameters), 0u);
        // Initialize only records the application; no entry is called before Start.
        EXPECT_TRUE(fake.Calls().empty());

        ASSERT_EQ(manager.Start(), 0u);
        EXPECT_EQ(fake.Entries(),
                  (std::vector<Entry>{Entry::NewModule, c.initialize, Entry::StartModule}));
        EXPECT_TRUE(manager.IsLoaded(u"Fake"));
        EXPECT_EQ(fake.logName, u"FakeLog");
        EXPECT_EQ(fake.name, u"Fake");
        // The second name is the config path and file joined with a slash: "/etc/fake" and
        // "fake.xml" give "/etc/fake/fake.xml".
        EXPECT_EQ(fake.secondName, u"/etc/fake/fake.xml");
        EXPECT_EQ(fake.settings, parameters);  // in order, duplicates kept for the module to pick
        // Without a bus the V2 entry is not called, so both fields keep their null defaults.
        EXPECT_EQ(fake.bus, c.withBus ? static_cast<void*>(&busHandle_) : nullptr);
        EXPECT_EQ(fake.busFunctions, c.withBus ? &busTable_ : nullptr);
        // Every load step ran on the thread that called Start.
        for (const auto& call : fake.Calls()) {
            EXPECT_EQ(call.thread, std::this_thread::get_id());
        }
    }
}

// With logGroupName left empty, NewModule gets a null pointer rather than an empty string.
TEST_F(ModuleManagerTest, AnEmptyLogGroupGivesNoLogName) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    EXPECT_FALSE(fake_.logNameGiven);
}

TEST_F(ModuleManagerTest, AFailedStepUndoesTheEarlierOnesAndClosesTheLibrary) {
    struct Case {
        Entry failing;
        std::vector<Entry> expected;
    };
    // The steps before a failing one are undone in reverse: a failed NewModule needs nothing more,
    // a failed initialisation only DestroyModule, and a failed start UninitializeModule then
    // DestroyModule, with no StopModule.
    const Case cases[] = {
        {Entry::NewModule, {Entry::NewModule}},
        {Entry::InitializeModuleV2,
         {Entry::NewModule, Entry::InitializeModuleV2, Entry::DestroyModule}},
        {Entry::StartModule,
         {Entry::NewModule, Entry::InitializeModuleV2, Entry::StartModule,
          Entry::UninitializeModule, Entry::DestroyModule}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failing));
        FakeModuleLibrary fake;
        // The scripted non-zero status is expected back unchanged as LoadModule's result.
        fake.statuses[c.failing] = 0x80000002;
        brantock::ManagerOptions options;
        options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake, [](auto*) {});
        options.bus = brantock::BusBinding{&busHandle_, &busTable_};
        brantock::ModuleManager manager(std::move(options));
        EXPECT_EQ(manager.LoadModule(FakeDescription()), 0x80000002u);
        EXPECT_EQ(fake.Entries(), c.expected);
        EXPECT_FALSE(manager.IsLoaded(u"Fake"));
        // In every case the library was opened once, its object released once and the library
        // closed once.
        EXPECT_EQ(fake.openCount, 1);
        EXPECT_EQ(fake.releaseCount, 1);
        EXPECT_EQ(fake.closeCount, 1);
        // The name is free again.
        fake.statuses.clear();
        EXPECT_EQ(manager.LoadModule(FakeDescription()), 0u);
    }
}

TEST_F(ModuleManagerTest, LibrariesThatCannotBeUsedAreRefused) {
    auto manager = MakeManager(true);
    brantock::ModuleDescription missing = FakeDescription();
    // This path differs from kPath, so the fake's Open fails.
    missing.binaryFile = u"Missing.so";
    EXPECT_EQ(manager->LoadModule(missing), BRANTOCK_STATUS_UNSUCCESSFUL);

    brantock::ModuleDescription relative = FakeDescription();
    // An empty binaryPath cannot join into kPath, so this load fails whether the manager or Open
    // refuses it.
    relative.binaryPath = u"";
    EXPECT_EQ(manager->LoadModule(relative), BRANTOCK_STATUS_UNSUCCESSFUL);

    fake_.exportsMissing = true;
    EXPECT_EQ(manager->LoadModule(FakeDescription()), BRANTOCK_STATUS_UNSUCCESSFUL);
    // The library lacking an export was closed as often as it was opened, and none of its entries
    // was called.
    EXPECT_EQ(fake_.closeCount, fake_.openCount);
    EXPECT_TRUE(fake_.Calls().empty());

    brantock::ModuleDescription nameless = FakeDescription(u"");
    // An empty name is refused the same way by all three entry points.
    EXPECT_EQ(manager->LoadModule(nameless), BRANTOCK_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(manager->AddModule(nameless), BRANTOCK_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(manager->Initialize({u"APP", {}, {nameless}}, {}), BRANTOCK_STATUS_INVALID_PARAMETER);
}

TEST_F(ModuleManagerTest, AModuleIsLoadedOnceByName) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    EXPECT_EQ(manager->LoadModule(FakeDescription()), BRANTOCK_STATUS_DUPLICATE_MODULE);
    EXPECT_EQ(manager->AddModule(FakeDescription()), BRANTOCK_STATUS_DUPLICATE_MODULE);
    // Only one Open: the duplicates were refused before their library was opened.
    EXPECT_EQ(fake_.openCount, 1);
}

TEST_F(ModuleManagerTest, UnloadAskedInsideStartOnlyRecordsAndTearsDownOnTheManagersThread) {
    auto manager = MakeManager(true);
    std::atomic<bool> insideStart{false};
    // All ones, so a callback that never ran cannot pass for a 0 return.
    uint32_t asked = 0xFFFFFFFF;
    size_t callsWhenAsked = 0;
    fake_.actions[Entry::StartModule] = [&] {
        insideStart = true;
        asked = fake_.AskToUnload();
        // Asked twice: still one teardown.
        fake_.AskToUnload();
        callsWhenAsked = fake_.Calls().size();
        insideStart = false;
    };
    std::atomic<bool> teardownDuringStart{false};
    // Records whether StartModule was still running when StopModule began.
    fake_.actions[Entry::StopModule] = [&] { teardownDuringStart = insideStart.load(); };

    // The load still reports success although an unload was asked during it.
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    EXPECT_EQ(asked, 0u);
    EXPECT_EQ(callsWhenAsked, 3u);  // nothing ran inside the callback
    ASSERT_TRUE(WaitReturns(*manager));
    EXPECT_FALSE(teardownDuringStart);
    EXPECT_FALSE(manager->IsLoaded(u"Fake"));

    const auto calls = fake_.Calls();
    // Six calls in all: the second request added no second teardown.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(
        fake_.Entries(),
        (std::vector<Entry>{Entry::NewModule, Entry::InitializeModuleV2, Entry::StartModule,
                            Entry::StopModule, Entry::UninitializeModule, Entry::DestroyModule}));
    // StopModule's thread is taken as the teardown thread; it differs from the test's thread, and
    // the two later steps share it.
    const std::thread::id teardownThread = calls[3].thread;
    EXPECT_NE(teardownThread, std::this_thread::get_id());
    EXPECT_EQ(calls[4].thread, teardownThread);
    EXPECT_EQ(calls[5].thread, teardownThread);
    EXPECT_EQ(fake_.closeCount, 1);
}

TEST_F(ModuleManagerTest, NothingCallsIntoAModuleAfterItsDestroy) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    // Asked from outside any entry, the request is accepted too.
    ASSERT_EQ(fake_.AskToUnload(), 0u);
    ASSERT_TRUE(WaitReturns(*manager));
    ASSERT_EQ(fake_.Entries().back(), Entry::DestroyModule);
    const size_t calls = fake_.Calls().size();

    // Once the module is destroyed, its callback, UnloadModule and DirectMessage find no module by
    // that name.
    EXPECT_EQ(fake_.AskToUnload(), BRANTOCK_STATUS_NOT_FOUND);
    EXPECT_EQ(manager->UnloadModule(u"Fake"), BRANTOCK_STATUS_NOT_FOUND);
    EXPECT_EQ(manager->DirectMessage(u"Fake", nullptr, u"m", u"s", u"p"),
              BRANTOCK_STATUS_NOT_FOUND);
    EXPECT_EQ(manager->Stop(), 0u);
    manager.reset();
    // Neither Stop nor the destructor called into the destroyed module.
    EXPECT_EQ(fake_.Calls().size(), calls);
}

TEST_F(ModuleManagerTest, StopAndTheDestructorTearDownOnTheManagersThread) {
    // The teardown is driven once by Stop and once only by destroying the manager.
    for (bool byStop : {true, false}) {
        SCOPED_TRACE(byStop);
        FakeModuleLibrary fake;
        brantock::ManagerOptions options;
        options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake, [](auto*) {});
        auto manager = std::make_unique<brantock::ModuleManager>(std::move(options));
        ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
        if (byStop) {
            EXPECT_EQ(manager->Stop(), 0u);
            // Stop returns only after the module is unloaded.
            EXPECT_FALSE(manager->IsLoaded(u"Fake"));
        }
        manager.reset();
        const auto calls = fake.Calls();
        // Six calls: NewModule, InitializeModule (no bus here), StartModule, StopModule,
        // UninitializeModule and DestroyModule, so index 3 is StopModule and index 5
        // DestroyModule.
        ASSERT_EQ(calls.size(), 6u);
        EXPECT_EQ(calls[3].entry, Entry::StopModule);
        EXPECT_EQ(calls[5].entry, Entry::DestroyModule);
        EXPECT_NE(calls[3].thread, std::this_thread::get_id());
        EXPECT_EQ(fake.closeCount, 1);
    }
}

TEST_F(ModuleManagerTest, WaitReturnsAtOnceWithoutModulesAndBlocksWhileOneRuns) {
    auto manager = MakeManager(true);
    EXPECT_EQ(manager->Wait(), 0u);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    auto done = std::async(std::launch::async, [&] { return manager->Wait(); });
    // Still pending after 50 ms shows that Wait blocks while the module is loaded.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // Unloading from the test's thread releases the waiting thread.
    EXPECT_EQ(manager->UnloadModule(u"Fake"), 0u);
    ASSERT_EQ(done.wait_for(kUnitFailsafe), std::future_status::ready);
    EXPECT_EQ(done.get(), 0u);
}

TEST_F(ModuleManagerTest, DirectMessagesReachALoadedModuleWithTheirHeader) {
    auto manager = MakeManager(true);
    // Before a load the message is refused without reaching the fake, as the list checked at the
    // end shows.
    EXPECT_EQ(manager->DirectMessage(u"Fake", nullptr, u"m", u"s", u"p"),
              BRANTOCK_STATUS_NOT_FOUND);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    TidewireMessageHeader header{};
    EXPECT_EQ(manager->DirectMessage(u"Fake", &header, u"first", u"s", u"p"), 0u);
    // The header pointer reaches the module as passed; a null header stays null.
    EXPECT_EQ(fake_.lastHeader, &header);
    EXPECT_EQ(manager->DirectMessage(u"Fake", nullptr, u"second", u"s", u"p"), 0u);
    EXPECT_EQ(fake_.lastHeader, nullptr);
    fake_.statuses[Entry::DirectMessage] = 0x8000000E;
    // The module's non-zero status comes back as DirectMessage's result.
    EXPECT_EQ(manager->DirectMessage(u"Fake", nullptr, u"third", u"s", u"p"), 0x8000000Eu);
    EXPECT_EQ(fake_.directMessages, (std::vector<std::u16string>{u"first", u"second", u"third"}));
}

TEST_F(ModuleManagerTest, AnUnloadAskedInsideADirectMessageWaitsForItToReturn) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->LoadModule(FakeDescription()), 0u);
    // The unload is asked from inside DirectMessage; DirectMessage still returns 0 and the
    // teardown follows.
    fake_.actions[Entry::DirectMessage] = [&] { EXPECT_EQ(fake_.AskToUnload(), 0u); };
    EXPECT_EQ(manager->DirectMessage(u"Fake", nullptr, u"bye", u"s", u"p"), 0u);
    ASSERT_TRUE(WaitReturns(*manager));
    EXPECT_EQ(fake_.Entries().back(), Entry::DestroyModule);
}

TEST_F(ModuleManagerTest, StartLoadsEveryAddedModuleAndReportsTheFirstFailure) {
    auto manager = MakeManager(true);
    brantock::ModuleDescription broken = FakeDescription(u"Broken");
    broken.binaryFile = u"Missing.so";
    // Broken comes first, and its library cannot be opened.
    ASSERT_EQ(manager->Initialize({u"APP", {}, {broken, FakeDescription()}}, {}), 0u);
    // Start goes on past Broken's failure to load Fake, then reports the failure.
    EXPECT_EQ(manager->Start(), BRANTOCK_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(manager->IsLoaded(u"Broken"));
    EXPECT_TRUE(manager->IsLoaded(u"Fake"));
    // Once started, the manager refuses a new Initialize.
    EXPECT_EQ(manager->Initialize({u"APP", {}, {}}, {}), BRANTOCK_STATUS_INVALID_STATE);
}

TEST_F(ModuleManagerTest, AModuleAddedAfterStartIsLoadedAtOnce) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->AddModule(FakeDescription()), 0u);
    // Before Start, AddModule only records the module.
    EXPECT_FALSE(manager->IsLoaded(u"Fake"));
    // Stop is accepted before any Start.
    EXPECT_EQ(manager->Stop(), 0u);
    ASSERT_EQ(manager->Start(), 0u);
    EXPECT_TRUE(manager->IsLoaded(u"Fake"));
    brantock::ModuleDescription late = FakeDescription(u"Late");
    late.binaryFile = u"Missing.so";
    // After Start an added module is loaded at once, so a missing library makes AddModule itself
    // fail.
    EXPECT_EQ(manager->AddModule(late), BRANTOCK_STATUS_UNSUCCESSFUL);
}

TEST_F(ModuleManagerTest, WithoutABusOnlyTheModulesThatLoadOnATriggerAloneCannotStart) {
    TidewireFunctionTable noBus{};
    // The bus library's open always fails and hands back a null handle, so the manager has no bus.
    noBus.open = [](TidewireHandle* handle) -> uint32_t {
        *handle = nullptr;
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    };
    brantock::ManagerOptions options;
    options.loader = std::shared_ptr<brantock::LibraryLoader>(&fake_, [](auto*) {});
    options.busLibrary = &noBus;
    brantock::ModuleManager manager(std::move(options));
    brantock::ModuleDescription onDemand = FakeDescription(u"OnDemand");
    onDemand.startType = u"ondemand";
    onDemand.subscriptions = {{u"zel.message.show", true, false}};
    brantock::ModuleDescription delayed = FakeDescription(u"Delayed");
    delayed.startType = u"delayed";
    // Delayed has a load-triggering regex subscription too, but its start type is not ondemand,
    // and it loads.
    delayed.regexSubscriptions = {{u"zel\\..*", true, true}};
    // Only a subscription that triggers a load makes a module depend on the bus here.
    brantock::ModuleDescription plain = FakeDescription(u"Plain");
    plain.startType = u"ondemand";
    plain.subscriptions = {{u"zel.message.show", false, false}};
    ASSERT_EQ(manager.Initialize({u"APP", {}, {onDemand, delayed, plain}}, {}), 0u);
    // Start fails because OnDemand, with an ondemand start type and a load-triggering
    // subscription, cannot be loaded; the other two are.
    EXPECT_EQ(manager.Start(), BRANTOCK_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(manager.IsLoaded(u"OnDemand"));
    EXPECT_TRUE(manager.IsLoaded(u"Delayed"));
    EXPECT_TRUE(manager.IsLoaded(u"Plain"));
    EXPECT_EQ(manager.Stop(), 0u);
}

TEST_F(ModuleManagerTest, PurgeUnloadsAndForgetsTheDescription) {
    auto manager = MakeManager(true);
    ASSERT_EQ(manager->Initialize({u"APP", {}, {FakeDescription()}}, {}), 0u);
    ASSERT_EQ(manager->Start(), 0u);
    // PurgeModule starts the unload; WaitReturns then waits for its teardown.
    EXPECT_EQ(manager->PurgeModule(u"Fake"), 0u);
    ASSERT_TRUE(WaitReturns(*manager));
    // The description is gone as well, so a second purge finds nothing.
    EXPECT_EQ(manager->PurgeModule(u"Fake"), BRANTOCK_STATUS_NOT_FOUND);
    // Forgotten: a new start loads nothing.
    EXPECT_EQ(manager->Start(), 0u);
    EXPECT_FALSE(manager->IsLoaded(u"Fake"));
}

TEST_F(ModuleManagerTest, TheUnloadCallbackRefusesNullArguments) {
    // A null context is refused before any manager is looked at.
    EXPECT_EQ(brantock::ModuleManager::UnloadCallback(nullptr, u"Fake", 0),
              BRANTOCK_STATUS_INVALID_PARAMETER);
    auto manager = MakeManager(true);
    EXPECT_EQ(brantock::ModuleManager::UnloadCallback(manager.get(), nullptr, 0),
              BRANTOCK_STATUS_INVALID_PARAMETER);
    // A name the manager does not hold gives NOT_FOUND, not an invalid parameter.
    EXPECT_EQ(brantock::ModuleManager::UnloadCallback(manager.get(), u"Nobody", 0),
              BRANTOCK_STATUS_NOT_FOUND);
}

}  // namespace
}  // namespace brantocktest
